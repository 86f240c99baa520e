// The drive engine's requests to the volume driver, over its control
// device (platform/device_io): the request itself, the mounted-volume list
// and whether a container is mounted.
//
// The control device's handle is the process-wide one
// (client/program/process_objects.h), opened on first use. When it cannot
// be opened, DriverControl shows the "Driver is Missing" box (with an owner
// window only, and once until the device opens again) and fails; it never
// ends the process, so that a resident client outlives a stopped daemon.
// A request that breaks the connection closes the handle; the next request
// opens it again.
#pragma once
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/path_map.h"

class wxWindow;

namespace Norvane {

inline constexpr int kDriveLetterCount = 26;

// Sends `code` with `buffer` as input and output, both `size` bytes. True
// when the request succeeded and the driver returned exactly `size` bytes;
// the caller then reads the record's result field.
[[nodiscard]] bool DriverControl(wxWindow* owner, uint32_t code, uint8_t* buffer, uint32_t size);

// Native paths of the mounted containers by drive number; empty for a free
// drive or a host that is no file of the path map.
using MountedPaths = std::array<std::string, kDriveLetterCount>;

// The driver's mounted-volume list: the drive mask and, when asked, each
// drive's container path. kQueryMountedOk or kQueryMountedFailed (mask 0).
[[nodiscard]] int QueryMountedVolumes(wxWindow* owner, uint32_t& mask, MountedPaths* paths);

// True when the container (its ResolveFileArgument form) is mounted; its
// drive number then goes to `drive`. Paths compare exactly. False too when
// the list cannot be read.
bool IsContainerMounted(wxWindow* owner, const std::string& path, int* drive = nullptr);

// A stored path of the driver ("\??\" and a Win32 path: "X:\..." or
// "\\server\share\...") as native path: empty for anything the path map
// does not hold (a partition, an unmapped letter).
std::string NativePathOfStoredPath(std::u16string_view stored, const PathMap& map);

}  // namespace Norvane
