// A stand-in for the old version's token library: the test says through
// the environment whether the old token's user is verified and which drive
// secret the old token releases.
//   NORVANE_STANDIN_VERIFY  "cancel": VerifyNorvaneUser answers 1
//   NORVANE_STANDIN_SECRET  64 hex digits; missing or malformed:
//                           GetHdrPassword answers 5
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>

namespace {

int Nibble(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

extern "C" __attribute__((visibility("default"))) int VerifyNorvaneUser(void* /*owner*/, int flags) {
  const char* verify = std::getenv("NORVANE_STANDIN_VERIFY");
  if (flags != 1) return 2;
  return verify && std::string_view(verify) == "cancel" ? 1 : 0;
}

extern "C" __attribute__((visibility("default"))) int GetHdrPassword(const uint8_t* keyBlob, uint8_t* secret) {
  const char* hex = std::getenv("NORVANE_STANDIN_SECRET");
  if (!keyBlob || !secret || !hex || std::strlen(hex) != 64) return 5;
  for (int i = 0; i < 32; ++i) {
    int hi = Nibble(hex[2 * i]), lo = Nibble(hex[2 * i + 1]);
    if (hi < 0 || lo < 0) return 5;
    secret[i] = uint8_t(hi << 4 | lo);
  }
  return 0;
}
