// Small text helpers of the server client: Base64 in the URL alphabet with
// '#' as the fill character (the server's wire form of encrypted names),
// standard Base64, and a case-insensitive comparison of host names.
#pragma once
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace Norvane {

inline constexpr size_t kBase64UrlDecodeMax = 264;

// Alphabet A-Z a-z 0-9 '-' '_'; a last group of one byte ends in "##", of
// two bytes in "#". No bytes give the empty text.
std::string Base64UrlEncode(const uint8_t* bytes, size_t length);

// Decodes whole groups of four characters from text[0, length) into out,
// stopping at the first incomplete group, at a '#' in the second, third or
// fourth place of a group (after the bytes before it), or when out is full.
// Characters outside the alphabet count as 0. Returns the bytes written.
size_t Base64UrlDecode(std::span<uint8_t, kBase64UrlDecodeMax> out, const char* text, size_t length);

// Standard Base64 (RFC 4648) with '=' fill.
std::string Base64Encode(std::string_view bytes);

// 0 when equal ignoring ASCII letter case, 1 when the lengths differ, -1
// at the first other difference.
int EqualsIgnoreCase(std::string_view a, std::string_view b);

}  // namespace Norvane
