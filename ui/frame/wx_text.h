// Between the UTF-16 texts of the system and wxString.
#pragma once
#include <wx/string.h>

#include <string>
#include <string_view>

#include "core/token/codec/text.h"

namespace Norvane {

inline wxString ToWx(std::u16string_view text) { return wxString::FromUTF8(WideToUtf8(text)); }
inline std::u16string FromWx(const wxString& text) { return Utf8ToWide(text.utf8_string()); }

}  // namespace Norvane
