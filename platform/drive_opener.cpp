#include "platform/drive_opener.h"

#include <sys/stat.h>
#include <syslog.h>

#include <cerrno>

#include "platform/program_start.h"
#include "platform/win32_errors.h"

namespace Norvane {

uint32_t OpenDriveFolder(char16_t letter, const PathMap& map) {
  auto folder = map.DriveFolder(letter);
  struct stat st{};
  if (!folder || stat(folder->c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return ERROR_PATH_NOT_FOUND;
  int rc = StartDetachedProgram({"xdg-open", *folder});
  if (rc == 0) return ERROR_SUCCESS;
  syslog(LOG_WARNING, "norvane: could not start xdg-open for a drive folder (errno %d)", rc);
  return rc == ENOENT ? ERROR_FILE_NOT_FOUND : ERROR_GEN_FAILURE;
}

}  // namespace Norvane
