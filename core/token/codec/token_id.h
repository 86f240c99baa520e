// Token identity: the 5-byte TokenId and the TokenType derived from it.
#pragma once
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace Norvane {

// Byte 0 is the role (0x80 server token, 0x81 Master, 0x82 GrandMaster,
// anything else a user token), bytes 1-4 the serial, most significant first.
using TokenId = std::array<uint8_t, 5>;

inline constexpr uint8_t kRoleServer = 0x80;
inline constexpr uint8_t kRoleMaster = 0x81;
inline constexpr uint8_t kRoleGrandMaster = 0x82;

// The kind of a token. 0 and 1 occur only as list filters; 7 and 8 only in
// token information read without the card.
using TokenType = uint32_t;
inline constexpr TokenType kTokenTypeAny = 0;
inline constexpr TokenType kTokenTypeMasterOrGrandMaster = 1;
inline constexpr TokenType kTokenTypeGrandMaster = 2;
inline constexpr TokenType kTokenTypeMaster = 3;
inline constexpr TokenType kTokenTypeServer = 4;
inline constexpr TokenType kTokenTypeUser = 5;

// out = role followed by the serial big-endian; returns out.
TokenId& MakeTokenId(TokenId& out, uint32_t serial, uint8_t role);

// Reads up to five two-digit hex bytes, skipping '-', ':' and ' ' before
// each. Never fails: characters are not validated, missing bytes stay 0.
TokenId ParseTokenId(std::string_view text);
TokenId ParseTokenIdText(std::string text);

// True when all five bytes are 0x00 or all are 0xFF (no token).
bool IsNullTokenId(const TokenId& id);

TokenType TokenTypeOfRole(uint8_t role);

// "%02X-%02X-%02X-%02X-%02X".
std::string FormatTokenId(const TokenId& id);

}  // namespace Norvane
