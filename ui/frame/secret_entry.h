// Typed secrets (PINs, security answers, codes) out of their boxes: into a
// locked buffer, with wx's own copies of the text wiped.
#pragma once
#include <wx/defs.h>
#include <wx/textentry.h>

#include <cstddef>
#include <limits>
#include <string_view>

#include "platform/secret_buffer.h"

namespace Norvane {

// The length of the longest start of `text` of at most maxBytes bytes that
// does not end inside a UTF-8 character.
size_t Utf8CutLength(std::string_view text, size_t maxBytes);

// The entry's text as UTF-8, at most maxBytes, cut at a character boundary.
SecretBuffer ReadSecretEntry(const wxTextEntry& entry, size_t maxBytes = std::numeric_limits<size_t>::max());

}  // namespace Norvane
