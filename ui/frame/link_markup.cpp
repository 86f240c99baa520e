/*
 * Splits text into runs to show and a list of link targets, where a run names its link by index
 * and -1 means plain text. The parser goes from left to right and tries to read a tag at each
 * opening bracket; when that fails, the bracket stays in the plain text and the scan moves on by
 * one character.
 */
#include "ui/frame/link_markup.h"

#include <optional>

namespace Norvane {
namespace {

char16_t Lower(char16_t c) { return (c >= u'A' && c <= u'Z') ? c + 32 : c; }

bool IsBlank(char16_t c) { return c == u' ' || c == u'\t' || c == u'\r' || c == u'\n'; }

// Only the text is folded to lower case, so the word must be given in lower case.
bool MatchNoCase(std::u16string_view text, size_t at, std::u16string_view word) {
  // Testing the position first keeps the unsigned subtraction from wrapping.
  if (at > text.size() || text.size() - at < word.size()) return false;
  for (size_t i = 0; i < word.size(); ++i) {
    if (Lower(text[at + i]) != word[i]) return false;
  }
  return true;
}

struct OpenTag {
  LinkTarget target;
  size_t end = 0;  // just past '>'
};

// Reads "<a ...>" at `at`; nothing when it is not a well-formed tag.
std::optional<OpenTag> ReadOpenTag(std::u16string_view s, size_t at) {
  if (!MatchNoCase(s, at, u"<a")) return std::nullopt;
  size_t i = at + 2;
  // The name must end here, so an abbr tag is not taken for a link.
  if (i >= s.size() || !(IsBlank(s[i]) || s[i] == u'>')) return std::nullopt;
  OpenTag tag;
  while (i < s.size()) {
    while (i < s.size() && IsBlank(s[i])) ++i;
    if (i >= s.size()) return std::nullopt;
    if (s[i] == u'>') {
      tag.end = i + 1;
      return tag;
    }
    size_t nameStart = i;
    while (i < s.size() && !IsBlank(s[i]) && s[i] != u'=' && s[i] != u'>') ++i;
    std::u16string name;
    for (size_t k = nameStart; k < i; ++k) name += Lower(s[k]);
    while (i < s.size() && IsBlank(s[i])) ++i;
    std::u16string value;
    if (i < s.size() && s[i] == u'=') {
      ++i;
      while (i < s.size() && IsBlank(s[i])) ++i;
      if (i >= s.size()) return std::nullopt;
      if (s[i] == u'"' || s[i] == u'\'') {
        // Inside quotes, blanks and closing brackets belong to the value; without the matching
        // quote the whole tag is refused.
        size_t close = s.find(s[i], i + 1);
        if (close == std::u16string_view::npos) return std::nullopt;
        value = s.substr(i + 1, close - i - 1);
        i = close + 1;
      } else {
        size_t start = i;
        while (i < s.size() && !IsBlank(s[i]) && s[i] != u'>') ++i;
        value = s.substr(start, i - start);
      }
    }
    // Other attributes are read and dropped; when one of these two is repeated, the last value
    // wins.
    if (name == u"href") tag.target.href = value;
    else if (name == u"id") tag.target.id = value;
  }
  return std::nullopt;
}

}  // namespace

LinkMarkup ParseLinkMarkup(std::u16string_view s) {
  LinkMarkup out;
  std::u16string plain;
  auto flushPlain = [&] {
    if (!plain.empty()) out.runs.push_back({std::move(plain), -1});
    // A moved-from string has no certain content, so it is emptied before its next use.
    plain.clear();
  };
  size_t i = 0;
  while (i < s.size()) {
    std::optional<OpenTag> tag = s[i] == u'<' ? ReadOpenTag(s, i) : std::nullopt;
    if (!tag) {
      plain += s[i++];
      continue;
    }
    flushPlain();
    // Without a closing tag the link takes all the remaining text. Tags inside a link are not
    // parsed and stay in its words.
    size_t close = tag->end;
    while (close < s.size() && !MatchNoCase(s, close, u"</a>")) ++close;
    tag->target.words = s.substr(tag->end, close - tag->end);
    int index = static_cast<int>(out.links.size());
    // A link without words gets no run but still takes an index. The words are copied here, before
    // the next line moves the target away.
    if (!tag->target.words.empty()) out.runs.push_back({tag->target.words, index});
    out.links.push_back(std::move(tag->target));
    i = close < s.size() ? close + 4 : s.size();
  }
  flushPlain();
  return out;
}

}  // namespace Norvane
