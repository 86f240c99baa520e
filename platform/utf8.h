// UTF-16 text as UTF-8, and back.
#pragma once
#include <string>
#include <string_view>

namespace Norvane {

// Unpaired surrogates become U+FFFD, or with keepLone three-byte sequences
// of their own, so that a name Windows allows reads back exactly.
std::string Utf16ToUtf8(std::u16string_view text, bool keepLone = false);

// UTF-8 text (native names) as UTF-16; a byte that is no part of a sequence
// becomes U+FFFD.
std::u16string Utf8ToUtf16(std::string_view text);

}  // namespace Norvane
