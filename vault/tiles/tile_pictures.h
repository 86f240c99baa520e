// Tile pictures: the small JPEG tile of a picture (never larger than the
// picture, at most 256 pixels a side, quality 15) and the framed
// thumbnail of a tile (scaled to the asked size less two, in a one-pixel
// grey frame). The sizes are pure; the decoding and encoding (wxImage)
// run only in the tile helper process, since pictures and tiles come
// from other members of shared vaults.
#pragma once
#include <cstdint>
#include <span>
#include <vector>

namespace Norvane {

inline constexpr int32_t kTileSide = 256;
inline constexpr int32_t kTileQuality = 15;
inline constexpr uint32_t kThumbnailFrameArgb = 0xFF808080;
// The freedesktop cache's two sizes.
inline constexpr int32_t kThumbnailNormal = 128;
inline constexpr int32_t kThumbnailLarge = 256;

struct PixelSize {
  int32_t width = 0;
  int32_t height = 0;
  bool operator==(const PixelSize&) const = default;
};

// The tile's size for a picture: kept when both sides are at most 256,
// else the longer side 256 and the other in ratio (fractions cut off).
PixelSize FitTileSize(PixelSize picture);

struct FramedSize {
  PixelSize image;  // the scaled tile
  PixelSize frame;  // the image and its frame
  bool operator==(const FramedSize&) const = default;
};
// The thumbnail of a tile asked for at `requested`: a wider tile takes the
// asked width less two, a taller or square one the asked height less two,
// the other side in ratio (fractions cut off); the frame adds two.
FramedSize FrameThumbnailSize(PixelSize tile, PixelSize requested);

// The JPEG tile of a picture's bytes; empty when they are no picture
// wxImage reads.
std::vector<uint8_t> MakeJpegTileFromBytes(std::span<const uint8_t> picture);
// The framed thumbnail of a tile's JPEG bytes as PNG, asked for at
// `requested`; empty when the tile does not decode.
std::vector<uint8_t> MakeFramedThumbnailPng(std::span<const uint8_t> tile, PixelSize requested);
// A picture's size as wxImage reads it; false when it does not.
bool DecodedPictureSize(std::span<const uint8_t> picture, PixelSize& size);

}  // namespace Norvane
