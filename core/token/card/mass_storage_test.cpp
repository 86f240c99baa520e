// Flash layouts and device names.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "core/token/card/mass_storage.h"
#include "testing/support/test_support.h"

namespace Norvane {
namespace {

using Bytes = std::vector<uint8_t>;

// Replays a data file against the layout encoder and decoder, the two default layouts and the
// device names. Layouts are gathered first and compared after the loop, because their hex may run
// over several lines and their part lines come after them. Name lines are checked as they are
// read, since each stands on its own.
Bytes HexOf(const std::vector<std::string>& words, size_t from) {
  Bytes out;
  for (size_t i = from; i < words.size(); ++i) {
    const Bytes b = test::FromHex(words[i]);
    out.insert(out.end(), b.begin(), b.end());
  }
  return out;
}

uint32_t Hex32(const std::string& text) { return static_cast<uint32_t>(std::stoul(text, nullptr, 16)); }

std::string Blanks(std::string text) {
  std::replace(text.begin(), text.end(), '_', ' ');
  return text;
}

struct LayoutCase {
  int line = 0;
  // Set for a layout line, which must also encode back to the same bytes; a read line is only
  // decoded.
  bool canonical = false;
  Bytes value;
  std::vector<MassStoragePartition> want;
};

TEST(MassStorage, CasesOfTheDataFile) {
  std::vector<LayoutCase> layouts;
  Bytes* continued = nullptr;
  Bytes older, current;
  for (const test::DataLine& line : test::ReadDataFile("mass_storage.txt")) {
    const auto& f = line.fields;
    SCOPED_TRACE("line " + std::to_string(line.number));
    if (f[0] == "default") {
      continued = f.at(1) == "older" ? &older : &current;
      *continued = HexOf(f, 2);
    } else if (f[0] == "layout" || f[0] == "read") {
      layouts.push_back({line.number, f[0] == "layout", HexOf(f, 1), {}});
      // A later push_back may move the elements, so this pointer is set afresh after each one.
      continued = &layouts.back().value;
    } else if (f[0] == "part") {
      // The line gives number, mode, flag84, size, start and option86; the indexes reorder them to
      // the struct's member order.
      layouts.back().want.push_back({Hex32(f.at(4)), Hex32(f.at(5)), static_cast<uint8_t>(Hex32(f.at(1))),
                                     static_cast<uint8_t>(Hex32(f.at(2))), static_cast<uint8_t>(Hex32(f.at(6))),
                                     Hex32(f.at(3)) != 0});
    } else if (f[0] == "nothing") {
      continued = nullptr;
    } else if (f[0] == "names") {
      // Starting values that are not empty show that both outputs get overwritten.
      std::string name = "x", flashName = "y";
      MassStorageDeviceNames(Blanks(f.at(1)), name, flashName);
      EXPECT_EQ(name, Blanks(f.at(2)));
      EXPECT_EQ(flashName, Blanks(f.at(3)));
    } else {
      ASSERT_NE(continued, nullptr) << "hex without a case";
      const Bytes more = HexOf(f, 0);
      continued->insert(continued->end(), more.begin(), more.end());
    }
  }
  EXPECT_EQ(test::ToHex(OlderDefaultLayout()), test::ToHex(older));
  EXPECT_EQ(test::ToHex(CurrentDefaultLayout()), test::ToHex(current));
  // Without this a data file that yields no layouts would pass unnoticed.
  ASSERT_FALSE(layouts.empty());
  for (const LayoutCase& c : layouts) {
    SCOPED_TRACE("case of line " + std::to_string(c.line));
    EXPECT_EQ(DecodeMassStorageLayout(c.value.data(), c.value.size()), c.want);
    if (c.canonical) {
      EXPECT_EQ(test::ToHex(EncodeMassStorageLayout(c.want)), test::ToHex(c.value));
    }
  }
}

}  // namespace
}  // namespace Norvane
