// Key-set group lists, channel key ids and the opening of wrapped replies,
// from testdata/key_sets.txt.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "core/token/card/key_records.h"
#include "testing/support/test_support.h"
#include "core/token/card/token_card.h"

namespace Norvane {
namespace {

using Bytes = std::vector<uint8_t>;

// Joins the fields from `from` up to but not including `to`, so a case in the data file can split
// a long message over several hex fields. Equal bounds give an empty result.
Bytes JoinHex(const std::vector<std::string>& fields, size_t from, size_t to) {
  Bytes out;
  for (size_t i = from; i < to; ++i) {
    const Bytes b = test::FromHex(fields[i]);
    out.insert(out.end(), b.begin(), b.end());
  }
  return out;
}

// Starts from an all-zero set and gives group i an id whose first and fifth bytes are i + 1, which
// lets the test check order through byte 4 alone. The byte `after` decides what follows the last
// group: with 2 groups it fills the one record at 301-353.
KeySet KeySetWith(const Bytes& magic, size_t groups, uint8_t after) {
  KeySet ks{};
  std::copy(magic.begin(), magic.end(), ks.begin());
  const TokenId owner{0x01, 0x00, 0x00, 0x00, 0xAA};
  std::copy(owner.begin(), owner.end(), ks.begin() + kKeySetOwnerOffset);
  for (size_t i = 0; i < groups; ++i) {
    auto* record = ks.data() + kKeySetGroupsOffset + i * kKeyRecordSize;
    std::fill_n(record, kKeyRecordSize, uint8_t{0x33});
    const TokenId id{static_cast<uint8_t>(i + 1), 0x00, 0x00, 0x00, static_cast<uint8_t>(i + 1)};
    std::copy(id.begin(), id.end(), record);
  }
  const size_t end = kKeySetGroupsOffset + groups * kKeyRecordSize;
  // With all 32 groups no further record fits, so the fill covers the whole tail from 1891 to 2279
  // and shows whether the list stops at the limit.
  const size_t fill = groups == kKeySetMaxGroups ? kKeySetSize - end : kKeyRecordSize;
  std::fill_n(ks.begin() + static_cast<std::ptrdiff_t>(end), fill, after);
  return ks;
}

TEST(KeyRecords, Cases) {
  const auto lines = test::ReadDataFile("key_sets.txt");
  ASSERT_FALSE(lines.empty());
  for (const auto& line : lines) {
    const auto& f = line.fields;
    SCOPED_TRACE(testing::Message() << "key_sets.txt:" << line.number);
    const size_t arrow = static_cast<size_t>(std::find(f.begin(), f.end(), "=>") - f.begin());
    ASSERT_LT(arrow, f.size());
    if (f[0] == "list") {
      ASSERT_EQ(f.size(), 7u);
      const KeySet ks = KeySetWith(test::FromHex(f[1]), std::stoul(f[2]),
                                   test::FromHex(f[3]).at(0));
      // The list starts with one stale entry, so a call that failed to clear it would give a wrong
      // count.
      std::vector<TokenId> groups{TokenId{}};
      TokenId owner{};
      EXPECT_EQ(ListKeySetGroups(ks, groups, &owner), std::stoi(f[5]));
      ASSERT_EQ(groups.size(), std::stoul(f[6]));
      for (size_t i = 0; i < groups.size(); ++i) EXPECT_EQ(groups[i][4], i + 1);
      // The owner is compared only for a result of 0.
      if (f[5] == "0") {
        EXPECT_EQ(owner[4], 0xAA);
      }
    } else if (f[0] == "channel") {
      ASSERT_EQ(f.size(), 4u);
      const TokenId id = ChannelKeyId(std::stoi(f[1]));
      EXPECT_EQ(test::ToHex(id), test::ToHex(test::FromHex(f[3])));
    } else if (f[0] == "unwrap") {
      const uint8_t testKey[32] = {0,  1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14, 15,
                                   16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31};
      TokenCard card;
      // The channel state is set directly, so UnwrapResponse runs without a channel being opened
      // first.
      card.channelMode = 1;
      card.channelKeys.Assign(testKey, sizeof testKey);
      Bytes reply = JoinHex(f, 1, arrow);
      EXPECT_EQ(card.UnwrapResponse(reply), std::stoi(f[arrow + 1]));
      // UnwrapResponse works in place: after a 0 the same vector must hold the plain reply, given
      // after the result field.
      if (f[arrow + 1] == "0") {
        EXPECT_EQ(test::ToHex(reply), test::ToHex(JoinHex(f, arrow + 2, f.size())));
      }
    } else {
      ADD_FAILURE() << "unknown case " << f[0];
    }
  }
}

}  // namespace
}  // namespace Norvane
