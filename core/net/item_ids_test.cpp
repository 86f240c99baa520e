// Item id texts and item codes, and the items made of listing records.
#include <gtest/gtest.h>

#include <string>

#include "core/net/vault_items.h"
#include "core/token/codec/text.h"
#include "testing/support/test_support.h"

namespace Norvane {
namespace {

// Checks how id texts and item codes are parsed and formatted, and how ChildItem and
// VaultRecordItem turn listing records into tree items. The first test reads its cases from
// item_ids.txt: the text, the expected id bytes in hex, and the expected code in hex or "-" where
// no code is checked. The other two loop over tables in the code, with a trace that names the row
// that failed.
TEST(ItemIds, TextsAndCodesParseAsTheTableSays) {
  for (const test::DataLine& line : test::ReadDataFile("item_ids.txt")) {
    SCOPED_TRACE("line " + std::to_string(line.number) + ": " + line.fields.at(0));
    ItemId id{};
    // Filled first, so that a byte ParseItemIdText left unset would show as EE in the comparison.
    id.fill(0xEE);
    ParseItemIdText(id, line.fields[0]);
    EXPECT_EQ(test::ToUpperHex(id), line.fields.at(1));
    if (line.fields.at(2) != "-") {
      EXPECT_EQ(ParseItemCode(line.fields[0]), std::stoull(line.fields[2], nullptr, 16));
    }
  }
  // Read as plain hex: the leading 1 is bit 40, the digits 82 are the byte above the low 32 bits,
  // and the rest is 1.
  EXPECT_EQ(ParseItemCode("18200000001"), (uint64_t{1} << 40) + (uint64_t{0x82} << 32) + 1);
  EXPECT_EQ(FormatItemId({3, 1, 2, 0xAB, 4, 5}), "03-01-02-AB-04-05");
}

// Right-aligns the id in the six-byte field: five bytes start at index 1, six at index 0. More
// than six would make the unsigned offset wrap.
ChildRecord Child(std::vector<uint8_t> id) {
  ChildRecord c;
  std::copy(id.begin(), id.end(), c.id.begin() + (6 - id.size()));
  c.name = "n";
  return c;
}

TEST(ItemIds, ChildrenTakeKindAndTypeNameByRole) {
  struct Case {
    std::vector<uint8_t> id;
    uint32_t kind;
    std::string typeName;
    std::string idText;
  };
  // The two 0x81 rows differ only in their last bytes: 00 41 is one past a multiple of 64 and
  // gives a token group, 01 80 is a multiple of 64 and gives the Master.
  const Case cases[] = {
      {{3, 1, 2, 3, 4, 5}, kItemPolicy, "Management Policy", "03-01-02-03-04-05"},
      {{2, 1, 2, 3, 4, 5}, kItemTokenGroup, "Unknown Item", "01-02-03-04-05"},
      {{0x81, 0, 0, 0, 0x41}, kItemTokenGroup, ApplyTokenWording("Token Group"), "81-00-00-00-41"},
      {{0x82, 0, 0, 1, 0x40}, kItemToken, "GrandMaster", "82-00-00-01-40"},
      {{0x81, 0, 0, 1, 0x80}, kItemToken, "Master", "81-00-00-01-80"},
      {{0x80, 0, 0, 0, 7}, kItemToken, "Server Token", "80-00-00-00-07"},
      {{0x42, 0, 0, 0, 7}, kItemToken, ApplyTokenWording("Norvane Card"), "42-00-00-00-07"},
      {{0x01, 0, 0, 0, 7}, kItemToken, ApplyTokenWording("USB security token"), "01-00-00-00-07"},
      {{0xF3, 0, 0, 0, 7}, kItemToken, "Unknown Item", "F3-00-00-00-07"},
      {{0, 0, 0, 0, 0}, kItemToken, "Unknown Item", "00-00-00-00-00"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.idText);
    const VaultItem item = ChildItem(Child(c.id));
    EXPECT_EQ(item.kind, c.kind);
    EXPECT_EQ(item.typeName, c.typeName);
    EXPECT_EQ(item.id, c.idText);
    EXPECT_EQ(item.name, "n");
  }
}

TEST(ItemIds, VaultRecordsTakeTheClientsTypeName) {
  struct Case {
    uint8_t kind;
    uint32_t itemKind, subKind;
    const char* typeName;
  };
  const Case cases[] = {{0, kItemVault, 3, "Encrypted Vault"},   {1, kItemVault, 0, "Unencrypted Share"},
                        {2, kItemVault, 2, "Encrypted Vault"},   {3, kItemServerGroup, 1, "Norvane Group"},
                        {9, kItemVault, 1, "Unsupported Vault"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(int{c.kind});
    VaultRecord r;
    // Kind 3 drops the top byte AB and groups the rest; the other kinds keep all twelve digits.
    r.number = 0xAB810000112Aull;
    r.kind = c.kind;
    // None of the expected type names, so a row passes only if typeName does not come from this
    // text.
    r.text = "Something else";
    r.name = "Plans";
    const VaultItem item = VaultRecordItem(r);
    EXPECT_EQ(item.kind, c.itemKind);
    EXPECT_EQ(item.subKind, c.subKind);
    EXPECT_EQ(item.typeName, c.typeName);
    EXPECT_EQ(item.id, c.kind == 3 ? "81-00-00-11-2A" : "AB810000112A") << "a group from the low 40 bits";
    EXPECT_EQ(item.name, "Plans");
  }
}

}  // namespace
}  // namespace Norvane
