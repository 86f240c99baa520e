/*
 * Turns picture bytes into a small JPEG tile, and tile bytes into a framed PNG thumbnail. Both
 * paths decode, work out the target size, scale where needed, blend transparency away and encode
 * last. A failed step travels as false or an empty vector, never as a partial result. wxImage's
 * process-wide handler list is the shared state: decoding fills it, and encoding relies on a
 * decode having gone before.
 */
#include "vault/tiles/tile_pictures.h"

#include <wx/image.h>
#include <wx/log.h>
#include <wx/mstream.h>

#include <mutex>

namespace Norvane {
namespace {

// The largest picture made into a tile (the helper's memory limit guards
// the decoding itself).
constexpr int64_t kMostPicturePixels = 64LL * 1024 * 1024;

// wxImage takes ownership of the handlers and keeps one list per process, so a type is added only
// when absent; wx installs the BMP one itself.
void AddHandlers() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (!wxImage::FindHandler(wxBITMAP_TYPE_JPEG)) wxImage::AddHandler(new wxJPEGHandler);
    if (!wxImage::FindHandler(wxBITMAP_TYPE_PNG)) wxImage::AddHandler(new wxPNGHandler);
    if (!wxImage::FindHandler(wxBITMAP_TYPE_GIF)) wxImage::AddHandler(new wxGIFHandler);
    if (!wxImage::FindHandler(wxBITMAP_TYPE_BMP)) wxImage::AddHandler(new wxBMPHandler);
    if (!wxImage::FindHandler(wxBITMAP_TYPE_TIFF)) wxImage::AddHandler(new wxTIFFHandler);
  });
}

// Decodes bytes into `image`.
bool Decode(std::span<const uint8_t> bytes, wxImage& image) {
  if (bytes.empty()) return false;
  AddHandlers();
  wxLogNull quiet;
  wxMemoryInputStream in(bytes.data(), bytes.size());
  if (!image.LoadFile(in, wxBITMAP_TYPE_ANY) || !image.IsOk()) return false;
  // Widened before multiplying, since the product of two int sides can overflow; 8192x8192 is
  // exactly the limit and passes.
  const int64_t pixels = int64_t{image.GetWidth()} * image.GetHeight();
  return image.GetWidth() > 0 && image.GetHeight() > 0 && pixels <= kMostPicturePixels;
}

// Transparent parts show white, as they would on a light background.
void FlattenOnWhite(wxImage& image) {
  if (!image.HasAlpha()) return;
  unsigned char* rgb = image.GetData();
  const unsigned char* alpha = image.GetAlpha();
  const size_t n = static_cast<size_t>(image.GetWidth()) * static_cast<size_t>(image.GetHeight());
  // Alpha 0 gives 255 and alpha 255 keeps the colour; a channel of 200 at alpha 128 gives (25600 +
  // 32385) / 255 = 227.
  for (size_t i = 0; i < n; ++i)
    for (int c = 0; c < 3; ++c)
      rgb[i * 3 + c] = static_cast<unsigned char>((rgb[i * 3 + c] * alpha[i] + 255 * (255 - alpha[i])) / 255);
  image.ClearAlpha();
}

std::vector<uint8_t> Encode(wxImage& image, wxBitmapType type) {
  wxMemoryOutputStream out;
  if (!image.SaveFile(out, type)) return {};
  std::vector<uint8_t> bytes(out.GetSize());
  if (!bytes.empty()) out.CopyTo(bytes.data(), bytes.size());
  return bytes;
}

}  // namespace

// A very thin picture can lose its short side: 1x1000 gives 256 / 1000 = 0, which
// MakeJpegTileFromBytes answers with no tile.
PixelSize FitTileSize(PixelSize picture) {
  if (picture.width <= kTileSide && picture.height <= kTileSide) return picture;
  if (picture.width < picture.height)
    return {static_cast<int32_t>(int64_t{picture.width} * kTileSide / picture.height), kTileSide};
  return {kTileSide, static_cast<int32_t>(int64_t{picture.height} * kTileSide / picture.width)};
}

// A 100x200 tile asked for at 128x128 has ratio 0.5: height 126, width 63, frame 65x128. A tile
// without area returns zeros before the division.
FramedSize FrameThumbnailSize(PixelSize tile, PixelSize requested) {
  FramedSize out;
  if (tile.width <= 0 || tile.height <= 0) return out;
  const double ratio = static_cast<double>(tile.width) / tile.height;
  if (tile.width > tile.height) {
    out.image.width = requested.width - 2;
    out.image.height = static_cast<int32_t>((requested.width - 2) / ratio);
  } else {
    out.image.height = requested.height - 2;
    out.image.width = static_cast<int32_t>(ratio * (requested.height - 2));
  }
  out.frame = {out.image.width + 2, out.image.height + 2};
  return out;
}

bool DecodedPictureSize(std::span<const uint8_t> picture, PixelSize& size) {
  wxImage image;
  if (!Decode(picture, image)) return false;
  size = {image.GetWidth(), image.GetHeight()};
  return true;
}

std::vector<uint8_t> MakeJpegTileFromBytes(std::span<const uint8_t> picture) {
  wxImage image;
  if (!Decode(picture, image)) return {};
  const PixelSize fit = FitTileSize({image.GetWidth(), image.GetHeight()});
  if (fit.width <= 0 || fit.height <= 0) return {};
  if (fit != PixelSize{image.GetWidth(), image.GetHeight()})
    image.Rescale(fit.width, fit.height, wxIMAGE_QUALITY_HIGH);
  // Blended after scaling, so at most 256x256 pixels are visited, and before encoding, because
  // JPEG has no alpha channel.
  FlattenOnWhite(image);
  image.SetOption(wxIMAGE_OPTION_QUALITY, kTileQuality);
  return Encode(image, wxBITMAP_TYPE_JPEG);
}

std::vector<uint8_t> MakeFramedThumbnailPng(std::span<const uint8_t> tile, PixelSize requested) {
  wxImage image;
  // The frame takes two pixels of each side, so 3 is the least that leaves one for the image.
  if (requested.width < 3 || requested.height < 3 || !Decode(tile, image)) return {};
  const FramedSize size = FrameThumbnailSize({image.GetWidth(), image.GetHeight()}, requested);
  if (size.image.width <= 0 || size.image.height <= 0) return {};
  image.Rescale(size.image.width, size.image.height, wxIMAGE_QUALITY_HIGH);
  FlattenOnWhite(image);
  wxImage frame(size.frame.width, size.frame.height, false);
  frame.SetRGB(wxRect(0, 0, size.frame.width, size.frame.height), (kThumbnailFrameArgb >> 16) & 0xFF,
               (kThumbnailFrameArgb >> 8) & 0xFF, kThumbnailFrameArgb & 0xFF);
  // The frame is two pixels larger each way, so pasting at 1,1 leaves one grey pixel all round.
  frame.Paste(image, 1, 1);
  return Encode(frame, wxBITMAP_TYPE_PNG);
}

}  // namespace Norvane
