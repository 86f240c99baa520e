// What the drive engine asks of the volume that holds a container file
// (GetVolumePathName, GetDiskFreeSpace and the read-only flag on Windows):
// whether it can be found, its bytes per sector and whether it is mounted
// read-only.
#pragma once
#include <cstdint>
#include <string>

namespace Norvane {

struct HostVolumeInfo {
  // 0 when it cannot be read. A block device's logical sector size from
  // sysfs; 512 for a file system with no block device of its own (tmpfs,
  // FUSE, network file systems), whose files the driver reads in 512-byte
  // units anyway.
  uint32_t bytesPerSector = 0;
  bool readOnly = false;  // statvfs: ST_RDONLY
};

// False when no volume holds the path (nothing of it exists); `out` is then
// left as it was.
bool QueryHostVolume(const std::string& path, HostVolumeInfo& out);

}  // namespace Norvane
