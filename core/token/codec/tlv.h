// BER-style tag-length-value records: the wire format of the token's data
// objects, the server protocol and several files.
//
// Tags are one byte (low five bits not all set) or two bytes (high byte
// first, its low five bits all set). Lengths are definite: one byte below
// 128, else 0x81/0x82/0x83 and 1-3 big-endian bytes. Values of 2^24 bytes
// or more are not encoded. Integers are minimal big-endian (0 is empty).
#pragma once
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace Norvane {

// Header bytes for a record, or empty for an invalid tag or a length of
// 2^24 or more.
std::vector<uint8_t> EncodeTlvHeader(uint32_t tag, uint32_t length);

// Builds records into buffer behind spare headroom, so that Wrap can put a
// container header in front of the contents without moving them.
struct TlvWriter {
  static constexpr int32_t kHeadroom = 64;

  std::vector<uint8_t> buffer;  // headroom bytes, then the encoding
  int32_t headroom = kHeadroom;

  explicit TlvWriter(uint32_t reserve = 0);

  // A record with an invalid tag is not written at all.
  void AddUint(uint32_t tag, uint64_t value);
  void AddBytes(uint32_t tag, const uint8_t* bytes, uint32_t count);
  void AddText(uint32_t tag, std::string_view text);
  // Makes everything written so far the value of one record with this tag.
  void Wrap(uint32_t tag);
  void Reset(uint32_t reserve = 0);
  // Drops the headroom: buffer then holds exactly the encoding.
  TlvWriter& Finish();
};

// Walks a sequence of records without owning it. Set data, length and
// cardTags; cursor null starts (or restarts) the walk at data. The reader
// never touches memory outside [data, data + length), whatever lengths the
// records claim.
//
// Nested tags: with cardTags clear every tag 0x40-0x7F; with cardTags set
// exactly 0x61-0x65, 0x79, 0x7C, 0xAC and 0x7F49.
struct TlvReader {
  const uint8_t* data = nullptr;
  int32_t length = 0;
  bool cardTags = false;
  uint32_t tag = 0;
  int32_t valueLength = 0;
  const uint8_t* value = nullptr;
  const uint8_t* cursor = nullptr;

  // A reader over [data, data + length), its length cut to INT32_MAX.
  static TlvReader Over(const uint8_t* data, size_t length, bool cardTags = false);
  static TlvReader Over(std::span<const uint8_t> bytes, bool cardTags = false);

  // Steps to the next record; false at the end or when the record is
  // truncated (tag, length or value past the end) or uses a length form
  // of 0x84 and above.
  bool Next();
  // Walks into the current value when its tag is nested; else false and
  // nothing changes.
  bool Descend();
  // Steps from the start of the current sequence to its first record
  // tagged `wanted`; false when there is none.
  bool FindFirst(uint32_t wanted);
  // Big-endian; empty gives 0; of a longer value the last 8 bytes count.
  uint64_t ValueAsUint() const;
  // The value, cut to at most 4096 bytes.
  std::string ValueAsString() const;
  void ValueAsBytes(std::vector<uint8_t>& out) const;
  // True when the sequence and every nested sequence in it are made of
  // complete records that end exactly at their end. Leaves the cursor at
  // the end; set it to null before walking.
  bool Validate();
};

}  // namespace Norvane
