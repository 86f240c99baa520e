#include "ui/frame/secret_entry.h"

#include <wx/string.h>

namespace Norvane {

size_t Utf8CutLength(std::string_view text, size_t maxBytes) {
  if (text.size() <= maxBytes) return text.size();
  size_t n = maxBytes;
  // Back off over continuation bytes to the lead byte of the character
  // that does not fit whole.
  while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
  return n;
}

SecretBuffer ReadSecretEntry(const wxTextEntry& entry, size_t maxBytes) {
  wxString value = entry.GetValue();
  wxScopedCharBuffer utf8 = value.utf8_str();
  const size_t length = Utf8CutLength({utf8.data(), utf8.length()}, maxBytes);
  SecretBuffer secret(utf8.data(), length);
  SecureWipe(utf8.data(), utf8.length());
  SecureWipe(const_cast<wchar_t*>(value.wc_str()), value.length() * sizeof(wchar_t));
  return secret;
}

}  // namespace Norvane
