// The insert syntax of Windows message texts: "%1!s!", "%2!d!", "%3" (a
// text), printf flags, width and precision inside the "!...!", and the
// escapes %n (line feed), %r, %t, %%, %!, %., "% " and %0 (end here).
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace Norvane {

// One insert: a text, or a number (signed or unsigned as its type gives).
using TextInsert = std::variant<std::u16string, int64_t, uint64_t>;

// The formatted text, or nothing when the source refers to an insert that
// is missing or of the wrong kind, or is malformed.
std::optional<std::u16string> FormatMessageText(std::u16string_view source,
                                                const std::vector<TextInsert>& inserts);

}  // namespace Norvane
