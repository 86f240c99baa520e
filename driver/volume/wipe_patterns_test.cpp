/*
 * Checks the wipe patterns byte for byte against a table, and the pass counts by method. The table
 * drives FillWipePass over a small prefilled buffer, so one loop covers both the passes with fixed
 * bytes and those left to random data. Method ids are written as plain numbers in the table, which
 * also pins the values of the header's constants.
 */
#include "driver/volume/wipe_patterns.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace Norvane {
namespace {

// What each pass writes over five bytes with seed 5A 3C C3; "" for random.
struct PassCase {
  uint32_t method;
  int pass;
  std::vector<uint8_t> bytes;
};

// Five bytes are more than one three-byte cycle, so a triple's wrap-around shows in the last two.
std::vector<uint8_t> Same(uint8_t b) { return std::vector<uint8_t>(5, b); }

TEST(WipePatterns, PassTable) {
  std::vector<PassCase> cases = {
      {300, 1, Same(0x00)},   {300, 2, Same(0xFF)},   {300, 3, {}},
      {700, 1, Same(0x5A)},   {700, 2, Same(0xA5)},   {700, 3, {}},
      {700, 4, Same(0x3C)},   {700, 5, Same(0xC3)},   {700, 6, Same(0x3C)},
      {700, 7, {}},
      {3500, 5, Same(0x55)},  {3500, 6, Same(0xAA)},
      {3500, 7, {0x92, 0x49, 0x24, 0x92, 0x49}},
      {3500, 8, {0x49, 0x24, 0x92, 0x49, 0x24}},
      {3500, 9, {0x24, 0x92, 0x49, 0x24, 0x92}},
      {3500, 10, Same(0x00)}, {3500, 11, Same(0x11)}, {3500, 18, Same(0x88)},
      {3500, 25, Same(0xFF)},
      {3500, 26, {0x92, 0x49, 0x24, 0x92, 0x49}},
      {3500, 28, {0x24, 0x92, 0x49, 0x24, 0x92}},
      {3500, 29, {0x6D, 0xB6, 0xDB, 0x6D, 0xB6}},
      {3500, 30, {0xB6, 0xDB, 0x6D, 0xB6, 0xDB}},
      {3500, 31, {0xDB, 0x6D, 0xB6, 0xDB, 0x6D}},
      // Outside a method's range: random.
      {300, 0, {}},           {300, 4, {}},           {700, 8, {}},
  };
  // The random passes at both ends of the 35-pass method, plus 36, the first number beyond it.
  for (int pass : {1, 2, 3, 4, 32, 33, 34, 35, 36}) cases.push_back({3500, pass, {}});

  // The third byte is the complement of the second, so passes 4 and 6 of method 700 both expect
  // 3C.
  const uint8_t seed[3] = {0x5A, 0x3C, 0xC3};
  for (const auto& c : cases) {
    // No pattern in the table contains E7, so an untouched buffer can be told from a filled one.
    std::vector<uint8_t> buffer(5, 0xE7);
    bool filled = FillWipePass(c.method, seed, c.pass, buffer.data(), buffer.size());
    std::string where = std::to_string(c.method) + " pass " + std::to_string(c.pass);
    if (c.bytes.empty()) {
      EXPECT_FALSE(filled) << where;
      EXPECT_EQ(std::vector<uint8_t>(5, 0xE7), buffer) << where << " touched the buffer";
    } else {
      EXPECT_TRUE(filled) << where;
      EXPECT_EQ(c.bytes, buffer) << where;
    }
  }
}

TEST(WipePatterns, PassCounts) {
  EXPECT_EQ(3, WipePatternPasses(kWipeDod3Pass));
  EXPECT_EQ(7, WipePatternPasses(kWipeDod7Pass));
  EXPECT_EQ(35, WipePatternPasses(kWipeGutmann));
  EXPECT_EQ(0, WipePatternPasses(kWipeNone));
}

}  // namespace
}  // namespace Norvane
