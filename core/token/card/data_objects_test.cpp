// The configuration record and the PIN complexity rule, from the data file.
#include <gtest/gtest.h>

#include <algorithm>
#include <ctime>
#include <sstream>

#include "core/token/card/data_objects.h"
#include "core/token/card/key_references.h"
#include "testing/support/test_support.h"
#include "core/token/card/token_card.h"

namespace Norvane {
namespace {

using Bytes = std::vector<uint8_t>;

// Hex words, XX*N for N bytes XX.
Bytes HexWords(const std::vector<std::string>& words) {
  Bytes out;
  for (const std::string& w : words) {
    const size_t star = w.find('*');
    if (star == std::string::npos) {
      Bytes b = test::FromHex(w);
      out.insert(out.end(), b.begin(), b.end());
    } else {
      const Bytes b = test::FromHex(w.substr(0, star));
      // Only the first byte before the star is repeated: FF*53 is an empty key record. at(0)
      // throws when no byte is given.
      out.insert(out.end(), std::stoul(w.substr(star + 1)), b.at(0));
    }
  }
  return out;
}

// Base 0 lets the prefix choose the base: 0x10 is 16, 010 is 8.
uint64_t Number(const std::string& text) { return std::stoull(text, nullptr, 0); }

// Items are name=value, split at commas, so no value can contain one; "-" is the default
// configuration. An unknown name throws, so a misspelt field cannot pass as a default.
TokenConfig ConfigOf(const std::string& fields) {
  TokenConfig c;
  if (fields == "-") return c;
  std::istringstream in(fields);
  for (std::string item; std::getline(in, item, ',');) {
    const size_t eq = item.find('=');
    const std::string name = item.substr(0, eq), value = item.substr(eq + 1);
    // The two signed fields below use std::stoi rather than Number, so that they can take a
    // negative value.
    if (name == "typeFlags") c.typeFlags = static_cast<uint32_t>(Number(value));
    else if (name == "typeCode") c.typeCode = static_cast<uint8_t>(Number(value));
    else if (name == "typeName") c.typeName = value;
    else if (name == "pinComplexity") c.pinComplexity = Number(value) != 0;
    else if (name == "pinDateOffsetDays") c.pinDateOffsetDays = static_cast<uint32_t>(Number(value));
    else if (name == "configOption") c.configOption = Number(value) != 0;
    else if (name == "offlineDisabled") c.offlineDisabled = std::stoi(value);
    else if (name == "vaultServer") c.vaultServer = value;
    else if (name == "offlineDeadline") c.offlineDeadline = Number(value);
    else if (name == "maxOfflineUses") c.maxOfflineUses = std::stoi(value);
    else if (name == "upperMasterName") c.upperMasterName = value;
    else if (name == "masterName") c.masterName = value;
    else if (name.starts_with("keyRecord")) {
      const Bytes b = HexWords({value});
      KeyRecordBytes& r = name == "keyRecord1" ? c.keyRecord1 : name == "keyRecord2" ? c.keyRecord2 : c.keyRecord3;
      // At most kKeyRecordSize bytes may be given; a shorter value leaves the rest at FF.
      std::copy(b.begin(), b.end(), r.begin());
    } else if (name == "group") {
      // The first and the last colon delimit the name, which may hold colons itself:
      // 0000000009:a:b:1 gives the name a:b and the flag 1.
      const size_t a = value.find(':'), b = value.rfind(':');
      GroupEntry g;
      const Bytes id = test::FromHex(value.substr(0, a));
      std::copy(id.begin(), id.end(), g.id.begin());
      g.name = value.substr(a + 1, b - a - 1);
      g.flag = static_cast<uint8_t>(Number(value.substr(b + 1)));
      c.groups.push_back(g);
    } else {
      throw std::invalid_argument("unknown field " + name);
    }
  }
  return c;
}

TEST(DataObjects, CasesOfTheDataFile) {
  const auto lines = test::ReadDataFile("data_objects.txt");
  // Without this an empty data file would pass with no case run.
  ASSERT_FALSE(lines.empty());
  for (const test::DataLine& line : lines) {
    const auto& f = line.fields;
    SCOPED_TRACE("line " + std::to_string(line.number));
    if (f[0] == "complexity") {
      ASSERT_EQ(f.size(), 3u);
      const Bytes pin = f[1].starts_with("hex:") ? test::FromHex(f[1].substr(4))
                                                 : Bytes(f[1].begin(), f[1].end());
      EXPECT_EQ(PinPassesComplexity(pin), f[2] == "1");
      continue;
    }
    const auto arrow = std::find(f.begin(), f.end(), "=>");
    ASSERT_NE(arrow, f.end());
    if (f[0] == "encode") {
      // Exactly one field, the configuration, stands between the case name and the arrow; the
      // words after it are joined into the expected bytes.
      ASSERT_EQ(arrow - f.begin(), 2);
      const TokenConfig config = ConfigOf(f[1]);
      const Bytes want = HexWords({arrow + 1, f.end()});
      const Bytes got = EncodeTokenConfig(config);
      EXPECT_EQ(test::ToHex(got), test::ToHex(want));
      ASSERT_GE(got.size(), 3u);
      TokenConfig back = DecodeTokenConfig(got.data(), got.size());
      EXPECT_EQ(back.present, 1);
      // Decoding sets present, which ConfigOf leaves at 0 and the encoder does not store, so it is
      // put back before the comparison of all members.
      back.present = 0;
      EXPECT_TRUE(back == config) << "round trip";
    } else if (f[0] == "decode") {
      // Here the bytes may span several words, and the single field after the arrow is the
      // configuration.
      ASSERT_EQ(f.end() - arrow, 2);
      const Bytes value = HexWords({f.begin() + 1, arrow});
      TokenConfig want = ConfigOf(f.back());
      want.present = 1;
      const TokenConfig got = DecodeTokenConfig(value.data(), value.size());
      EXPECT_TRUE(got == want) << test::ToHex(EncodeTokenConfig(got));
    } else {
      ADD_FAILURE() << "unknown case " << f[0];
    }
  }
}

TEST(DataObjects, SizeCheckOfTheRecord) {
  // The default record is 79 81 B9 and 185 bytes; a server name of n >= 128
  // bytes turns 90 00 into 90 82 LLLL and n bytes, and the header into
  // 79 82 LLLL: 191 + n bytes in all.
  TokenCard card;  // not connected: the check sends nothing
  // The 185 bytes are three key records of 2 + 53 bytes and ten records of 2 bytes with no value,
  // among them the zero numbers and the empty group list.
  TokenConfig c;
  // 191 + 3899 is 4090, the largest size below kTokenConfigLimit.
  c.vaultServer.assign(3899, 'v');
  EXPECT_EQ(card.WriteTokenConfig(c, true), kTokenOk) << "4090 bytes";
  c.vaultServer.push_back('v');
  EXPECT_EQ(card.WriteTokenConfig(c, true), 8) << "4091 bytes";
}

TEST(DataObjects, TextAndTimeHelpers) {
  // The explicit length keeps the text from ending at its zero byte.
  EXPECT_EQ(StringToBytes(std::string("a\0\xFF", 3)), (Bytes{'a', 0, 0xFF}));
  const uint8_t raw[] = {1, 2, 3};
  EXPECT_EQ(BytesFromBuffer(raw, 3), (Bytes{1, 2, 3}));
  EXPECT_TRUE(BytesFromBuffer(nullptr, 0).empty());
  const uint64_t today = MidnightAfterDays(0);
  const uint64_t later = MidnightAfterDays(30), earlier = MidnightAfterDays(-1);
  // Midnight may pass between the calls; if the first value still holds now, those in between
  // belong to the same day.
  if (MidnightAfterDays(0) != today) GTEST_SKIP() << "the day changed meanwhile";
  EXPECT_EQ(today % 86400, 0u);
  EXPECT_LE(today, static_cast<uint64_t>(std::time(nullptr)));
  EXPECT_EQ(later, today + 30 * 86400ull);
  EXPECT_EQ(earlier, today - 86400ull);
}

}  // namespace
}  // namespace Norvane
