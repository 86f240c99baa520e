// The simulator's own records against hand-written encodings, so that it
// and the client's codec are checked against the same bytes separately.
#include "testing/server-sim/sim_tlv.h"

#include <gtest/gtest.h>

#include "testing/support/test_support.h"

namespace Norvane::testing {
namespace {

using Norvane::test::FromHex;
using Norvane::test::ToHex;

TEST(SimTlv, WritesTheProtocolsForms) {
  EXPECT_EQ(ToHex(SimFields{}.Uint(0x80, 0).bytes), "8000");
  EXPECT_EQ(ToHex(SimFields{}.Uint(0x81, 0x1234).bytes), "81021234");
  EXPECT_EQ(ToHex(SimFields{}.Uint(1, ~uint64_t{0}).bytes), "0108ffffffffffffffff");
  EXPECT_EQ(ToHex(SimFields{}.Text(0x5F41, "a").bytes), "5f410161");
  // Sizes at the edges of the length forms: 127 still fits one byte (7f), 128 needs 81 80, 256
  // needs 82 and two bytes, 65536 needs 83 and three. Only the head is compared, as the values are
  // zero filler.
  for (const auto& [size, head] : {std::pair<size_t, std::string>{127, "047f"}, {128, "048180"},
                                   {256, "04820100"}, {65536, "0483010000"}}) {
    SCOPED_TRACE(size);
    EXPECT_EQ(ToHex(SimFields{}.Bytes(4, std::vector<uint8_t>(size)).bytes).substr(0, head.size()), head);
  }
}

TEST(SimTlv, ReadsMessagesAndRefusesBrokenOnes) {
  uint8_t tag = 0;
  // Tag 40, length 7, then 01 01 05 (three bytes) and 5f41 01 01 (four, with a two-byte tag).
  const std::vector<uint8_t> message = FromHex("40070101055f410101");
  SimField field;
  const std::span<const uint8_t> fields = SimMessageFields(message, &tag);
  EXPECT_EQ(tag, 0x40);
  ASSERT_TRUE(FindSimField(fields, 0x5F41, field));
  EXPECT_EQ(ToHex(field.value), "01");
  ASSERT_TRUE(FindSimField(fields, 1, field));
  EXPECT_EQ(ToHex(field.value), "05");
  EXPECT_FALSE(FindSimField(fields, 0x80, field)) << "a field the message lacks";

  // In order: 3f announces a two-byte tag, so no length is left; tag 128 is above 127; length 4
  // with three bytes present; a byte left over after the record; length form 84.
  for (const char* bad : {"3f00", "8000", "4004010105", "40020101ff", "408401000000"}) {
    SCOPED_TRACE(bad);
    EXPECT_TRUE(SimMessageFields(FromHex(bad)).empty());
  }
}

}  // namespace
}  // namespace Norvane::testing
