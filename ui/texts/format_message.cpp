/*
 * Expands the inserts and escapes of a Windows message text in a single pass. FormatMessageText
 * copies plain characters, hands the inside of "!...!" to ParseConversion and lets AppendInsert
 * write the chosen insert in that form. A failure in either helper makes the whole result empty,
 * so a half-built text is not returned. No state is kept between calls.
 */
#include "ui/texts/format_message.h"

#include <cstdio>

namespace Norvane {
namespace {

bool IsDigit(char16_t c) { return c >= u'0' && c <= u'9'; }

// One parsed "!...!". A width or precision of -1 means none was given, and the default 's' makes a
// bare "%3" a text insert. The flags stay as text because they are copied into a printf format
// later.
struct Conversion {
  std::string flags;
  int width = -1;
  int precision = -1;
  char conversion = 's';
};

// Parses the inside of "!...!": flags, width, precision, an optional length
// modifier and one conversion.
std::optional<Conversion> ParseConversion(std::u16string_view s) {
  Conversion conv;
  size_t i = 0;
  // A leading zero counts as a flag, so "08" gives the flag '0' and the width 8.
  while (i < s.size() && (s[i] == u'-' || s[i] == u'+' || s[i] == u' ' || s[i] == u'#' ||
                          s[i] == u'0')) {
    conv.flags += static_cast<char>(s[i++]);
  }
  // Leaves out unchanged when no digit follows, and stops reading once the value reaches 1000. In
  // "12345d" it takes 1234, and the remaining "5d" then fails the length check below.
  auto number = [&](int& out) {
    if (i >= s.size() || !IsDigit(s[i])) return;
    out = 0;
    while (i < s.size() && IsDigit(s[i]) && out < 1000) out = out * 10 + (s[i++] - u'0');
  };
  number(conv.width);
  if (i < s.size() && s[i] == u'.') {
    ++i;
    // A dot without digits means precision 0, as in printf, which for a text insert shows nothing.
    conv.precision = 0;
    number(conv.precision);
  }
  // "ll" has to be tried before "l", or "lld" would leave "ld" and be refused. The modifier is
  // read and dropped, since numbers are 64 bits wide whatever it says.
  for (std::u16string_view length : {u"I64", u"ll", u"l", u"h", u"w"}) {
    if (s.substr(i, length.size()) == length) {
      i += length.size();
      break;
    }
  }
  // Exactly one character must be left. This refuses trailing text and also keeps s[i] in range
  // for an empty "!!".
  if (i + 1 != s.size()) return std::nullopt;
  switch (s[i]) {
    case u's': case u'S': conv.conversion = 's'; break;
    case u'd': case u'i': conv.conversion = 'd'; break;
    case u'u': conv.conversion = 'u'; break;
    case u'x': conv.conversion = 'x'; break;
    case u'X': conv.conversion = 'X'; break;
    case u'c': case u'C': conv.conversion = 'c'; break;
    default: return std::nullopt;
  }
  return conv;
}

// Fills with spaces only: of the flags just '-' matters here, and '0' does not pad with zeros.
// Text longer than the width is kept whole.
void Pad(std::u16string& out, std::u16string_view text, const Conversion& conv) {
  size_t width = conv.width > 0 ? static_cast<size_t>(conv.width) : 0;
  bool left = conv.flags.find('-') != std::string::npos;
  if (!left && text.size() < width) out.append(width - text.size(), u' ');
  out += text;
  if (left && text.size() < width) out.append(width - text.size(), u' ');
}

bool AppendInsert(std::u16string& out, const TextInsert& insert, const Conversion& conv) {
  if (conv.conversion == 's') {
    const auto* text = std::get_if<std::u16string>(&insert);
    if (!text) return false;
    std::u16string_view shown = *text;
    // Precision cuts a text: "%1!.3s!" with "abcdef" shows "abc".
    if (conv.precision >= 0) shown = shown.substr(0, static_cast<size_t>(conv.precision));
    Pad(out, shown, conv);
    return true;
  }
  if (std::holds_alternative<std::u16string>(insert)) return false;
  if (conv.conversion == 'c') {
    uint64_t v = std::holds_alternative<int64_t>(insert)
                     ? static_cast<uint64_t>(std::get<int64_t>(insert))
                     : std::get<uint64_t>(insert);
    // The number must fit one UTF-16 unit. A negative insert became a huge unsigned value above,
    // so it is refused here as well.
    if (v > 0xFFFF) return false;
    Pad(out, std::u16string(1, static_cast<char16_t>(v)), conv);
    return true;
  }
  // The format is rebuilt from parsed parts with a fixed length modifier, so it matches the 64-bit
  // argument whatever the source said. "%1!05d!" with 42 becomes "%05lld" and gives "00042".
  std::string format = "%" + conv.flags;
  if (conv.width >= 0) format += std::to_string(conv.width);
  if (conv.precision >= 0) format += "." + std::to_string(conv.precision);
  char buffer[1100];
  if (conv.conversion == 'd') {
    long long v = std::holds_alternative<int64_t>(insert)
                      ? std::get<int64_t>(insert)
                      : static_cast<long long>(std::get<uint64_t>(insert));
    format += "lld";
    std::snprintf(buffer, sizeof buffer, format.c_str(), v);
  } else {
    unsigned long long v = std::holds_alternative<uint64_t>(insert)
                               ? std::get<uint64_t>(insert)
                               : static_cast<unsigned long long>(std::get<int64_t>(insert));
    format += "ll";
    format += conv.conversion;
    std::snprintf(buffer, sizeof buffer, format.c_str(), v);
  }
  for (const char* p = buffer; *p; ++p) out += static_cast<char16_t>(*p);
  return true;
}

}  // namespace

std::optional<std::u16string> FormatMessageText(std::u16string_view source,
                                                const std::vector<TextInsert>& inserts) {
  std::u16string out;
  for (size_t i = 0; i < source.size(); ++i) {
    char16_t c = source[i];
    if (c != u'%') {
      out += c;
      continue;
    }
    if (++i >= source.size()) return std::nullopt;
    c = source[i];
    // Ends the text successfully; whatever follows in the source is dropped.
    if (c == u'0') return out;
    if (IsDigit(c)) {
      size_t index = c - u'0';
      // At most two digits belong to the number, so "%123" is insert 12 followed by a plain "3".
      if (i + 1 < source.size() && IsDigit(source[i + 1])) index = index * 10 + (source[++i] - u'0');
      Conversion conv;
      if (i + 1 < source.size() && source[i + 1] == u'!') {
        // In "%1!d!" i is 1, the search starts at 3 and finds the closing mark at 4, leaving 4 - 1
        // - 2 = 1 character to parse.
        size_t close = source.find(u'!', i + 2);
        if (close == std::u16string_view::npos) return std::nullopt;
        auto parsed = ParseConversion(source.substr(i + 2, close - i - 2));
        if (!parsed) return std::nullopt;
        conv = *parsed;
        i = close;
      }
      // Inserts count from 1, so "%2" with a single insert fails instead of reading past the
      // vector.
      if (index == 0 || index > inserts.size()) return std::nullopt;
      if (!AppendInsert(out, inserts[index - 1], conv)) return std::nullopt;
      continue;
    }
    switch (c) {
      case u'n': out += u'\n'; break;
      case u'r': out += u'\r'; break;
      case u't': out += u'\t'; break;
      default: out += c; break;  // %% %! %. "% " give the character
    }
  }
  return out;
}

}  // namespace Norvane
