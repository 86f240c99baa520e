// norvane-tile-helper: decodes one picture or one tile and writes what was
// asked on stdout; started for each by the vault process (tile_helper.h),
// with nothing of it but stdin and stdout: no keys, no sockets, no network.
//   norvane-tile-helper tile            picture on stdin -> JPEG tile
//   norvane-tile-helper thumbs WxH...   tiles on stdin, each after its
//                                        4-byte big-endian length -> per
//                                        tile and size the same of a PNG
//                                        (length 0: the tile gave none)
#include <sys/prctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <wx/init.h>

#include <cerrno>
#include <cstdlib>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vault/tiles/tile_helper_limits.h"
#include "vault/tiles/tile_pictures.h"

namespace {

using Norvane::kTileHelperInputLimit;

bool ReadAll(int fd, std::vector<uint8_t>& out) {
  uint8_t buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n == 0) return true;
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (out.size() + static_cast<size_t>(n) > kTileHelperInputLimit) return false;
    out.insert(out.end(), buffer, buffer + n);
  }
}

bool WriteAll(const void* data, size_t size) {
  const auto* p = static_cast<const uint8_t*>(data);
  while (size > 0) {
    const ssize_t n = ::write(STDOUT_FILENO, p, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

void Limit() {
  (void)::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0);
  const rlimit cpu{Norvane::kTileHelperCpuSeconds, Norvane::kTileHelperCpuSeconds};
  (void)::setrlimit(RLIMIT_CPU, &cpu);
#if !defined(__SANITIZE_ADDRESS__)
  // A picture whose header asks for absurd memory ends here, not in the
  // vault process (the address sanitizer needs the address space itself).
  const rlimit memory{Norvane::kTileHelperMemoryBytes, Norvane::kTileHelperMemoryBytes};
  (void)::setrlimit(RLIMIT_AS, &memory);
#endif
}

// _exit: nothing of wx's teardown runs for a process this short.
[[noreturn]] void End(int code) { ::_exit(code); }

}  // namespace

int main(int argc, char** argv) {
  Limit();
  if (argc < 2) End(2);
  const std::string_view mode = argv[1];
  wxInitializer wx;
  if (!wx.IsOk()) End(3);
  std::vector<uint8_t> input;
  if (!ReadAll(STDIN_FILENO, input)) End(4);
  if (mode == "tile") {
    const std::vector<uint8_t> tile = Norvane::MakeJpegTileFromBytes(input);
    End(WriteAll(tile.data(), tile.size()) ? 0 : 5);
  }
  if (mode == "thumbs") {
    std::vector<Norvane::PixelSize> sizes;
    for (int i = 2; i < argc; ++i) {
      char* end = nullptr;
      const long w = std::strtol(argv[i], &end, 10);
      const long h = end != nullptr && *end == 'x' ? std::strtol(end + 1, &end, 10) : 0;
      constexpr long kMostSide = 4096;
      if (end == nullptr || *end != 0 || w < 3 || h < 3 || w > kMostSide || h > kMostSide) End(2);
      sizes.push_back({static_cast<int32_t>(w), static_cast<int32_t>(h)});
    }
    for (size_t at = 0; at < input.size();) {
      if (input.size() - at < 4) End(2);
      const size_t n = (size_t{input[at]} << 24) | (size_t{input[at + 1]} << 16) | (size_t{input[at + 2]} << 8) |
                       input[at + 3];
      at += 4;
      if (input.size() - at < n) End(2);
      const std::span<const uint8_t> tile(input.data() + at, n);
      at += n;
      for (const Norvane::PixelSize size : sizes) {
        const std::vector<uint8_t> png = Norvane::MakeFramedThumbnailPng(tile, size);
        const uint32_t length = static_cast<uint32_t>(png.size());
        const uint8_t be[4] = {uint8_t(length >> 24), uint8_t(length >> 16), uint8_t(length >> 8), uint8_t(length)};
        if (!WriteAll(be, 4) || !WriteAll(png.data(), png.size())) End(5);
      }
    }
    End(0);
  }
  End(2);
}
