/*
 * Turns tile records into bytes and back, and picks from a tile file's bytes the records that
 * still fit the folder. Serializing and parsing mirror each other over the same four fields. The
 * reading walk hands each record element to the parser, checks the result against the listing and
 * compares two counts to tell whether the file needs a rewrite.
 */
#include "core/vault/tile_images.h"

#include <algorithm>

#include "platform/win32_errors.h"

namespace Norvane {
namespace {

// Values of 2^24 bytes or more have no length form.
constexpr size_t kMaxTileField = 0x1000000;

}  // namespace

std::vector<uint8_t> SerializeTileImage(const VaultTileImage& image) {
  // The writer leaves out what it cannot encode; such a record is not
  // written at all.
  if (image.jpeg.size() >= kMaxTileField || image.name.size() >= kMaxTileField) return {};
  TlvWriter writer(static_cast<uint32_t>(image.jpeg.size() + image.name.size() + 32));
  writer.AddUint(TILE_SIZE, image.size);
  writer.AddUint(TILE_MODIFIED, static_cast<uint64_t>(image.modified));
  writer.AddText(TILE_NAME, image.name);
  writer.AddBytes(TILE_PICTURE, image.jpeg.data(), static_cast<uint32_t>(image.jpeg.size()));
  writer.Wrap(TILE_RECORD);
  writer.Finish();
  // Name and picture can each be below the limit while their sum is not, so the first byte is
  // checked after wrapping as well.
  if (writer.buffer.empty() || writer.buffer[0] != TILE_RECORD) return {};
  return std::move(writer.buffer);
}

uint32_t ParseTileImage(const TlvReader& reader, VaultTileImage& out) {
  out = VaultTileImage{};
  // The walk happens on a copy, so the caller's reader stays on the record and its next step
  // reaches the following one.
  TlvReader fields = reader;
  if (fields.tag != TILE_RECORD || !fields.Descend()) return ERROR_INVALID_NAME;
  while (fields.Next()) {
    switch (fields.tag) {
      case TILE_SIZE:
        out.size = fields.ValueAsUint();
        break;
      case TILE_MODIFIED:
        out.modified = static_cast<int64_t>(fields.ValueAsUint());
        break;
      case TILE_NAME:
        out.name = fields.ValueAsString();
        break;
      case TILE_PICTURE:
        fields.ValueAsBytes(out.jpeg);
        break;
      default:
        break;
    }
  }
  return out.name.empty() ? ERROR_INVALID_NAME : ERROR_SUCCESS;
}

bool ReadTileRecords(std::span<const uint8_t> data, const std::vector<VaultFileInfo>& listing, TileImageMap& out) {
  // The records already there (the tile file's own) count as read.
  size_t counted = out.size();
  TlvReader reader = TlvReader::Over(data);
  while (reader.Next()) {
    if (reader.tag != TILE_RECORD) continue;
    VaultTileImage image;
    const bool parsed = ParseTileImage(reader, image) == ERROR_SUCCESS;
    // This comes before the parse check on purpose: a record that failed to parse has an empty
    // name, is counted but never stored, and so causes a rewrite.
    if (image.name != kTileFileName) ++counted;
    if (!parsed) continue;
    const auto entry = std::find_if(listing.begin(), listing.end(),
                                    [&](const VaultFileInfo& e) { return e.name == image.name; });
    if (entry == listing.end() || static_cast<uint64_t>(entry->size) != image.size ||
        entry->modified != image.modified)
      continue;
    // The name is copied out first, since moving the image would empty the name used as its key.
    std::string name = image.name;
    out[std::move(name)] = std::move(image);
  }
  // With the tile file's own record preset, two records for "a.jpg" count to 3 while the map holds
  // 2, which gives true.
  return counted != out.size();
}

}  // namespace Norvane
