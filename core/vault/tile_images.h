// Tile image files: the hidden ".VaultTileImages" file of a folder holds one
// record per file with the file's size, modification time, name and a JPEG
// picture. Records are BER-TLV elements 0x4E {0x22 size, 0x23 time, 0x24
// name, 0x25 picture}, concatenated without header or terminator.
#pragma once
#include <cstddef>
#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/token/codec/tlv.h"
#include "core/vault/vault_file_info.h"

namespace Norvane {

inline constexpr std::string_view kTileFileName = ".VaultTileImages";
// The most of a tile file that is read.
inline constexpr size_t TILE_FILE_READ_LIMIT = 0x500000;

inline constexpr uint32_t TILE_RECORD = 0x4E;
inline constexpr uint32_t TILE_SIZE = 0x22;
inline constexpr uint32_t TILE_MODIFIED = 0x23;
inline constexpr uint32_t TILE_NAME = 0x24;
inline constexpr uint32_t TILE_PICTURE = 0x25;

struct VaultTileImage {
  uint64_t size = 0;     // of the file the picture shows
  int64_t modified = 0;  // that file's time, Unix seconds
  std::string name;      // that file's name in the folder
  std::vector<uint8_t> jpeg;

  bool operator==(const VaultTileImage&) const = default;
};

// A folder's records by name, in byte-wise order.
using TileImageMap = std::map<std::string, VaultTileImage>;

// One record; empty when it cannot be encoded (a picture of 16 MiB or more).
std::vector<uint8_t> SerializeTileImage(const VaultTileImage& image);

// The record of the 0x4E element the reader stands on: the fields in any
// order, others ignored, at most 4096 bytes of the name; missing fields
// give 0 and an empty picture. 0, or 123 when the name is empty.
[[nodiscard]] uint32_t ParseTileImage(const TlvReader& reader, VaultTileImage& out);

// The records of a tile file's bytes that still describe an entry of the
// folder listing unchanged (same name, size and time; the later of two of
// one name), into `out`. The walk ends at the end of the data or at an
// element that does not fit in it. True when the file should be rewritten:
// a record was dropped (one named like the tile file itself aside), or two
// had one name.
bool ReadTileRecords(std::span<const uint8_t> data, const std::vector<VaultFileInfo>& listing,
                     TileImageMap& out);

}  // namespace Norvane
