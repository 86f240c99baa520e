/*
 * Supplies the bytes that one overwrite pass of a wipe method puts into a buffer, and the number
 * of passes per method. Pass numbers run from 1 to that count, and a false result hands the pass
 * back to the caller as one for random data. Nothing is remembered between calls, so complementary
 * passes match only if the same seed comes with each of them.
 */
#include "driver/volume/wipe_patterns.h"

#include <cstring>

namespace Norvane {
namespace {

void FillByte(uint8_t* buffer, size_t length, uint8_t value) { std::memset(buffer, value, length); }

// Buffer byte i is pattern[(start + i) mod 3].
void FillTriple(uint8_t* buffer, size_t length, const uint8_t (&pattern)[3], int start) {
  // The cycle is counted from the start of the buffer: start 2 with kGutmannA gives 24 92 49 24
  // 92.
  for (size_t i = 0; i < length; ++i) buffer[i] = pattern[(static_cast<size_t>(start) + i) % 3];
}

// As bits, the three bytes are 100 repeated eight times, which is why the cycle needs three bytes
// to close.
constexpr uint8_t kGutmannA[3] = {0x92, 0x49, 0x24};
// The bitwise complement of kGutmannA, byte for byte.
constexpr uint8_t kGutmannB[3] = {0x6D, 0xB6, 0xDB};

}  // namespace

// The count includes the random passes, for which FillWipePass returns false.
int WipePatternPasses(uint32_t algorithm) {
  switch (algorithm) {
    case kWipeDod3Pass: return 3;
    case kWipeDod7Pass: return 7;
    case kWipeGutmann: return 35;
    default: return 0;
  }
}

bool FillWipePass(uint32_t algorithm, const uint8_t seed[3], int pass, uint8_t* buffer,
                  size_t length) {
  switch (algorithm) {
    case kWipeDod3Pass:
      switch (pass) {
        case 1: FillByte(buffer, length, 0x00); return true;
        case 2: FillByte(buffer, length, 0xFF); return true;
        default: return false;
      }
    case kWipeDod7Pass:
      switch (pass) {
        case 1: FillByte(buffer, length, seed[0]); return true;
        case 2: FillByte(buffer, length, static_cast<uint8_t>(~seed[0])); return true;
        case 4: FillByte(buffer, length, seed[1]); return true;
        case 5: FillByte(buffer, length, seed[2]); return true;
        case 6: FillByte(buffer, length, static_cast<uint8_t>(~seed[2])); return true;
        // Passes 3 and 7 are the random ones within the method.
        default: return false;
      }
    case kWipeGutmann:
      if (pass == 5) {
        FillByte(buffer, length, 0x55);
      } else if (pass == 6) {
        FillByte(buffer, length, 0xAA);
      } else if (pass >= 7 && pass <= 9) {
        FillTriple(buffer, length, kGutmannA, pass - 7);
      } else if (pass >= 10 && pass <= 25) {
        // Both hex digits equal pass - 10: pass 10 gives 0x00, pass 18 gives 0x88 and pass 25
        // gives 0xFF.
        FillByte(buffer, length, static_cast<uint8_t>((pass - 10) * 0x11));
      } else if (pass >= 26 && pass <= 28) {
        FillTriple(buffer, length, kGutmannA, pass - 26);
      } else if (pass >= 29 && pass <= 31) {
        FillTriple(buffer, length, kGutmannB, pass - 29);
      } else {
        // Passes 1 to 4 and 32 to 35 land here, as does a number outside 1 to 35.
        return false;
      }
      return true;
    default:
      return false;
  }
}

}  // namespace Norvane
