// One file or folder entry of a stat or a listing of the vault file API.
#pragma once
#include <cstdint>
#include <string>

namespace Norvane {

inline constexpr uint32_t FILE_ATTRIBUTE_READONLY = 0x01;
inline constexpr uint32_t FILE_ATTRIBUTE_HIDDEN = 0x02;
inline constexpr uint32_t FILE_ATTRIBUTE_DIRECTORY = 0x10;
inline constexpr uint32_t FILE_ATTRIBUTE_NORMAL = 0x80;

struct VaultFileInfo {
  uint8_t isFolder = 0;
  int64_t size = 0;       // bytes; 0 for folders
  int64_t modified = 0;   // last write, Unix seconds
  uint32_t attributes = 0;  // FILE_ATTRIBUTE_* bits
  // The entry's name; in a recursive listing the path from the listed
  // folder's parent, "\" between components.
  std::string name;
  uint8_t fromVault = 0;  // names compare byte for byte

  bool operator==(const VaultFileInfo&) const = default;
};

}  // namespace Norvane
