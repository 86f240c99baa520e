/*
 * Looks up a table entry, cuts it to the buffer length and fills in its inserts. The token wording
 * takes the same path, while the comparison folds case one UTF-16 unit at a time.
 */
#include "ui/texts/texts.h"

#include <locale.h>
#include <wctype.h>

#include "ui/texts/string_table.h"

namespace Norvane {
namespace {

constexpr size_t kLoadBuffer = 1024;  // characters, the terminating NUL included

char16_t Lower(char16_t c) {
  if (c < 0x80) return (c >= u'A' && c <= u'Z') ? static_cast<char16_t>(c + 32) : c;
  // Halves of a surrogate pair have no case of their own, so characters beyond U+FFFF compare
  // exactly.
  if (c >= 0xD800 && c <= 0xDFFF) return c;
  static const locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", nullptr);
  if (!utf8) return c;
  wint_t lower = towlower_l(c, utf8);
  return lower <= 0xFFFF ? static_cast<char16_t>(lower) : c;
}

}  // namespace

std::u16string LoadTextWith(uint32_t id, const std::vector<TextInsert>& inserts) {
  std::optional<std::u16string> entry = StringTableEntry(id);
  if (!entry) return {};
  // The cut comes before formatting, so inserts can carry the result past 1023 characters.
  if (entry->size() > kLoadBuffer - 1) entry->resize(kLoadBuffer - 1);
  std::optional<std::u16string> formatted = FormatMessageText(*entry, inserts);
  return formatted ? *formatted : *entry;
}

int CompareTextNoCase(std::u16string_view a, std::u16string_view b) {
  if (a.size() != b.size()) return 1;
  for (size_t i = 0; i < a.size(); ++i) {
    if (Lower(a[i]) != Lower(b[i])) return -1;
  }
  return 0;
}

std::u16string TokenTypeWording(std::string_view typeName) {
  if (typeName.empty()) return LoadText(kTextUsbToken);
  if (typeName == "Master") return LoadText(kTextMasterToken);
  if (typeName == "GrandMaster") return LoadText(kTextGrandMasterToken);
  return Utf8ToWide(typeName);
}

}  // namespace Norvane
