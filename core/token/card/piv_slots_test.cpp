// The slot map, the key-import layouts and the PIV object encodings, from
// testdata/piv_slots.txt.
#include "core/token/card/piv_slots.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "testing/support/test_support.h"

namespace Norvane {
namespace {

using Bytes = std::vector<uint8_t>;

// Hex words up to "=>" (or the end), XX*N standing for N bytes XX.
Bytes HexFields(const std::vector<std::string>& fields, size_t from, size_t to) {
  // Fields in [from, to) are joined in order, so the words "01 00*3 FF" come out as 01 00 00 00
  // FF. An empty range gives an empty result.
  Bytes out;
  for (size_t i = from; i < to; ++i) {
    const std::string& w = fields[i];
    const size_t star = w.find('*');
    if (star == std::string::npos) {
      const Bytes b = test::FromHex(w);
      out.insert(out.end(), b.begin(), b.end());
    } else {
      // Only the first byte of the hex before the star is repeated, and the count after it is
      // decimal.
      out.insert(out.end(), std::stoul(w.substr(star + 1)), test::FromHex(w.substr(0, star))[0]);
    }
  }
  return out;
}

// Returns f.size() when the line has no arrow, so callers check the result before they index past
// it.
size_t Arrow(const std::vector<std::string>& f) {
  return static_cast<size_t>(std::find(f.begin(), f.end(), "=>") - f.begin());
}

// Runs a layout conversion on a block that starts out dirty.
template <size_t N>
Bytes Layout(bool (*convert)(std::span<uint8_t, N>, std::span<const uint8_t>), const Bytes& number,
             bool& fits) {
  // The fill makes bytes the conversion leaves alone show up as 5A, so a layout that forgets its
  // padding can't pass by luck of the stack contents.
  std::array<uint8_t, N> block;
  block.fill(0x5A);
  fits = convert(block, number);
  return Bytes(block.begin(), block.end());
}

TEST(PivSlots, CasesOfTheDataFile) {
  const auto lines = test::ReadDataFile("piv_slots.txt");
  ASSERT_FALSE(lines.empty());
  for (const auto& line : lines) {
    const auto& f = line.fields;
    SCOPED_TRACE(testing::Message() << "piv_slots.txt:" << line.number);
    const size_t arrow = Arrow(f);
    if (f[0] == "slot") {
      ASSERT_EQ(f.size(), 5u);
      // The slot number is written in decimal, while the expected key reference and certificate
      // tag are hexadecimal.
      const auto slot = static_cast<uint8_t>(std::stoul(f[1]));
      const bool extended = f[2] == "1";
      EXPECT_EQ(SlotKeyReference(slot, extended), std::stoul(f[3], nullptr, 16));
      EXPECT_EQ(SlotCertificateTag(slot, extended), std::stoul(f[4], nullptr, 16));
    } else if (f[0] == "words") {
      // At least one word must follow the arrow, since f[arrow + 1] is read below to tell "fail"
      // from expected bytes.
      ASSERT_LT(arrow + 1, f.size());
      const Bytes number = HexFields(f, 2, arrow);
      bool fits = false;
      Bytes block;
      if (f[1] == "140") block = Layout<kLayout140>(&BigNumToWords, number, fits);
      else if (f[1] == "264") block = Layout<kLayout264>(&BigNumToWords264, number, fits);
      else if (f[1] == "136") block = Layout<kLayout136>(&BigNumToWords136, number, fits);
      else if (f[1] == "e52") block = Layout<kLayoutE52>(&BigNumToE52, number, fits);
      else FAIL() << "unknown layout";
      if (f[arrow + 1] == "fail") {
        EXPECT_FALSE(fits);
        // A number that doesn't fit must leave the whole block zero. As the block started as 5A,
        // this shows that the conversion cleared it.
        EXPECT_TRUE(std::all_of(block.begin(), block.end(), [](uint8_t b) { return b == 0; }));
      } else {
        EXPECT_TRUE(fits);
        EXPECT_EQ(test::ToHex(block), test::ToHex(HexFields(f, arrow + 1, f.size())));
      }
    } else if (f[0] == "certificate") {
      // An arrow at index 3 means exactly two inputs, here the certificate bytes and a flag that
      // is true only for "1".
      ASSERT_EQ(arrow, 3u);
      EXPECT_EQ(test::ToHex(EncodeCertificateObject(HexFields(f, 1, 2), f[2] == "1")),
                test::ToHex(HexFields(f, arrow + 1, f.size())));
    } else if (f[0] == "ccc") {
      ASSERT_EQ(arrow, 3u);
      const Bytes prefix = HexFields(f, 1, 2), id = HexFields(f, 2, 3);
      // The fixed-extent span below needs exactly this many bytes, so the size is asserted before
      // it is built.
      ASSERT_EQ(prefix.size(), kCccPrefixLength);
      TokenId tokenId;
      ASSERT_EQ(id.size(), tokenId.size());
      std::copy(id.begin(), id.end(), tokenId.begin());
      EXPECT_EQ(test::ToHex(EncodeCardCapabilityContainer(
                    std::span<const uint8_t, kCccPrefixLength>(prefix.data(), kCccPrefixLength), tokenId)),
                test::ToHex(HexFields(f, arrow + 1, f.size())));
    } else if (f[0] == "chuid") {
      ASSERT_EQ(arrow, 3u);
      const Bytes fascn = HexFields(f, 1, 2), guidBytes = HexFields(f, 2, 3);
      ASSERT_EQ(fascn.size(), kFascnLength);
      Guid guid;
      // Checked before the copy, which would otherwise run past the end of the Guid or leave part
      // of it unset.
      ASSERT_EQ(guidBytes.size(), guid.size());
      std::copy(guidBytes.begin(), guidBytes.end(), guid.begin());
      EXPECT_EQ(test::ToHex(EncodeChuid(std::span<const uint8_t, kFascnLength>(fascn.data(), kFascnLength), guid)),
                test::ToHex(HexFields(f, arrow + 1, f.size())));
    } else {
      // Records a failure but goes on with the next line, unlike the ASSERT checks, which end the
      // test.
      ADD_FAILURE() << "unknown case " << f[0];
    }
  }
}

TEST(PivSlots, GuidsAreRandomVersion4) {
  Guid a, b;
  ASSERT_TRUE(CreateGuid(a));
  ASSERT_TRUE(CreateGuid(b));
  // Two version 4 GUIDs differ in 122 random bits, so an equal pair points to a broken source and
  // not to chance.
  EXPECT_NE(a, b);
  for (const Guid& g : {a, b}) {
    // The third field is stored low byte first, so its high byte is g[7]; 4A, for example, shifts
    // down to 4.
    EXPECT_EQ(g[7] >> 4, 4) << "version in the high byte of the third field";
    // The top two bits must be 10, which allows 80 to BF.
    EXPECT_EQ(g[8] >> 6, 2) << "variant";
  }
}

}  // namespace
}  // namespace Norvane
