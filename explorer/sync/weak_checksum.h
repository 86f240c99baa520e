// The weak checksum of a block: a = sum of the bytes, b = sum of each byte
// times its distance from the block's end (both mod 65536), as b << 16 | a.
// It rolls one byte on in constant time, so a scan can move over unmatched
// data without rehashing each window.
#pragma once
#include <cstddef>
#include <cstdint>

namespace Norvane {

class WeakChecksum {
 public:
  // Appends bytes to the block (pieces continue one another).
  void Add(const uint8_t* data, size_t length) {
    for (size_t i = 0; i < length; ++i) {
      a_ = static_cast<uint16_t>(a_ + data[i]);
      b_ = static_cast<uint16_t>(b_ + a_);
    }
  }
  // Moves a window of blockLength bytes one byte on.
  void Roll(uint8_t out, uint8_t in, uint64_t blockLength) {
    a_ = static_cast<uint16_t>(a_ - out + in);
    b_ = static_cast<uint16_t>(b_ - static_cast<uint16_t>(blockLength * out) + a_);
  }
  uint32_t Value() const { return (static_cast<uint32_t>(b_) << 16) | a_; }
  void Set(uint32_t value) {
    a_ = static_cast<uint16_t>(value);
    b_ = static_cast<uint16_t>(value >> 16);
  }

 private:
  uint16_t a_ = 0;
  uint16_t b_ = 0;
};

}  // namespace Norvane
