/*
 * Finds the volume behind a path and reads its bytes per sector and its read-only flag. A path
 * that does not exist yet is judged by its nearest existing folder, since stat and statvfs need
 * something that is there. The device number from stat then decides between sysfs and a fixed 512.
 */
#include "platform/host_volume.h"

#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>

#include <fstream>
#include <string_view>

namespace Norvane {
namespace {

constexpr uint32_t kUnitOfDevicelessFileSystems = 512;

// The path itself, else the nearest folder above it that exists.
bool StatNearest(std::string path, struct stat& st, std::string& found) {
  while (!path.empty()) {
    if (stat(path.c_str(), &st) == 0) {
      found = path;
      return true;
    }
    auto slash = path.find_last_of('/');
    if (slash == std::string::npos) return false;
    // Drops one name at a time: /a/b becomes /a, then the root, where substr(0, 0) would give an
    // empty path.
    path = slash == 0 ? std::string("/") : path.substr(0, slash);
    if (path == "/" && stat("/", &st) == 0) {
      found = path;
      return true;
    }
  }
  return false;
}

uint32_t ReadSectorSize(const std::string& file) {
  std::ifstream in(file);
  uint64_t value = 0;
  // Only powers of two pass: 4096 & 4095 is 0, but 520 & 519 is 512, so 520 gives 0, unknown.
  if (!(in >> value) || value < 512 || value > 65536 || (value & (value - 1)) != 0) return 0;
  return uint32_t(value);
}

// The logical sector size of the block device; a partition has its disk's.
uint32_t SectorSizeOfDevice(dev_t device) {
  std::string base = "/sys/dev/block/" + std::to_string(major(device)) + ":" + std::to_string(minor(device));
  if (uint32_t size = ReadSectorSize(base + "/queue/logical_block_size")) return size;
  return ReadSectorSize(base + "/../queue/logical_block_size");
}

}  // namespace

bool QueryHostVolume(const std::string& path, HostVolumeInfo& out) {
  struct stat st{};
  std::string found;
  if (path.empty() || path[0] != '/' || !StatNearest(path, st, found)) return false;
  HostVolumeInfo info;
  struct statvfs vfs{};
  if (statvfs(found.c_str(), &vfs) == 0) {
    info.readOnly = (vfs.f_flag & ST_RDONLY) != 0;
    info.bytesPerSector = major(st.st_dev) == 0 ? kUnitOfDevicelessFileSystems : SectorSizeOfDevice(st.st_dev);
  }
  out = info;
  return true;
}

}  // namespace Norvane
