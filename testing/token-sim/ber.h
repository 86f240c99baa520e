// The small BER-TLV subset the token's command data uses: one-byte tags,
// lengths in the short form or 81 xx / 82 xx xx.
#pragma once
#include <cstddef>
#include <cstdint>
#include <span>

#include "testing/token-sim/token_state.h"

namespace Norvane::TokenSim {

struct Tlv {
  uint8_t tag = 0;
  std::span<const uint8_t> value;
};

// Reads the record at pos and moves pos past it; false when it is cut short
// or uses another length form.
inline bool ReadTlv(std::span<const uint8_t> data, size_t& pos, Tlv& out) {
  if (pos + 2 > data.size()) return false;
  out.tag = data[pos++];
  size_t length = data[pos++];
  if (length == 0x81 || length == 0x82) {
    const size_t bytes = length - 0x80;
    if (pos + bytes > data.size()) return false;
    length = 0;
    for (size_t i = 0; i < bytes; ++i) length = length << 8 | data[pos++];
  } else if (length > 0x7F) {
    return false;
  }
  if (length > data.size() - pos) return false;
  out.value = data.subspan(pos, length);
  pos += length;
  return true;
}

inline void AppendTlv(Bytes& out, uint8_t tag, std::span<const uint8_t> value) {
  out.push_back(tag);
  const size_t n = value.size();
  if (n > 0xFF) out.insert(out.end(), {0x82, static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)});
  else if (n > 0x7F) out.insert(out.end(), {0x81, static_cast<uint8_t>(n)});
  else out.push_back(static_cast<uint8_t>(n));
  out.insert(out.end(), value.begin(), value.end());
}

}  // namespace Norvane::TokenSim
