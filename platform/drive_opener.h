// Opening a mounted drive's folder in the user's file manager: the folder
// that the path map gives the drive letter (the daemon publishes the
// letters of mounted volumes) goes to `xdg-open` as one argument, started
// directly (no shell). Separate from the web-link opener, which takes only
// web addresses.
#pragma once
#include <cstdint>

#include "platform/path_map.h"

namespace Norvane {

// ERROR_SUCCESS once the opener runs; ERROR_PATH_NOT_FOUND when the map
// gives the letter no folder or the folder is not there; else the
// errno-based code of the failed start.
[[nodiscard]] uint32_t OpenDriveFolder(char16_t letter, const PathMap& map);

}  // namespace Norvane
