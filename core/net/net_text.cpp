/*
 * Converts bytes to and from Base64 text and compares strings without regard to ASCII case. One
 * encoder does the bit work for both alphabets: the standard form is its output with three
 * characters swapped. The decoder takes the URL form only and writes into a fixed-size buffer of
 * the caller.
 */
#include "core/net/net_text.h"

namespace Norvane {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
constexpr char kFill = '#';

uint32_t SextetOf(char c) {
  if (c >= 'A' && c <= 'Z') return static_cast<uint32_t>(c - 'A');
  if (c >= 'a' && c <= 'z') return static_cast<uint32_t>(c - 'a' + 26);
  if (c >= '0' && c <= '9') return static_cast<uint32_t>(c - '0' + 52);
  if (c == '-') return 62;
  if (c == '_') return 63;
  // The fill lands here too; its zero bits are never written out, because the decoder counts the
  // bytes separately.
  return 0;
}

char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

std::string Base64UrlEncode(const uint8_t* bytes, size_t length) {
  std::string out;
  // Rounds up to whole groups: 4 bytes give 6 / 3 * 4 = 8 characters.
  out.reserve((length + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= length; i += 3) {
    uint32_t v = (uint32_t{bytes[i]} << 16) | (uint32_t{bytes[i + 1]} << 8) | bytes[i + 2];
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  // The byte 0x4D gives sextets 19 and 16, the latter padded with four zero bits, hence "TQ##".
  if (length - i == 1) {
    uint32_t v = uint32_t{bytes[i]} << 16;
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += kFill;
    out += kFill;
  } else if (length - i == 2) {
    uint32_t v = (uint32_t{bytes[i]} << 16) | (uint32_t{bytes[i + 1]} << 8);
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kFill;
  }
  return out;
}

size_t Base64UrlDecode(std::span<uint8_t, kBase64UrlDecodeMax> out, const char* text, size_t length) {
  size_t written = 0;
  for (size_t i = 0; i + 4 <= length && written < out.size(); i += 4) {
    const char* g = text + i;
    // A zero byte ends the text even before length is reached, and its partial group is dropped.
    if (g[0] == '\0' || g[1] == '\0' || g[2] == '\0' || g[3] == '\0') break;
    uint32_t v = (SextetOf(g[0]) << 18) | (SextetOf(g[1]) << 12) | (SextetOf(g[2]) << 6) | SextetOf(g[3]);
    // Bytes the group holds: a fill in place 2, 3 or 4 ends the text there.
    int count = g[1] == kFill ? 0 : g[2] == kFill ? 1 : g[3] == kFill ? 2 : 3;
    // Takes bytes from the top of the 24 bits: "TQ##" has count 1 and yields v >> 16 = 0x4D.
    for (int b = 0; b < count && written < out.size(); ++b)
      out[written++] = static_cast<uint8_t>(v >> (16 - 8 * b));
    if (count < 3) break;
  }
  return written;
}

std::string Base64Encode(std::string_view bytes) {
  if (bytes.empty()) return {};
  std::string out = Base64UrlEncode(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
  // Each character is changed at most once, so no replacement is itself replaced.
  for (char& c : out) {
    if (c == '-') c = '+';
    else if (c == '_') c = '/';
    else if (c == kFill) c = '=';
  }
  return out;
}

// Nonzero means different; the sign gives no sort order.
int EqualsIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return 1;
  for (size_t i = 0; i < a.size(); ++i) {
    if (Lower(a[i]) != Lower(b[i])) return -1;
  }
  return 0;
}

}  // namespace Norvane
