/*
 * Compares the item and file records with hex cases from a data file in both directions, then
 * checks list reading, size limits and display texts on items built in the code. The case file
 * pins the stored layout, so a change to an offset or to the padding fails there even when writing
 * and reading still agree with each other.
 */
#include "vault/items/item_ids.h"

#include <gtest/gtest.h>

#include "testing/support/test_support.h"

namespace Norvane {
namespace {

// A lone "-" in the data file stands for no bytes at all.
std::vector<uint8_t> Bytes(const std::string& hex) { return hex == "-" ? std::vector<uint8_t>{} : test::FromHex(hex); }

// Takes eight fields in a row starting at `at`: kind, sub-kind, value, the three flags, id and
// name. Callers make sure they are present, as the fields are indexed without a check.
VaultItem ItemOf(const std::vector<std::string>& f, size_t at) {
  VaultItem item;
  item.kind = uint32_t(std::stol(f[at]));
  item.subKind = uint32_t(std::stol(f[at + 1]));
  item.value = std::stoull(f[at + 2]);
  item.blocked = f[at + 3] == "1";
  item.changesPending = f[at + 4] == "1";
  item.shared = f[at + 5] == "1";
  item.id = f[at + 6];
  item.name = f[at + 7];
  return item;
}

TEST(ItemIds, CasesFromTheFile) {
  for (const auto& line : test::ReadDataFile("item_ids.txt")) {
    SCOPED_TRACE("item_ids.txt:" + std::to_string(line.number));
    const auto& f = line.fields;
    const std::vector<uint8_t> bytes = Bytes(f.at(1));
    VaultItem item;
    VaultFileInfo info;
    std::string url;
    if (f[0] == "file") {
      // Stops the test before the unchecked indexing below when a line has too few or too many
      // fields.
      ASSERT_EQ(8u, f.size());
      VaultFileInfo expected{uint8_t(std::stoi(f[2])), std::stoll(f[3]), std::stoll(f[4]),
                             uint32_t(std::stoul(f[5])), f[6], 0};
      EXPECT_EQ(bytes, MakeFilePidl(expected, f[7]));
      ASSERT_TRUE(ReadFilePidl(bytes, info, &url));
      EXPECT_EQ(expected, info);
      EXPECT_EQ(f[7], url);
      // Both formats keep their size in the same place, so the format mark is what must tell them
      // apart.
      EXPECT_FALSE(ReadItemPidl(bytes, item)) << "a file ID is no item ID";
    } else if (f[0] == "item") {
      // Kind and bytes, the eight fields ItemOf takes from 2 to 9, and the URL in field 10.
      ASSERT_EQ(11u, f.size());
      const VaultItem expected = ItemOf(f, 2);
      EXPECT_EQ(bytes, MakeItemPidl(expected, f[10]));
      ASSERT_TRUE(ReadItemPidl(bytes, item, &url));
      EXPECT_EQ(expected, item);
      EXPECT_EQ(f[10], url);
      EXPECT_FALSE(ReadFilePidl(bytes, info)) << "an item ID is no file ID";
    } else if (f[0] == "list") {
      std::vector<VaultItem> items;
      // A line with nothing after its bytes is the empty list, which is the closing zero alone.
      if (f.size() > 2) items.push_back(ItemOf(f, 2));
      EXPECT_EQ(bytes, SerialiseItemList(items));
      EXPECT_EQ(items, ReadItemList(bytes));
    } else if (f[0] == "not-file") {
      EXPECT_FALSE(ReadFilePidl(bytes, info, &url));
      // A refused record must still leave the output reset, not partly filled.
      EXPECT_EQ(VaultFileInfo{}, info);
    } else {
      // Any other kind of line fails here, so a misspelt one in the data file cannot be skipped
      // unnoticed.
      ASSERT_EQ("not-item", f[0]);
      EXPECT_FALSE(ReadItemPidl(bytes, item, &url));
      EXPECT_EQ(0u, item.kind);
    }
  }
}

TEST(ItemIds, AListIsReadUpToItsFirstRecordThatIsNoItem) {
  std::vector<VaultItem> items(3);
  items[0] = {.kind = 1, .subKind = 1, .id = "V0000000001", .name = "Finance", .value = 12};
  items[1] = {.kind = 2, .id = "44-52-00-31-00", .name = "Ann's token", .changesPending = true};
  // The long name makes this record 3052 bytes: 40 + 7 + 3001 + 4 for the padded URL area. Its
  // size needs both bytes of the 16-bit count, which the first record's does not.
  items[2] = {.kind = 5, .id = "000102", .name = std::string(3000, 'p'), .shared = true};
  std::vector<uint8_t> list = SerialiseItemList(items);
  EXPECT_EQ(items, ReadItemList(list));
  // The item list's texts only: what the format does not carry stays empty.
  VaultItem rich = items[0];
  rich.email = "a@b";
  // The e-mail is lost on the way, so the item read back equals the one that never had it.
  EXPECT_EQ(std::vector<VaultItem>{items[0]}, ReadItemList(SerialiseItemList({rich})));
  // A damaged second record ends the reading there.
  const size_t first = list[0] | size_t(list[1]) << 8;
  // Flips a bit in the second record's format mark, 0x75 to 0x74. Its size stays right, so the
  // mark alone causes the stop, and the intact third record is not reached.
  list[first + 2] ^= 1;
  EXPECT_EQ(std::vector<VaultItem>{items[0]}, ReadItemList(list));
  // Counts of 16 bits hold no longer text.
  EXPECT_TRUE(MakeItemPidl({.kind = 1, .name = std::string(70000, 'n')}, "").empty());
  // The URL counts towards the same limit, so a short name does not help.
  EXPECT_TRUE(MakeFilePidl({.name = "n"}, std::string(70000, 'u')).empty());
}

TEST(ItemIds, TypeTexts) {
  struct Case {
    uint32_t kind, subKind;
    std::string id, text;
  };
  // The token rows test both ends of the user card range, 40 and 4F, and the value just above it.
  // The two group rows differ in the last part of the id alone, and the last two rows use kinds
  // just outside the known ones.
  const Case cases[] = {
      {1, 0, "V1", "Unencrypted Share"},
      {1, 3, "V1", "Encrypted Vault"},
      {2, 0, "82-00-00-00-01", "GrandMaster USB Token"},
      {2, 0, "81-00-00-00-01", "Master USB Token"},
      {2, 0, "80-00-00-00-01", "USB Token"},
      {2, 0, "00-00-00-00-00", "USB Token"},
      {2, 0, "FF-FF-FF-FF-FF", "USB Token"},
      {2, 0, "40-00-00-00-01", "User ID Card"},
      {2, 0, "4F-00-00-00-01", "User ID Card"},
      {2, 0, "50-00-00-00-01", "USB Token"},
      {3, 0, "00-00-00-00-00", "Encrypted vaults you share"},
      {3, 0, "00-00-00-00-01", "Norvane Group"},
      {4, 0, "x", "Token Group"},
      {5, 0, "000102", "Management Policy"},
      {6, 0, "x", ""},
      {0, 0, "x", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.kind) + " " + c.id);
    EXPECT_EQ(c.text, ItemTypeText({.kind = c.kind, .subKind = c.subKind, .id = c.id}));
  }
}

TEST(ItemIds, FileExtensions) {
  struct Case {
    std::string name, plain, dotted;
  };
  // Covers several dots, no dot, a dot in first or last place, and the empty name. With a trailing
  // dot the two forms differ: nothing, or the dot itself.
  const Case cases[] = {
      {"report.pdf", "pdf", ".pdf"},   {"a.tar.gz", "gz", ".gz"}, {"README", "", ""},
      {".bashrc", "bashrc", ".bashrc"}, {"trailing.", "", "."},    {"", "", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.plain, FileExtension(c.name, false)) << c.name;
    EXPECT_EQ(c.dotted, FileExtension(c.name, true)) << c.name;
  }
}

}  // namespace
}  // namespace Norvane
