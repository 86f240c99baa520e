/*
 * Tests the record writer and reader against hand-written bytes and against each other. Writer
 * tests compare whole encodings, including headers nested by hand with EncodeTlvHeader. Reader
 * tests walk written messages, then try lengths and cursors that do not fit the data. Readers only
 * borrow their bytes, so each test keeps its vector alive while a reader is in use.
 */
#include "core/token/codec/tlv.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "testing/support/test_support.h"

namespace Norvane {
namespace {

using test::FromHex;
using test::ToHex;

// Values count up from first and wrap after 255, so misplaced or missing bytes show up in a
// comparison.
std::vector<uint8_t> Bytes(size_t n, uint8_t first = 0) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(first + i);
  return v;
}

std::vector<uint8_t> Concat(std::initializer_list<std::vector<uint8_t>> parts) {
  std::vector<uint8_t> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// The result points into v, so v must outlive it and must not be resized meanwhile.
TlvReader ReaderOf(const std::vector<uint8_t>& v, bool cardTags = false) {
  return TlvReader{.data = v.data(), .length = static_cast<int32_t>(v.size()), .cardTags = cardTags};
}

TEST(TlvWriter, ValueLengthForms) {
  // The sizes sit where the length form changes: 127 is the last one-byte length, 128 needs 81,
  // 256 needs 82 and 65536 needs 83.
  const std::pair<size_t, const char*> cases[] = {
      {0, "0400"}, {127, "047f"}, {128, "048180"}, {256, "04820100"}, {65536, "0483010000"}};
  for (auto [n, header] : cases) {
    auto value = Bytes(n, 0x11);
    TlvWriter w(16);
    w.AddBytes(0x04, value.data(), static_cast<uint32_t>(n));
    EXPECT_EQ(w.Finish().buffer, Concat({FromHex(header), value})) << n;
  }
}

TEST(TlvWriter, WrapUsesHeadroomAndGrowsWhenItRunsOut) {
  auto value = Bytes(296);
  // Reserving 400 leaves room for the 300 bytes of contents behind the headroom.
  TlvWriter w(400);
  w.AddBytes(0x04, value.data(), 296);
  const uint8_t* contents = w.buffer.data() + w.headroom;
  w.Wrap(0x7C);
  // The inner record is 4 + 296 = 300 bytes, or 0x12C, so its container header is the four bytes
  // 7C 82 01 2C.
  EXPECT_EQ(w.buffer.data() + w.headroom + 4, contents);  // header went in front, no move
  auto expected = Concat({FromHex("7c82012c"), FromHex("04820128"), value});
  EXPECT_EQ(TlvWriter(w).Finish().buffer, expected);

  // 40 wraps need more than 64 bytes of headers: the writer grows its
  // headroom and the result is the same as nesting by hand.
  TlvWriter deep;
  deep.AddUint(0x80, 7);
  std::vector<uint8_t> byHand = FromHex("800107");
  // The contents stay below 128 bytes throughout, so each header takes two bytes. The 64 bytes of
  // headroom last for 32 wraps and the 33rd makes the writer grow.
  for (int i = 0; i < 40; ++i) {
    deep.Wrap(0x41);
    byHand = Concat({EncodeTlvHeader(0x41, static_cast<uint32_t>(byHand.size())), byHand});
  }
  EXPECT_EQ(deep.Finish().buffer, byHand);

  // After Finish the headroom is gone; records append and Wrap grows again.
  deep.AddUint(0x81, 1);
  deep.Wrap(0x62);
  byHand = Concat({byHand, FromHex("810101")});
  byHand = Concat({EncodeTlvHeader(0x62, static_cast<uint32_t>(byHand.size())), byHand});
  EXPECT_EQ(deep.Finish().buffer, byHand);

  // An invalid tag leaves the writer unchanged.
  deep.Wrap(0x1F);
  EXPECT_EQ(deep.Finish().buffer, byHand);

  deep.Reset(8);
  // Reset brings the headroom back after Finish had taken it to zero.
  EXPECT_EQ(deep.headroom, 64);
  EXPECT_TRUE(deep.Finish().buffer.empty());
}

TEST(TlvReader, DescendFollowsTheChosenRule) {
  struct Case {
    bool cardTags;
    uint32_t tag;
    bool nested;
  };
  const Case cases[] = {
      {false, 0x40, true},    {false, 0x7F, true},    {false, 0x5A, true},
      {false, 0x3F, false},   {false, 0x80, false},   {false, 0x7F49, false},
      {true, 0x7F49, true},   {true, 0xAC, true},     {true, 0x61, true},
      {true, 0x65, true},     {true, 0x79, true},     {true, 0x7C, true},
      {true, 0x40, false},    {true, 0x66, false},    {true, 0x7F48, false},
  };
  const uint8_t inner[] = {0x80, 0x01, 0x05};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << c.tag << " card " << c.cardTags);
    // The current record is set by hand, without Next, so that only the tag rule decides the
    // outcome. The same three bytes serve as the value each time.
    TlvReader r{.data = inner, .length = 3, .cardTags = c.cardTags};
    r.tag = c.tag;
    r.value = inner;
    r.valueLength = 3;
    // A cursor that is not null makes it visible whether Descend reset it or left it alone.
    r.cursor = inner + 3;
    EXPECT_EQ(r.Descend(), c.nested);
    if (c.nested) {
      EXPECT_EQ(r.cursor, nullptr);
      ASSERT_TRUE(r.Next());
      EXPECT_EQ(r.tag, 0x80u);
    } else {
      EXPECT_EQ(r.cursor, inner + 3);
    }
  }
}

TEST(TlvReader, WalksWhatTheWriterBuilt) {
  auto blob = Bytes(5000, 3);
  const uint8_t twelve[] = {0xAA, 0xBB, 1, 2, 3, 4, 5, 6, 7, 8};
  TlvWriter w;
  w.AddUint(0x80, 0);
  w.AddUint(0x81, 0x1234);
  w.AddBytes(0x82, reinterpret_cast<const uint8_t*>("name"), 4);
  w.AddBytes(0x83, blob.data(), static_cast<uint32_t>(blob.size()));
  w.AddBytes(0x5F41, twelve, sizeof twelve);
  // 0x60 is nested only under the rule for cardTags clear, which ReaderOf uses by default.
  w.Wrap(0x60);
  const std::vector<uint8_t> msg = w.Finish().buffer;

  TlvReader r = ReaderOf(msg);
  ASSERT_TRUE(r.Validate());
  EXPECT_EQ(r.cursor, msg.data() + msg.size());
  // Validate left the cursor at the end, where Next would return false at once.
  r.cursor = nullptr;
  ASSERT_TRUE(r.Next());
  EXPECT_EQ(r.tag, 0x60u);
  ASSERT_TRUE(r.Descend());

  ASSERT_TRUE(r.Next());
  EXPECT_EQ(r.tag, 0x80u);
  EXPECT_EQ(r.valueLength, 0);
  EXPECT_EQ(r.ValueAsUint(), 0u);
  ASSERT_TRUE(r.Next());
  EXPECT_EQ(r.ValueAsUint(), 0x1234u);
  ASSERT_TRUE(r.Next());
  EXPECT_EQ(r.ValueAsString(), "name");
  ASSERT_TRUE(r.Next());
  // The string is cut to 4096 of the 5000 bytes, while ValueAsBytes below returns them all.
  EXPECT_EQ(r.ValueAsString().size(), 4096u);
  // Starting with old contents shows that they are replaced, not appended to.
  std::vector<uint8_t> got{9, 9};
  r.ValueAsBytes(got);
  EXPECT_EQ(got, blob);
  ASSERT_TRUE(r.Next());
  EXPECT_EQ(r.tag, 0x5F41u);
  EXPECT_EQ(r.ValueAsUint(), 0x0102030405060708u);  // only the last 8 bytes count
  EXPECT_FALSE(r.Next());
  EXPECT_EQ(r.tag, 0u);
  EXPECT_EQ(r.valueLength, 0);
}

TEST(TlvReader, NeverLooksPastItsLength) {
  // The bytes after length exist in memory; the reader must act as if not.
  const std::vector<uint8_t> mem = FromHex("0405010203040506");
  // The record takes seven bytes, two of header and five of value. With length 6 only four value
  // bytes remain, so it is refused although the fifth is there in memory.
  TlvReader r{.data = mem.data(), .length = 6};
  EXPECT_FALSE(r.Next());
  EXPECT_FALSE(r.Validate());
  r.length = 7;
  EXPECT_TRUE(r.Validate());

  // A cursor outside the sequence restarts the walk; one at its end stops.
  const std::vector<uint8_t> two = FromHex("80010181020203");
  TlvReader w = ReaderOf(two);
  w.cursor = two.data() + two.size() + 1;
  ASSERT_TRUE(w.Next());
  EXPECT_EQ(w.tag, 0x80u);
  ASSERT_TRUE(w.Next());
  EXPECT_EQ(w.tag, 0x81u);
  EXPECT_FALSE(w.Next());
  w.cursor = two.data() - 1;
  ASSERT_TRUE(w.Next());
  EXPECT_EQ(w.tag, 0x80u);

  TlvReader none{};
  EXPECT_FALSE(none.Next());
  // A length of zero is a valid empty sequence even with null data, whereas a negative length is
  // not.
  EXPECT_TRUE(none.Validate());
  EXPECT_EQ(none.ValueAsUint(), 0u);
  EXPECT_EQ(none.ValueAsString(), "");
  TlvReader negative{.data = mem.data(), .length = -1};
  EXPECT_FALSE(negative.Next());
  EXPECT_FALSE(negative.Validate());
}

// Nesting as deep as the bytes allow must not exhaust the stack.
TEST(TlvReader, DeepNestingValidatesWithoutRecursion) {
  constexpr int kLevels = 200000;
  // The message is built back to front because each header can then be appended; inserting 200000
  // headers at the front would move all the bytes every time.
  std::vector<uint8_t> reversed = {0x01, 0x01, 0x80};  // 80 01 01, reversed
  for (int i = 0; i < kLevels; ++i) {
    auto h = EncodeTlvHeader(0x40, static_cast<uint32_t>(reversed.size()));
    reversed.insert(reversed.end(), h.rbegin(), h.rend());
  }
  std::vector<uint8_t> good(reversed.rbegin(), reversed.rend());
  TlvReader r = ReaderOf(good);
  EXPECT_TRUE(r.Validate());

  r.cursor = nullptr;
  // The loop ends when Descend refuses the innermost tag 0x80, which stays current and is checked
  // below.
  int depth = 0;
  while (r.Next() && r.Descend()) ++depth;
  EXPECT_EQ(depth, kLevels);
  EXPECT_EQ(r.tag, 0x80u);

  std::vector<uint8_t> bad = good;
  // The last three bytes are 80 01 01, so this changes the length byte to 2 with one value byte
  // left. The fault lies at the deepest level, so Validate has to get through all the others to
  // find it.
  bad[bad.size() - 2] = 0x02;  // the innermost value claims one byte too many
  TlvReader b = ReaderOf(bad);
  EXPECT_FALSE(b.Validate());
}

}  // namespace
}  // namespace Norvane
