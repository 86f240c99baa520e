/*
 * Converts token identities between a serial with a role, the 5-byte array and hex text, and
 * classifies the result. The functions share no state and can be called in any order; ParseTokenId
 * reads back what FormatTokenId writes. Parsing reports no errors, so text without a single pair
 * of characters yields the all-zero id, which IsNullTokenId recognises.
 */
#include "core/token/codec/token_id.h"

#include <cstdio>

namespace Norvane {

TokenId& MakeTokenId(TokenId& out, uint32_t serial, uint8_t role) {
  out[0] = role;
  out[1] = static_cast<uint8_t>(serial >> 24);
  out[2] = static_cast<uint8_t>(serial >> 16);
  out[3] = static_cast<uint8_t>(serial >> 8);
  out[4] = static_cast<uint8_t>(serial);
  return out;
}

namespace {

// Letters count as their low four bits plus 9 whatever their case; bytes
// from 0x80 are below 'A' here, as with a signed char.
unsigned DigitValue(char c) {
  auto b = static_cast<unsigned char>(c);
  // 'F' is 0x46, so 6 + 9 = 15. Letters past 'F' exceed one hex digit: 'Z' is 0x5A, 10 + 9 = 19.
  if (b >= 'A' && b < 0x80) return (b & 0x0F) + 9;
  return b & 0x0F;
}

bool IsSeparator(char c) { return c == '-' || c == ':' || c == ' '; }

}  // namespace

TokenId ParseTokenId(std::string_view text) {
  TokenId id{};
  size_t pos = 0;
  size_t found = 0;
  // pos never passes text.size(), so the unsigned subtraction cannot wrap.
  while (text.size() - pos >= 2 && found < id.size()) {
    while (pos < text.size() && IsSeparator(text[pos])) ++pos;
    // Skipping separators may have used up the two characters the outer test saw, as in "12--".
    if (text.size() - pos < 2) break;
    unsigned high = DigitValue(text[pos]);
    unsigned low = DigitValue(text[pos + 1]);
    id[found++] = static_cast<uint8_t>(16 * high + low);
    pos += 2;
  }
  return id;
}

TokenId ParseTokenIdText(std::string text) { return ParseTokenId(text); }

bool IsNullTokenId(const TokenId& id) {
  bool allZero = true, allOnes = true;
  for (uint8_t b : id) {
    allZero = allZero && b == 0x00;
    allOnes = allOnes && b == 0xFF;
  }
  return allZero || allOnes;
}

TokenType TokenTypeOfRole(uint8_t role) {
  switch (role) {
    case kRoleGrandMaster: return kTokenTypeGrandMaster;
    case kRoleMaster: return kTokenTypeMaster;
    case kRoleServer: return kTokenTypeServer;
    default: return kTokenTypeUser;
  }
}

std::string FormatTokenId(const TokenId& id) {
  // Ten digits, four dashes and the terminator take 15 of the 16 bytes.
  char text[16];
  std::snprintf(text, sizeof text, "%02X-%02X-%02X-%02X-%02X", id[0], id[1], id[2], id[3], id[4]);
  return text;
}

}  // namespace Norvane
