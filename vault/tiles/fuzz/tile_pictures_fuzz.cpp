// The tile helper's decoding: any bytes as a picture and as a tile.
#include <wx/init.h>

#include <cstddef>
#include <cstdint>
#include <span>

#include "vault/tiles/tile_pictures.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static wxInitializer wx;
  const std::span<const uint8_t> bytes(data, size);
  (void)Norvane::MakeJpegTileFromBytes(bytes);
  (void)Norvane::MakeFramedThumbnailPng(bytes, {Norvane::kThumbnailNormal, Norvane::kThumbnailNormal});
  return 0;
}
