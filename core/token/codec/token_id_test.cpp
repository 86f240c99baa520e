/*
 * Checks the token id conversions against literal values: lenient parsing through both entry
 * points, building and formatting, the null test and the mapping from role to type. The parsing
 * cases are a table of input text and expected hex, run in one loop. A round trip through
 * FormatTokenId and ParseTokenId ties the two text directions together.
 */
#include "core/token/codec/token_id.h"

#include <gtest/gtest.h>

#include "testing/support/test_support.h"

namespace Norvane {
namespace {

using test::ToHex;

TEST(TokenId, ParseForms) {
  struct Case {
    std::string text;
    const char* bytes;
  };
  // The last case gives its length because a NUL would end a plain literal: '1' and NUL make 0x10,
  // and the lone '2' is dropped.
  const Case cases[] = {
      {"", "0000000000"},
      {"1", "0000000000"},
      {"12", "1200000000"},
      {"82-00-00-00-2A", "820000002a"},
      {"0A-1b-2C-3d-4E", "0a1b2c3d4e"},
      {"0a1b2c3d4e", "0a1b2c3d4e"},
      {"0A:1B 2C-3D-4E", "0a1b2c3d4e"},
      {"--0A1B", "0a1b000000"},
      {"0A-1B-2C-3D-4E-5F-60", "0a1b2c3d4e"},  // past the fifth byte ignored
      {"0A1B2C3D4E-", "0a1b2c3d4e"},
      {"12-3", "1200000000"},                  // a lone digit is not a byte
      {"12--", "1200000000"},
      {"GZ", "13"},                              // not validated: 16*16+19 mod 256
      {"zz", "43"},                              // letters: low bits + 9, either case
      {"\xC1\xC2", "12"},                        // bytes from 0x80 count as digits
      {std::string("1\0" "2", 3), "1000000000"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    std::string expected = c.bytes;
    // Fills up to the ten digits of five bytes, so "13" stands for 1300000000.
    expected.resize(10, '0');
    EXPECT_EQ(ToHex(ParseTokenId(c.text)), expected);
    EXPECT_EQ(ToHex(ParseTokenIdText(c.text)), expected);
  }
}

TEST(TokenId, MakeAndFormat) {
  TokenId id{};
  TokenId& r = MakeTokenId(id, 0x0102, 0x81);
  // The result must be the caller's own object, not a copy.
  EXPECT_EQ(&r, &id);
  EXPECT_EQ(ToHex(id), "8100000102");
  MakeTokenId(id, 0xDEADBEEF, 0x05);
  EXPECT_EQ(ToHex(id), "05deadbeef");
  EXPECT_EQ(FormatTokenId(id), "05-DE-AD-BE-EF");
  EXPECT_EQ(ParseTokenId(FormatTokenId(id)), id);
}

TEST(TokenId, NullAndType) {
  EXPECT_TRUE(IsNullTokenId({0, 0, 0, 0, 0}));
  EXPECT_TRUE(IsNullTokenId({0xFF, 0xFF, 0xFF, 0xFF, 0xFF}));
  EXPECT_FALSE(IsNullTokenId({0xFF, 0xFF, 0xFF, 0xFF, 0xFE}));
  EXPECT_FALSE(IsNullTokenId({0x00, 0x00, 0x00, 0x00, 0x01}));
  EXPECT_FALSE(IsNullTokenId({0xFF, 0, 0, 0, 0}));

  // Plain numbers, so a changed constant fails here; 0x7F and 0x83 are the neighbours of the
  // special roles.
  const std::pair<uint8_t, TokenType> roles[] = {
      {0x82, 2}, {0x81, 3}, {0x80, 4}, {0x00, 5}, {0x7F, 5}, {0x83, 5}, {0xFF, 5}};
  for (auto [role, type] : roles) EXPECT_EQ(TokenTypeOfRole(role), type) << int(role);
}

}  // namespace
}  // namespace Norvane
