// Arbitrary bytes as a tile file: the walk stays inside them, and every
// record it keeps is written back and read again unchanged.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "core/vault/tile_images.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace Norvane;
  const std::span<const uint8_t> bytes(data, size);
  // A listing that holds every record the bytes carry, so that they are kept.
  std::vector<VaultFileInfo> listing;
  TlvReader reader = TlvReader::Over(bytes);
  while (reader.Next()) {
    VaultTileImage image;
    if (reader.tag == TILE_RECORD && ParseTileImage(reader, image) == 0)
      listing.push_back({0, static_cast<int64_t>(image.size), image.modified, 0, image.name, 1});
  }
  TileImageMap map;
  (void)ReadTileRecords(bytes, listing, map);
  for (const auto& [name, image] : map) {
    if (name != image.name || name.empty()) std::abort();
    const std::vector<uint8_t> record = SerializeTileImage(image);
    TlvReader back = TlvReader::Over(record);
    VaultTileImage again;
    if (!back.Next() || ParseTileImage(back, again) != 0 || !(again == image)) std::abort();
  }
  return 0;
}
