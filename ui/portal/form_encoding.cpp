/*
 * Turns portal fields into a form body and a reply body back into fields. Both encoders measure
 * the text first and then write it into a buffer of exactly that size, so EncodedLength and
 * EncodeInto must agree byte for byte. Parsing cuts the body at '=' and '&' before it decodes, so
 * an escaped separator stays part of its key or value.
 */
#include "ui/portal/form_encoding.h"

namespace Norvane {
namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool IsUnreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
         c == '.' || c == '~';
}

size_t EncodedLength(std::string_view text) {
  size_t length = 0;
  for (char ch : text) {
    // Through unsigned char, as a negative char would index kDigits out of range in the matching
    // encoder.
    const auto c = static_cast<unsigned char>(ch);
    length += IsUnreserved(c) || c == ' ' ? 1 : 3;
  }
  return length;
}

// Writes the encoding of `text` at `out`; returns the end.
char* EncodeInto(std::string_view text, char* out) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (IsUnreserved(c)) {
      *out++ = ch;
    } else if (c == ' ') {
      *out++ = '+';
    } else {
      *out++ = '%';
      *out++ = kDigits[c >> 4];
      *out++ = kDigits[c & 15];
    }
  }
  return out;
}

}  // namespace

// Sized once, so that no growing leaves copies behind in freed memory.
std::string UrlEncode(std::string_view text) {
  std::string out(EncodedLength(text), '\0');
  EncodeInto(text, out.data());
  return out;
}

std::string UrlDecode(std::string_view text) {
  std::string out(text);
  // Done before the escapes are decoded, so that the '+' made from "%2B" stays a plus.
  for (char& c : out)
    if (c == '+') c = ' ';
  size_t at = 0;
  while ((at = out.find('%', at)) != std::string::npos) {
    if (out.size() - at < 3) break;
    const int high = HexValue(out[at + 1]);
    const int low = HexValue(out[at + 2]);
    if (high >= 0 && low >= 0) out.replace(at, 3, 1, static_cast<char>(high * 16 + low));
    // Steps past the byte just written, so nothing is decoded twice: "%2541" becomes "%41", not
    // "A".
    ++at;
  }
  return out;
}

SecretBuffer BuildPortalBody(const PortalFields& fields) {
  // The values carry answers, proofs and codes: encoded straight into one
  // locked buffer of the exact size, with no copies on the way.
  size_t length = 0;
  // A zero length marks the first pair, which has no '&'; even an empty pair adds its '='. For a=1
  // and b="x y" this is 3 + 6 = 9, the size of "a=1&b=x+y".
  for (const auto& [key, value] : fields) length += (length == 0 ? 0 : 1) + EncodedLength(key) + 1 + EncodedLength(value);
  SecretBuffer body(length);
  char* out = reinterpret_cast<char*>(body.data());
  for (const auto& [key, value] : fields) {
    if (out != reinterpret_cast<char*>(body.data())) *out++ = '&';
    out = EncodeInto(key, out);
    *out++ = '=';
    out = EncodeInto(value, out);
  }
  return body;
}

void ParsePortalReply(std::string_view body, PortalFields& fields) {
  fields.Clear();
  size_t position = 0;
  bool found = false;
  for (;;) {
    const size_t equals = body.find('=', position);
    if (equals == std::string_view::npos) break;
    std::string key = UrlDecode(body.substr(position, equals - position));
    const size_t amp = body.find('&', equals + 1);
    const size_t valueEnd = amp == std::string_view::npos ? body.size() : amp;
    std::string value = UrlDecode(body.substr(equals + 1, valueEnd - equals - 1));
    fields.Set(key, value);
    WipeText(value);
    found = true;
    if (amp == std::string_view::npos) break;
    position = amp + 1;
  }
  if (!body.empty() && !found) {
    std::string text = UrlDecode(body);
    fields.Set("Error", text);
    WipeText(text);
  }
}

}  // namespace Norvane
