// The container access check: owner and configuration entries, the group
// walk up to the first empty entry, and every case where the check cannot
// be made answering true.
#include "client/secure_drive/container_access.h"

#include <gtest/gtest.h>

#include <fstream>

#include "core/token/card/key_records.h"
#include "platform/byte_order.h"
#include "testing/support/test_support.h"

namespace Norvane {
namespace {

constexpr TokenId kToken{0x10, 1, 2, 3, 4};
constexpr TokenId kGroupA{0, 0, 0, 1, 0x21};
constexpr TokenId kGroupB{0, 0, 0, 1, 0x22};
constexpr TokenId kOther{9, 9, 9, 9, 9};
constexpr TokenId kNone{};

std::array<TokenId, 3> Ids(const TokenId& a, const TokenId& b, const TokenId& c) { return {a, b, c}; }

class ContainerAccess : public ::testing::Test {
 protected:
  // A container whose key set has `magic`, the ids at the three token
  // entries and the groups in order (a zero id stays as given).
  std::string Make(uint32_t magic, std::array<TokenId, 3> tokens, const std::vector<TokenId>& groups,
                   size_t size = 512 + kKeySetSize) {
    std::vector<uint8_t> file(512 + kKeySetSize, 0xEE);
    std::fill(file.begin() + 512, file.end(), 0);
    StoreLe32(&file[512], magic);
    const size_t entries[3] = {kKeySetOwnerOffset, kKeySetConfigRecord2Offset, kKeySetConfigRecord1Offset};
    for (int i = 0; i < 3; ++i) std::copy(tokens[i].begin(), tokens[i].end(), &file[512 + entries[i]]);
    for (size_t k = 0; k < groups.size(); ++k)
      std::copy(groups[k].begin(), groups[k].end(), &file[512 + kKeySetGroupsOffset + 53 * k]);
    file.resize(size);
    const std::string path = dir_.path() + "/c" + std::to_string(++count_) + ".nrv";
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(file.data()), std::streamsize(file.size()));
    return path;
  }

  test::TempDir dir_;
  int count_ = 0;
};

TEST_F(ContainerAccess, TheTokenOrOneOfItsGroupsMustBeListed) {
  const std::vector<GroupEntry> groups{{kGroupA, "A"}, {kGroupB, "B"}};
  struct Case {
    std::array<TokenId, 3> tokens;
    std::vector<TokenId> listed;
    bool opens;
  } cases[] = {
      {Ids(kToken, kNone, kNone), {}, true},
      {Ids(kNone, kToken, kNone), {}, true},
      {Ids(kNone, kNone, kToken), {}, true},
      {Ids(kOther, kOther, kOther), {kOther, kGroupB}, true},
      {Ids(kOther, kOther, kOther), {kOther}, false},
      // An empty entry ends the walk: the group after it does not count.
      {Ids(kOther, kOther, kOther), {kOther, kNone, kGroupA}, false},
      {Ids(kOther, kOther, kOther), {}, false},
  };
  for (const Case& c : cases) EXPECT_EQ(c.opens, CanTokenOpenContainer(Make(kKeySetMagic, c.tokens, c.listed), kToken, groups));

  // The 32nd group entry is the last one looked at.
  std::vector<TokenId> full(31, kOther);
  full.push_back(kGroupA);
  EXPECT_TRUE(CanTokenOpenContainer(Make(kKeySetMagic, Ids(kOther, kOther, kOther), full), kToken, groups));
  // Without groups only the token entries count.
  EXPECT_FALSE(CanTokenOpenContainer(Make(kKeySetMagic, Ids(kOther, kOther, kOther), {kGroupA}), kToken, {}));
}

TEST_F(ContainerAccess, WhatCannotBeCheckedAnswersTrue) {
  EXPECT_TRUE(CanTokenOpenContainer("", kToken, {}));
  EXPECT_TRUE(CanTokenOpenContainer(dir_.path() + "/missing.nrv", kToken, {}));
  EXPECT_TRUE(CanTokenOpenContainer(Make(0x0088A001, Ids(kOther, kOther, kOther), {}), kToken, {}));
  EXPECT_TRUE(CanTokenOpenContainer(Make(kKeySetMagic, Ids(kOther, kOther, kOther), {}, 600), kToken, {}));
}

}  // namespace
}  // namespace Norvane
