// Group lists, sorting and merging of group entries.
#include <gtest/gtest.h>

#include <string>

#include "core/token/card/groups.h"
#include "testing/support/test_support.h"

namespace Norvane {
namespace {

using Bytes = std::vector<uint8_t>;

// Hex words joined; XX*N for N bytes XX.
Bytes HexOf(const std::vector<std::string>& words, size_t from) {
  Bytes out;
  // from lets a caller skip the keyword at the start of a data line. A word such as "41*3" becomes
  // 41 41 41; a word without a star is plain hex of any length.
  for (size_t i = from; i < words.size(); ++i) {
    const std::string& w = words[i];
    const size_t star = w.find('*');
    const Bytes b = test::FromHex(w.substr(0, star));
    if (star == std::string::npos) out.insert(out.end(), b.begin(), b.end());
    else out.insert(out.end(), std::stoul(w.substr(star + 1)), b.at(0));
  }
  return out;
}

std::string TextOf(const std::string& field) { return field == "-" ? std::string() : field; }

// Shorter hex leaves the remaining bytes zero; it must not be longer than the five bytes of an id.
TokenId IdOf(const std::string& hex) {
  const Bytes b = test::FromHex(hex);
  TokenId id{};
  std::copy(b.begin(), b.end(), id.begin());
  return id;
}

struct ListCase {
  int line = 0;
  // Set for "list" cases, whose value must also come out of the encoder byte for byte. "read"
  // cases are only decoded.
  bool canonical = false;
  Bytes value;
  GroupList want;
};

TEST(Groups, CasesOfTheDataFile) {
  std::vector<ListCase> lists;
  // A "list" or "read" line opens a case and the lines after it add to that last case, so they
  // cannot stand before the first one. A "sort" line is complete in itself and is checked at once.
  for (const test::DataLine& line : test::ReadDataFile("groups.txt")) {
    const auto& f = line.fields;
    SCOPED_TRACE("line " + std::to_string(line.number));
    if (f[0] == "list" || f[0] == "read") {
      lists.push_back({line.number, f[0] == "list", HexOf(f, 1), GroupList{}});
      lists.back().want.present = 1;
    } else if (f[0] == "entry") {
      lists.back().want.entries.push_back(
          {IdOf(f.at(1)), TextOf(f.at(2)), static_cast<uint8_t>(std::stoul(f.at(3)))});
    } else if (f[0] == "text") {
      lists.back().want.texts.push_back(TextOf(f.at(1)));
    } else if (f[0] == "email") {
      lists.back().want.email = TextOf(f.at(1));
    } else if (f[0] == "phone") {
      lists.back().want.phone = TextOf(f.at(1));
    } else if (f[0] == "nothing") {
      lists.back().want.present = 1;
    } else if (f[0] == "sort") {
      std::vector<GroupEntry> groups;
      size_t i = 1;
      // The ids number the names from 1 in input order, so "sort Bravo Alpha => 2 1" expects the
      // second name to come first.
      for (; f.at(i) != "=>"; ++i)
        groups.push_back({TokenId{0, 0, 0, 0, static_cast<uint8_t>(i)}, TextOf(f[i]), 1});
      SortGroupsByName(groups);
      std::string got, want;
      for (const GroupEntry& g : groups) got += std::to_string(g.id[4]) + " ";
      for (++i; i < f.size(); ++i) want += f[i] + " ";
      EXPECT_EQ(got, want);
    } else {
      const Bytes more = HexOf(f, 0);  // a continued value
      lists.back().value.insert(lists.back().value.end(), more.begin(), more.end());
    }
  }
  ASSERT_FALSE(lists.empty());
  // Decoding waits until the whole file is read, because a later line can still extend the value
  // or the expected list.
  for (const ListCase& c : lists) {
    SCOPED_TRACE("case of line " + std::to_string(c.line));
    EXPECT_EQ(DecodeGroupList(c.value.data(), c.value.size()), c.want);
    if (c.canonical) {
      EXPECT_EQ(test::ToHex(EncodeGroupList(c.want)), test::ToHex(c.value));
    }
  }
}

TEST(Groups, NamesAreKeptWholeWhateverTheirBytes) {
  GroupList list;
  // The names and texts contain a zero byte and the tags 89, 8B and 7C, which must count as
  // content and not as the start of a record.
  list.entries.push_back({{1, 2, 3, 4, 5}, std::string("\0\xFF\x89\x05", 4), 0});
  list.entries.push_back({{1, 2, 3, 4, 6}, std::string(4400, 'n'), 0xFF});
  list.texts = {std::string(300, '\x8B'), ""};
  list.email = "\x7C";
  list.present = 1;
  const Bytes encoded = EncodeGroupList(list);
  EXPECT_EQ(DecodeGroupList(encoded.data(), encoded.size()), list);
  // Every cut of the record reads without going past it.
  for (size_t n = 0; n < encoded.size(); n += 97) {
    const Bytes cut(encoded.begin(), encoded.begin() + static_cast<std::ptrdiff_t>(n));
    EXPECT_EQ(DecodeGroupList(cut.data(), cut.size()).present, 1);
  }
}

TEST(Groups, UpdateGroupEntryMergesNamesAndFlags) {
  const TokenId a = {0x81, 0, 0, 0, 1}, b = {0x81, 0, 0, 0, 2}, c = {0x81, 0, 0, 0, 3};
  const std::string defaultA = "81-00-00-00-01";
  ASSERT_EQ(DefaultGroupName(a), defaultA);
  // A default name does not replace a real one, and the flag is then left alone too: A keeps
  // "Alpha" and 1, not 9. The default text is judged by the entry's own id, so B's default name is
  // an ordinary name for A. An unknown id returns false and adds nothing.
  struct {
    const char* name;
    GroupEntry entry;
    bool found;
    std::string nameA, nameB;
    uint8_t flagA;
  } cases[] = {
      {"new name and flag", {a, "Sales", 9}, true, "Sales", "", 9},
      {"default name leaves a name", {a, defaultA, 9}, true, "Alpha", "", 1},
      {"default name fills an empty one", {b, "81-00-00-00-02", 9}, true, "Alpha", "81-00-00-00-02", 1},
      {"another id's default text is a name", {a, "81-00-00-00-02", 9}, true, "81-00-00-00-02", "", 9},
      {"empty name replaces", {a, "", 0}, true, "", "", 0},
      {"unknown id", {c, "Gamma", 1}, false, "Alpha", "", 1},
  };
  for (const auto& t : cases) {
    SCOPED_TRACE(t.name);
    std::vector<GroupEntry> groups = {{a, "Alpha", 1}, {b, "", 1}, {a, "Second A", 1}};
    EXPECT_EQ(UpdateGroupEntry(t.entry, groups), t.found);
    ASSERT_EQ(groups.size(), 3u);
    EXPECT_EQ(groups[0].name, t.nameA);
    EXPECT_EQ(groups[0].flag, t.flagA);
    EXPECT_EQ(groups[1].name, t.nameB);
    EXPECT_EQ(groups[2].name, "Second A") << "only the first entry of the id";
  }
}

}  // namespace
}  // namespace Norvane
