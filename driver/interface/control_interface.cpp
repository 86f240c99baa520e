/*
 * Looks up each control code's buffer size and converts fixed-size little-endian UTF-16 path
 * fields to and from strings.
 */
#include "driver/interface/control_interface.h"

#include <cstring>

#include "platform/byte_order.h"

namespace Norvane::driver {

const CodeSize* FindCodeSize(uint32_t code) {
  for (const auto& entry : kCodeSizes)
    if (entry.code == code) return &entry;
  return nullptr;
}

bool ReadPathField(std::span<const uint8_t> field, std::u16string& out) {
  out.clear();
  // An odd last byte is never read.
  for (size_t i = 0; i + 1 < field.size(); i += 2) {
    char16_t c = char16_t(LoadLe16(field.data() + i));
    if (c == 0) return true;
    out += c;
  }
  // Drops the unterminated text, so failure leaves `out` empty.
  out.clear();
  return false;
}

void WritePathField(std::span<uint8_t> field, std::u16string_view text) {
  std::memset(field.data(), 0, field.size());
  size_t chars = field.size() / 2;
  if (chars == 0) return;
  // A 520-byte field has 260 characters, so at most 259 are copied and the zeroed last one stays
  // NUL.
  size_t n = std::min(text.size(), chars - 1);
  for (size_t i = 0; i < n; ++i) StoreLe16(field.data() + 2 * i, uint16_t(text[i]));
}

}  // namespace Norvane::driver
