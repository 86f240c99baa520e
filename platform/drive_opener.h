// Opening a mounted drive's folder in the user's file manager: the folder
// that the path map gives the drive letter (the daemon publishes the
// letters of mounted volumes) goes to `xdg-open` as one argument, started
// directly (no shell). Separate from the web-link opener, which takes only
// web addresses.
#pragma once
#include <cstdint>

#include "platform/path_map.h"

namespace Norvane {

// ERROR_SUCCESS once the opener runs (or ended well within a short wait);
// ERROR_PATH_NOT_FOUND when the map gives the letter no folder or the
// folder is not there; ERROR_NO_ASSOCIATION when the opener soon ended in
// failure (no file manager); else the errno-based code of the failed start
// (ERROR_FILE_NOT_FOUND: no opener installed).
[[nodiscard]] uint32_t OpenDriveFolder(char16_t letter, const PathMap& map);

}  // namespace Norvane
