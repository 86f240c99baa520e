/*
 * Judges paths and open files by owner and mode bits: the folder check climbs from the resolved
 * path to the root and stops at the first folder that fails, the file check reads one descriptor,
 * and both apply the same owner rule.
 */
#include "platform/safe_path.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <memory>

#include "platform/win32_errors.h"

namespace Norvane {
namespace {

bool TrustedOwner(const struct stat& st) { return st.st_uid == 0 || st.st_uid == geteuid(); }

}  // namespace

uint32_t CheckFolderChain(const std::string& folder) {
  std::unique_ptr<char, decltype(&std::free)> resolved(realpath(folder.c_str(), nullptr), &std::free);
  if (!resolved) return errno == ENOENT || errno == ENOTDIR ? ERROR_FILE_NOT_FOUND : ERROR_ACCESS_DENIED;
  std::string path = resolved.get();
  for (;;) {
    struct stat st {};
    if (stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || !TrustedOwner(st)) return ERROR_ACCESS_DENIED;
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (st.st_mode & S_ISVTX) == 0) return ERROR_ACCESS_DENIED;
    if (path == "/") return ERROR_SUCCESS;
    const size_t slash = path.find_last_of('/');
    // "/a/b" becomes "/a". For "/a" the slash is at 0 and substr would give an empty path, so the
    // root is named outright.
    path = slash == 0 ? "/" : path.substr(0, slash);
  }
}

uint32_t CheckTrustedFile(int fd) {
  struct stat st {};
  if (fstat(fd, &st) != 0) return ERROR_ACCESS_DENIED;
  if (!S_ISREG(st.st_mode)) return ERROR_INVALID_DATA;
  if (!TrustedOwner(st) || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) return ERROR_ACCESS_DENIED;
  return ERROR_SUCCESS;
}

}  // namespace Norvane
