// Which file system holds a path, read from /proc/self/mountinfo: a new
// container that cannot be given its size gets a warning that names FAT
// when the host is one.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace Norvane {

struct MountInfoEntry {
  uint32_t major = 0;
  uint32_t minor = 0;
  std::string root;        // octal escapes (\040 ...) undone
  std::string mountPoint;  // likewise
  std::string type;        // "vfat", "ext4", "fuse.sshfs" ...
};

// The well-formed lines of a mountinfo text; others are skipped.
std::vector<MountInfoEntry> ParseMountInfo(std::string_view text);

// The type of the mount that holds a file of device major:minor whose real
// path is `realPath`: among the mounts of that device the one with the
// longest mount point above the path, else the longest mount point above
// the path whatever its device. Empty when none matches.
std::string FileSystemTypeFor(const std::vector<MountInfoEntry>& mounts, uint32_t major,
                              uint32_t minor, std::string_view realPath);

// FAT in any form: vfat, msdos, exfat and the like.
bool IsFatFileSystemType(std::string_view type);

// The type of the file system that holds the existing file or folder
// `path`; empty when it cannot be told.
std::string HostFileSystemType(const std::string& path);

}  // namespace Norvane
