/*
 * Locates and prepares the folder for cached copies and switches the access mode of the files in
 * it. FileCacheFolder only builds the path; PrepareFileCache builds on it, creates the folder and
 * checks what is really there. Both changing functions work on an open descriptor and return
 * failures as Win32 codes.
 */
#include "explorer/file_cache.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <string_view>

#include "platform/shared_file.h"
#include "platform/unique_fd.h"
#include "platform/win32_errors.h"

namespace Norvane {
namespace {

constexpr mode_t kFolderMode = 0700;
constexpr mode_t kCopyMode = 0400;
constexpr mode_t kUpdatedCopyMode = 0600;

}  // namespace

std::string FileCacheFolder() {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  // A relative path would make the cache depend on the current directory.
  if (runtime == nullptr || runtime[0] != '/') return {};
  std::string folder = runtime;
  while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
  return folder + "/" + kFileCacheName + "/";
}

uint32_t PrepareFileCache(std::string& folder) {
  folder = FileCacheFolder();
  if (folder.empty()) return ERROR_PATH_NOT_FOUND;
  // The trailing slash has to go: with it, open would follow a link in spite of O_NOFOLLOW.
  const std::string path = folder.substr(0, folder.size() - 1);
  // An existing entry is no failure yet; the checks below decide whether it can be used.
  if (mkdir(path.c_str(), kFolderMode) != 0 && errno != EEXIST) return Win32ErrorFromErrno(errno);
  // Owner check and mode change use this one descriptor, so both concern the same folder even if
  // the name is replaced in between.
  UniqueFd fd(open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid()) return errno == ELOOP || errno == ENOTDIR ? ERROR_ACCESS_DENIED : Win32ErrorFromErrno(errno);
  struct stat st {};
  if (fstat(fd.get(), &st) != 0) return Win32ErrorFromErrno(errno);
  if (st.st_uid != geteuid()) return ERROR_ACCESS_DENIED;
  // Covers an older folder with a wider mode, such as 0755, and a new one whose mode the umask has
  // narrowed.
  if ((st.st_mode & 07777) != kFolderMode && fchmod(fd.get(), kFolderMode) != 0) return Win32ErrorFromErrno(errno);
  return 0;
}

uint32_t SealCachedCopy(const std::string& path, bool sealed) {
  // Reading is enough for fchmod, and a sealed copy could not be opened for writing by an ordinary
  // user. O_NONBLOCK keeps the call from waiting if the name turns out to be a pipe.
  UniqueFd fd(open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  if (!fd.valid()) return Win32ErrorFromErrno(errno);
  return fchmod(fd.get(), sealed ? kCopyMode : kUpdatedCopyMode) == 0 ? 0 : Win32ErrorFromErrno(errno);
}

bool IsStreamedMediaName(const std::string& name) {
  const size_t dot = name.rfind('.');
  // An empty extension must be refused here, because find reports an empty text as present in any
  // string.
  if (dot == std::string::npos || dot + 1 == name.size()) return false;
  std::string extension = name.substr(dot + 1);
  for (char& c : extension) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  constexpr std::string_view kAudio = "MP3 WMA RAM";
  constexpr std::string_view kVideo = "RM WMV ASF FLV";
  return kAudio.find(extension) != std::string_view::npos || kVideo.find(extension) != std::string_view::npos;
}

}  // namespace Norvane
