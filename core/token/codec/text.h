// Text conversions between the UTF-16 text of the user interface and the
// UTF-8 text of the token, the server protocol and the data files, and the
// product wording of user-visible texts.
#pragma once
#include <string>
#include <string_view>

namespace Norvane {

// The whole input is converted, embedded NULs included. Ill-formed
// sequences become U+FFFD. When the result cannot be built (no memory) the
// result is u"~".
std::u16string Utf8ToWide(std::string_view text);

// Absent (null) or empty input gives "". The pointer form stops at the
// first NUL. Unpaired surrogates become U+FFFD.
std::string WideToUtf8(const char16_t* text);
std::string WideToUtf8(std::u16string_view text);

// Sets the product words that replace "USB token" (short) and "USB security
// token" (long). Called once at start-up, before other threads run. A
// wording that contains the phrase it replaces is refused (false) and
// leaves both unchanged.
bool SetTokenWording(std::string shortWording, std::string longWording);

// Replaces every "USB token" by the short wording, then every "USB security
// token" by the long wording (case-sensitive). Unchanged while either
// wording is empty.
std::string ApplyTokenWording(std::string text);
std::u16string ApplyTokenWordingW(std::u16string_view text);

}  // namespace Norvane
