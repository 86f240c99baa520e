#include "core/token/codec/text.h"

#include <cstdint>
#include <new>

#include "platform/utf8.h"

namespace Norvane {

namespace {

constexpr char16_t kReplacement = 0xFFFD;

// Decodes one well-formed UTF-8 sequence at text[pos]. On success returns
// the code point and advances pos past it; on an ill-formed sequence
// advances pos past its maximal subpart (at least one byte) and returns
// U+FFFD.
char32_t DecodeOne(std::string_view text, size_t& pos) {
  auto byte = [&](size_t i) { return static_cast<uint8_t>(text[i]); };
  uint8_t lead = byte(pos++);
  if (lead < 0x80) return lead;

  size_t trail;
  char32_t cp;
  uint8_t lo = 0x80, hi = 0xBF;  // range of the first trailing byte
  if (lead >= 0xC2 && lead <= 0xDF) {
    trail = 1; cp = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    trail = 2; cp = lead & 0x0F;
    if (lead == 0xE0) lo = 0xA0;
    if (lead == 0xED) hi = 0x9F;  // no surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    trail = 3; cp = lead & 0x07;
    if (lead == 0xF0) lo = 0x90;
    if (lead == 0xF4) hi = 0x8F;
  } else {
    return kReplacement;
  }
  for (size_t i = 0; i < trail; ++i) {
    if (pos >= text.size()) return kReplacement;
    uint8_t b = byte(pos);
    if (b < lo || b > hi) return kReplacement;
    lo = 0x80; hi = 0xBF;
    cp = (cp << 6) | (b & 0x3F);
    ++pos;
  }
  return cp;
}

constexpr std::string_view kShortPhrase = "USB token";
constexpr std::string_view kLongPhrase = "USB security token";

// Process-wide, set once at start-up and only read afterwards.
std::string& ShortWording() {
  static std::string wording;
  return wording;
}
std::string& LongWording() {
  static std::string wording;
  return wording;
}

// One pass from left to right: text the wording brings in is never searched
// again, so the replacement always ends.
void ReplaceAll(std::string& text, std::string_view phrase, const std::string& wording) {
  size_t pos = 0;
  while ((pos = text.find(phrase, pos)) != std::string::npos) {
    text.replace(pos, phrase.size(), wording);
    pos += wording.size();
  }
}

}  // namespace

std::u16string Utf8ToWide(std::string_view text) {
  try {
    std::u16string out;
    out.reserve(text.size());
    size_t pos = 0;
    while (pos < text.size()) {
      char32_t cp = DecodeOne(text, pos);
      if (cp >= 0x10000) {
        cp -= 0x10000;
        out += static_cast<char16_t>(0xD800 + (cp >> 10));
        out += static_cast<char16_t>(0xDC00 + (cp & 0x3FF));
      } else {
        out += static_cast<char16_t>(cp);
      }
    }
    return out;
  } catch (const std::bad_alloc&) {
    return u"~";
  }
}

std::string WideToUtf8(std::u16string_view text) { return Utf16ToUtf8(text); }

std::string WideToUtf8(const char16_t* text) {
  if (text == nullptr) return {};
  return WideToUtf8(std::u16string_view(text));
}

bool SetTokenWording(std::string shortWording, std::string longWording) {
  if (shortWording.find(kShortPhrase) != std::string::npos ||
      longWording.find(kLongPhrase) != std::string::npos) {
    return false;
  }
  ShortWording() = std::move(shortWording);
  LongWording() = std::move(longWording);
  return true;
}

std::string ApplyTokenWording(std::string text) {
  if (ShortWording().empty() || LongWording().empty()) return text;
  ReplaceAll(text, kShortPhrase, ShortWording());
  ReplaceAll(text, kLongPhrase, LongWording());
  return text;
}

std::u16string ApplyTokenWordingW(std::u16string_view text) {
  return Utf8ToWide(ApplyTokenWording(WideToUtf8(text)));
}

}  // namespace Norvane
