// The user-interface texts: the string table (entries 3100-3242) with its
// insert formatting, and the small text helpers the dialogs share.
//
// Entries that name the product's web addresses and host names are not
// compiled in: they come from the settings file (string_table.h lists which
// setting feeds which entry), so a missing setting reads as a missing entry.
#pragma once
#include <concepts>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/token/codec/text.h"
#include "ui/texts/format_message.h"

namespace Norvane {

// Entries the shared frame itself uses.
inline constexpr uint32_t kTextCaption = 3100;  // "Ambrel Security"
inline constexpr uint32_t kTextUsbToken = 3156;
inline constexpr uint32_t kTextMasterToken = 3157;
inline constexpr uint32_t kTextGrandMasterToken = 3158;

// Entry `id`, cut to 1023 characters as a 1024-character buffer would, then
// formatted with `inserts` (format_message.h). A missing entry gives "";
// when formatting fails the entry comes back unformatted.
std::u16string LoadTextWith(uint32_t id, const std::vector<TextInsert>& inserts);

// One insert from a value: wide text as it is, narrow text read as UTF-8,
// integers as numbers.
inline TextInsert MakeTextInsert(std::u16string_view text) { return std::u16string(text); }
inline TextInsert MakeTextInsert(const char16_t* text) { return std::u16string(text ? text : u""); }
inline TextInsert MakeTextInsert(std::string_view utf8) { return Utf8ToWide(utf8); }
inline TextInsert MakeTextInsert(const char* utf8) { return Utf8ToWide(utf8 ? utf8 : ""); }
inline TextInsert MakeTextInsert(const std::string& utf8) { return Utf8ToWide(utf8); }
inline TextInsert MakeTextInsert(const std::u16string& text) { return text; }
template <std::signed_integral T>
TextInsert MakeTextInsert(T n) { return static_cast<int64_t>(n); }
template <std::unsigned_integral T>
TextInsert MakeTextInsert(T n) { return static_cast<uint64_t>(n); }

template <class... Inserts>
std::u16string LoadText(uint32_t id, const Inserts&... inserts) {
  return LoadTextWith(id, {MakeTextInsert(inserts)...});
}

// 1 when the lengths differ; else -1 at the first position whose lower-cased
// characters differ, 0 when the texts are equal ignoring case. Callers only
// test for 0.
int CompareTextNoCase(std::u16string_view a, std::u16string_view b);

// The word for a token of a type: "" -> entry 3156, exactly "Master" ->
// 3157, exactly "GrandMaster" -> 3158, anything else the name itself.
std::u16string TokenTypeWording(std::string_view typeName);

}  // namespace Norvane
