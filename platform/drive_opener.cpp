#include "platform/drive_opener.h"

#include <sys/stat.h>
#include <syslog.h>

#include <cerrno>

#include "platform/program_start.h"
#include "platform/win32_errors.h"

namespace Norvane {
namespace {

constexpr int kOpenerWaitMs = 2000;

}  // namespace

uint32_t OpenDriveFolder(char16_t letter, const PathMap& map) {
  auto folder = map.DriveFolder(letter);
  struct stat st{};
  if (!folder || stat(folder->c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return ERROR_PATH_NOT_FOUND;
  // The opener tells quickly when nothing can show a folder; a file
  // manager it starts may run on.
  std::optional<int> ended;
  int rc = StartWatchedProgram({"xdg-open", *folder}, kOpenerWaitMs, ended);
  if (rc == 0 && ended && *ended != 0) {
    syslog(LOG_WARNING, "norvane: xdg-open could not open a drive folder (exit status %d)", *ended);
    return ERROR_NO_ASSOCIATION;
  }
  if (rc == 0) return ERROR_SUCCESS;
  syslog(LOG_WARNING, "norvane: could not start xdg-open for a drive folder (errno %d)", rc);
  return rc == ENOENT ? ERROR_FILE_NOT_FOUND : ERROR_GEN_FAILURE;
}

}  // namespace Norvane
