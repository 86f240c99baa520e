// UTF-16 text as UTF-8.
#pragma once
#include <string>
#include <string_view>

namespace Norvane {

// Unpaired surrogates become U+FFFD, or with keepLone three-byte sequences
// of their own, so that a name Windows allows reads back exactly.
std::string Utf16ToUtf8(std::u16string_view text, bool keepLone = false);

}  // namespace Norvane
