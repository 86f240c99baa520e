// Runs the tile helper: a short-lived process, under bubblewrap where it
// is installed, else with a network namespace of its own where one can be
// made, a clean environment and no file descriptors but stdin, stdout and
// stderr. It is given a picture or a tile on stdin and answers on stdout.
#pragma once
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "vault/tiles/tile_pictures.h"

namespace Norvane {

// The JPEG tile of a local file; true with empty bytes when the file
// gives no tile, false when the helper could not run or failed (a
// picture it crashed on gives false too).
bool MakeJpegTile(const std::string& localPath, std::vector<uint8_t>& bytes);

// The framed PNG thumbnails of a tile, one per size asked for; false
// when the helper failed or the tile did not decode.
bool MakeFramedThumbnails(std::span<const uint8_t> tile, std::span<const PixelSize> sizes,
                          std::vector<std::vector<uint8_t>>& pngs);
// The same for several tiles in one helper run: per tile the PNGs of the
// sizes, each empty where that tile gave none; false when the helper
// failed (then nothing is given).
bool MakeFramedThumbnails(std::span<const std::span<const uint8_t>> tiles, std::span<const PixelSize> sizes,
                          std::vector<std::vector<std::vector<uint8_t>>>& pngs);

// The helper program's path: beside the running program, else the one
// of the build.
std::string TileHelperPath();

}  // namespace Norvane
