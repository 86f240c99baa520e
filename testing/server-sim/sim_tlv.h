// The server protocol's records as the simulator writes and reads them,
// kept apart from the client's codec so that a fault there cannot pass on
// both sides unseen.
//
// A record is tag, length, value. Tags are one byte, or two bytes when the
// first has its low five bits set. Lengths below 128 are one byte, longer
// ones 81, 82 or 83 and the length in 1-3 big-endian bytes. Integers are
// big-endian without leading zero bytes (0 is empty). A message is one
// record with a tag of 64-127 holding the fields.
//
//   SimFields f;
//   f.Uint(1, 0).Text(128, "hello");
//   std::vector<uint8_t> message = SimMessage(64, f.bytes);
//   SimField field;
//   FindSimField(SimMessageFields(message), 1, field);
#pragma once
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace Norvane::testing {

inline void AppendSimRecord(std::vector<uint8_t>& out, uint32_t tag, std::span<const uint8_t> value) {
  if (tag > 0xFF) out.push_back(static_cast<uint8_t>(tag >> 8));
  out.push_back(static_cast<uint8_t>(tag));
  const size_t n = value.size();
  if (n < 0x80) {
    out.push_back(static_cast<uint8_t>(n));
  } else {
    const int bytes = n > 0xFFFF ? 3 : n > 0xFF ? 2 : 1;
    out.push_back(static_cast<uint8_t>(0x80 + bytes));
    for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<uint8_t>(n >> (8 * i)));
  }
  out.insert(out.end(), value.begin(), value.end());
}

// The fields of one message, in order.
struct SimFields {
  std::vector<uint8_t> bytes;

  SimFields& Bytes(uint32_t tag, std::span<const uint8_t> value) {
    AppendSimRecord(bytes, tag, value);
    return *this;
  }
  SimFields& Text(uint32_t tag, std::string_view text) {
    return Bytes(tag, {reinterpret_cast<const uint8_t*>(text.data()), text.size()});
  }
  SimFields& Uint(uint32_t tag, uint64_t value) {
    std::vector<uint8_t> big;
    for (; value != 0; value >>= 8) big.insert(big.begin(), static_cast<uint8_t>(value));
    return Bytes(tag, big);
  }
};

inline std::vector<uint8_t> SimMessage(uint8_t tag, std::span<const uint8_t> fields) {
  std::vector<uint8_t> out;
  AppendSimRecord(out, tag, fields);
  return out;
}

struct SimField {
  uint32_t tag = 0;
  std::span<const uint8_t> value;
};

// Reads the record at pos and moves pos past it; false when it is cut short
// or has a length form the protocol does not use.
inline bool ReadSimRecord(std::span<const uint8_t> data, size_t& pos, SimField& out) {
  if (pos >= data.size()) return false;
  uint32_t tag = data[pos++];
  if ((tag & 0x1F) == 0x1F) {
    if (pos >= data.size()) return false;
    tag = tag << 8 | data[pos++];
  }
  if (pos >= data.size()) return false;
  size_t length = data[pos++];
  if (length > 0x83) return false;
  if (length > 0x80) {
    const size_t bytes = length - 0x80;
    if (bytes > data.size() - pos) return false;
    length = 0;
    for (size_t i = 0; i < bytes; ++i) length = length << 8 | data[pos++];
  } else if (length == 0x80) {
    length = 0;
  }
  if (length > data.size() - pos) return false;
  out = {tag, data.subspan(pos, length)};
  pos += length;
  return true;
}

// The value of a message record (tag 64-127 filling `message`); empty when
// the message is not one.
inline std::span<const uint8_t> SimMessageFields(std::span<const uint8_t> message, uint8_t* tag = nullptr) {
  size_t pos = 0;
  SimField record;
  if (!ReadSimRecord(message, pos, record) || pos != message.size() || record.tag < 64 || record.tag > 127)
    return {};
  if (tag != nullptr) *tag = static_cast<uint8_t>(record.tag);
  return record.value;
}

// The first field tagged `wanted`; false when there is none before the
// fields end or stop parsing.
inline bool FindSimField(std::span<const uint8_t> fields, uint32_t wanted, SimField& out) {
  size_t pos = 0;
  for (SimField f; ReadSimRecord(fields, pos, f);) {
    if (f.tag != wanted) continue;
    out = f;
    return true;
  }
  return false;
}

}  // namespace Norvane::testing
