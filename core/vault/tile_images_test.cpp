/*
 * Checks the tile record format in both directions and the choice of records that survive a load.
 * A data file drives the byte-level cases, and separate tests cover long fields. The fixture
 * builds a tile file in memory from serialized records and reads it against a fixed listing, so
 * each test sees both the kept records and the wish for a rewrite.
 */
#include "core/vault/tile_images.h"

#include <gtest/gtest.h>

#include "platform/win32_errors.h"
#include "testing/support/test_support.h"

namespace Norvane {
namespace {

// A lone "-" in the data file stands for no bytes, since an empty field would be hard to see
// there.
std::vector<uint8_t> Hex(const std::string& text) { return text == "-" ? std::vector<uint8_t>{} : test::FromHex(text); }
// Numbers in the data file are hexadecimal, with or without a 0x prefix. Text that is no number
// throws and fails the test.
uint64_t Number(const std::string& text) { return std::stoull(text, nullptr, 16); }

// A "record" line gives size, time, name, picture and the expected bytes, and is also parsed back.
// A "parse" line gives bytes, the expected result code and the four expected fields, so it can
// hold input the serializer would not produce.
TEST(TileImageTable, EveryCase) {
  for (const test::DataLine& line : test::ReadDataFile("tile_images.txt")) {
    const auto& f = line.fields;
    SCOPED_TRACE("tile_images.txt:" + std::to_string(line.number));
    if (f[0] == "record") {
      ASSERT_EQ(f.size(), 6u);
      const VaultTileImage image{Number(f[1]), static_cast<int64_t>(Number(f[2])), f[3], Hex(f[4])};
      const std::vector<uint8_t> bytes = SerializeTileImage(image);
      EXPECT_EQ(test::ToHex(bytes), test::ToHex(Hex(f[5])));
      TlvReader reader = TlvReader::Over(bytes);
      ASSERT_TRUE(reader.Next());
      VaultTileImage back;
      EXPECT_EQ(ParseTileImage(reader, back), ERROR_SUCCESS);
      EXPECT_EQ(back, image);
    } else if (f[0] == "parse") {
      ASSERT_EQ(f.size(), 7u);
      const std::vector<uint8_t> bytes = Hex(f[1]);
      TlvReader reader = TlvReader::Over(bytes);
      ASSERT_TRUE(reader.Next());
      // The target starts with old values in every field, so a field missing from the input shows
      // up if the parser fails to reset it.
      VaultTileImage out{9, 9, "old", {9}};
      EXPECT_EQ(ParseTileImage(reader, out), Number(f[2]));
      EXPECT_EQ(out, (VaultTileImage{Number(f[3]), static_cast<int64_t>(Number(f[4])), f[5], Hex(f[6])}));
    } else {
      ADD_FAILURE() << "unknown case kind " << f[0];
    }
  }
}

TEST(TileImages, LongFieldsAndNames) {
  VaultTileImage big{1, 2, "big.png", std::vector<uint8_t>(70000, 0xAB)};
  std::vector<uint8_t> bytes = SerializeTileImage(big);
  // The picture has 70000 = 0x11170 bytes, and the other fields add too little to reach 0x11200.
  // The length therefore starts with 01 11 after the 83 that announces three length bytes.
  EXPECT_EQ(test::ToHex({bytes.data(), 4}), "4e830111");  // three length bytes
  TlvReader reader = TlvReader::Over(bytes);
  ASSERT_TRUE(reader.Next());
  VaultTileImage back;
  ASSERT_EQ(ParseTileImage(reader, back), ERROR_SUCCESS);
  EXPECT_EQ(back, big);
  // A name is read to 4096 bytes.
  const VaultTileImage longName{1, 2, std::string(5000, 'n'), {}};
  bytes = SerializeTileImage(longName);
  reader = TlvReader::Over(bytes);
  ASSERT_TRUE(reader.Next());
  ASSERT_EQ(ParseTileImage(reader, back), ERROR_SUCCESS);
  EXPECT_EQ(back.name, std::string(4096, 'n'));
  // What cannot be encoded is not written.
  EXPECT_TRUE(SerializeTileImage({1, 2, "huge", std::vector<uint8_t>(0x1000000)}).empty());
}

// The listing stays the same in all tests, and only the bytes gathered by Add differ. A record is
// kept when name, size and time equal those of a listing entry.
class TileRecords : public ::testing::Test {
 protected:
  void Add(const VaultTileImage& image) {
    const std::vector<uint8_t> r = SerializeTileImage(image);
    data_.insert(data_.end(), r.begin(), r.end());
  }
  // As a load does: the tile file's own record first.
  bool Read(TileImageMap& map) {
    map.clear();
    map[std::string(kTileFileName)] = {static_cast<uint64_t>(tileEntry_.size), tileEntry_.modified,
                                       std::string(kTileFileName), {}};
    return ReadTileRecords(data_, listing_, map);
  }

  // The values are folder flag, size, time, attributes, name and vault flag. 0x02 is the hidden
  // attribute and 0x10 marks a directory.
  VaultFileInfo tileEntry_{0, 900, 50, 0x02, std::string(kTileFileName), 1};
  std::vector<VaultFileInfo> listing_{{0, 10, 100, 0, "a.jpg", 1}, {0, 20, 200, 0, "b.jpg", 1}, tileEntry_,
                                      {1, 0, 300, 0x10, "folder", 1}};
  std::vector<uint8_t> data_;
};

TEST_F(TileRecords, MatchingRecordsStayWithoutRewrite) {
  Add({10, 100, "a.jpg", {1}});
  Add({20, 200, "b.jpg", {2}});
  Add({900, 50, std::string(kTileFileName), {}});  // the file's own record: not counted
  data_.insert(data_.end(), {0x04, 0x02, 0xAA, 0xBB});  // another top-level element is skipped
  TileImageMap map;
  // The count starts at 1 for the preset record and grows by the two pictures. The stored own
  // record adds nothing, so 3 meets a map of 3.
  EXPECT_FALSE(Read(map));
  ASSERT_EQ(map.size(), 3u);
  EXPECT_EQ(map.at("a.jpg").jpeg, std::vector<uint8_t>{1});
  EXPECT_EQ(map.at("b.jpg").jpeg, std::vector<uint8_t>{2});
  // Without any record at all: nothing to rewrite.
  data_.clear();
  // Only the preset record remains, so both counts are 1.
  EXPECT_FALSE(Read(map));
  EXPECT_EQ(map.size(), 1u);
}

TEST_F(TileRecords, DroppedRecordsAskForARewrite) {
  struct Case {
    const char* what;
    std::vector<VaultTileImage> records;
    std::vector<std::string> kept;
  };
  // In each case one record is counted but not kept. The first case counts 1 + 2 = 3 against a map
  // of 2.
  const std::vector<Case> cases = {
      {"a record without its file", {{10, 100, "a.jpg", {}}, {5, 5, "gone.jpg", {}}}, {"a.jpg"}},
      {"another size", {{11, 100, "a.jpg", {}}}, {}},
      {"another time", {{10, 101, "a.jpg", {}}}, {}},
      {"an empty name", {{10, 100, "a.jpg", {}}, {0, 0, "", {}}}, {"a.jpg"}},
      {"a name in another letter case", {{10, 100, "A.JPG", {}}}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    data_.clear();
    for (const VaultTileImage& r : c.records) Add(r);
    TileImageMap map;
    EXPECT_TRUE(Read(map));
    std::vector<std::string> names;
    for (const auto& [name, image] : map)
      if (name != kTileFileName) names.push_back(name);
    EXPECT_EQ(names, c.kept);
  }
}

TEST_F(TileRecords, TheLaterOfTwoNamesStays) {
  Add({10, 100, "a.jpg", {1}});
  Add({10, 100, "a.jpg", {2}});
  TileImageMap map;
  // Both records match the listing, yet they share one map key: 3 counted against 2 held.
  EXPECT_TRUE(Read(map));
  EXPECT_EQ(map.at("a.jpg").jpeg, std::vector<uint8_t>{2});
}

TEST_F(TileRecords, ACutRecordEndsTheWalkUncounted) {
  Add({10, 100, "a.jpg", {1}});
  Add({20, 200, "b.jpg", std::vector<uint8_t>(300, 7)});
  // The second record now claims more bytes than are left, so the reader stops before it. It is
  // never counted, and 2 meets a map of 2.
  data_.resize(data_.size() - 10);
  TileImageMap map;
  EXPECT_FALSE(Read(map));
  EXPECT_EQ(map.count("a.jpg"), 1u);
  EXPECT_EQ(map.count("b.jpg"), 0u);
}

}  // namespace
}  // namespace Norvane
