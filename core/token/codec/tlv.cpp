/*
 * Encodes tag-length-value records into a growing buffer and reads them back from memory the
 * caller owns. On the writing side every record and container gets its header from
 * EncodeTlvHeader; contents are appended at the back, while Wrap puts headers in the headroom at
 * the front, so containers are built from the inside out. On the reading side Next and Validate
 * share ReadHeader for all bounds checks. Next leaves the current record in the reader's fields,
 * which Descend and the value getters then use.
 */
#include "core/token/codec/tlv.h"

#include <algorithm>
#include <cstring>

namespace Norvane {

namespace {

constexpr uint32_t kMaxValueLength = (1u << 24) - 1;
constexpr size_t kMaxStringValue = 4096;

// A lone byte with its low five bits all set is refused because ReadHeader would take the byte
// after it as the rest of the tag. 0x5F41 passes, since 0x5F has those bits set.
bool IsValidTag(uint32_t tag) {
  if (tag <= 0xFF) return (tag & 0x1F) != 0x1F;
  if (tag <= 0xFFFF) return ((tag >> 8) & 0x1F) == 0x1F;
  return false;
}

bool IsNestedTag(uint32_t tag, bool cardTags) {
  if (!cardTags) return tag >= 0x40 && tag <= 0x7F;
  switch (tag) {
    case 0x61: case 0x62: case 0x63: case 0x64: case 0x65:
    case 0x79: case 0x7C: case 0xAC: case 0x7F49:
      return true;
    default:
      return false;
  }
}

struct Header {
  uint32_t tag;
  size_t valueStart;   // offset of the value
  size_t valueLength;
};

// Reads the record header at offset pos of base[0, end). Fails when a byte
// it needs lies at or past end, or the value runs past end. Offsets only,
// so a hostile length cannot form a pointer outside the buffer.
bool ReadHeader(const uint8_t* base, size_t pos, size_t end, Header& h) {
  if (pos >= end) return false;
  uint32_t tag = base[pos++];
  if ((tag & 0x1F) == 0x1F) {
    if (pos >= end) return false;
    tag = (tag << 8) | base[pos++];
  }
  if (pos >= end) return false;
  uint8_t first = base[pos++];
  size_t len = 0;
  if (first < 0x80) {
    len = first;
  } else {
    size_t count = first - 0x80;  // 0x80 itself gives length 0
    // Three length bytes are the most accepted, which also keeps every length within int32_t for
    // valueLength.
    if (count > 3) return false;
    if (end - pos < count) return false;
    for (size_t i = 0; i < count; ++i) len = (len << 8) | base[pos++];
  }
  // Comparing with the bytes left, not adding len to pos, avoids any overflow; pos never exceeds
  // end here.
  if (end - pos < len) return false;
  h = {tag, pos, len};
  return true;
}

}  // namespace

std::vector<uint8_t> EncodeTlvHeader(uint32_t tag, uint32_t length) {
  std::vector<uint8_t> out;
  if (!IsValidTag(tag) || length > kMaxValueLength) return out;
  if (tag > 0xFF) out.push_back(static_cast<uint8_t>(tag >> 8));
  out.push_back(static_cast<uint8_t>(tag));
  if (length < 0x80) {
    out.push_back(static_cast<uint8_t>(length));
  } else {
    // The shortest form is chosen: 296 is 0x128, needs two bytes and gives 82 01 28.
    int n = length <= 0xFF ? 1 : length <= 0xFFFF ? 2 : 3;
    out.push_back(static_cast<uint8_t>(0x80 + n));
    for (int i = n - 1; i >= 0; --i) out.push_back(static_cast<uint8_t>(length >> (8 * i)));
  }
  return out;
}

TlvWriter::TlvWriter(uint32_t reserve) { Reset(reserve); }

void TlvWriter::Reset(uint32_t reserve) {
  buffer.clear();
  // Only capacity is reserved for the contents; a larger encoding still fits because the vector
  // grows.
  buffer.reserve(size_t{reserve} + kHeadroom);
  buffer.resize(kHeadroom);
  headroom = kHeadroom;
}

void TlvWriter::AddBytes(uint32_t tag, const uint8_t* bytes, uint32_t count) {
  if (bytes == nullptr && count != 0) return;
  std::vector<uint8_t> header = EncodeTlvHeader(tag, count);
  if (header.empty()) return;
  buffer.insert(buffer.end(), header.begin(), header.end());
  if (count != 0) buffer.insert(buffer.end(), bytes, bytes + count);
}

void TlvWriter::AddText(uint32_t tag, std::string_view text) {
  AddBytes(tag, reinterpret_cast<const uint8_t*>(text.data()), static_cast<uint32_t>(text.size()));
}

void TlvWriter::AddUint(uint32_t tag, uint64_t value) {
  uint8_t be[8];
  for (int i = 0; i < 8; ++i) be[i] = static_cast<uint8_t>(value >> (56 - 8 * i));
  // Leading zero bytes are dropped: 0x1234 skips six and writes 12 34. Zero skips all eight, so
  // the record has an empty value.
  int skip = 0;
  while (skip < 8 && be[skip] == 0) ++skip;
  AddBytes(tag, be + skip, static_cast<uint32_t>(8 - skip));
}

void TlvWriter::Wrap(uint32_t tag) {
  size_t contents = buffer.size() - static_cast<size_t>(headroom);
  if (contents > kMaxValueLength) return;
  std::vector<uint8_t> header = EncodeTlvHeader(tag, static_cast<uint32_t>(contents));
  if (header.empty()) return;
  // A header has at most six bytes, two for the tag and four for the length, so one growth of 64
  // is enough. The new bytes go in at the front, which moves the contents this once.
  if (static_cast<size_t>(headroom) < header.size()) {
    buffer.insert(buffer.begin(), kHeadroom, uint8_t{0});
    headroom += kHeadroom;
  }
  headroom -= static_cast<int32_t>(header.size());
  std::copy(header.begin(), header.end(), buffer.begin() + headroom);
}

TlvWriter& TlvWriter::Finish() {
  // With no headroom left this does nothing, so Finish can be called repeatedly and writing can go
  // on after it.
  if (headroom != 0) {
    buffer.erase(buffer.begin(), buffer.begin() + headroom);
    headroom = 0;
  }
  return *this;
}

TlvReader TlvReader::Over(const uint8_t* data, size_t length, bool cardTags) {
  TlvReader r;
  r.data = data;
  r.length = static_cast<int32_t>(std::min<size_t>(length, INT32_MAX));
  r.cardTags = cardTags;
  return r;
}

TlvReader TlvReader::Over(std::span<const uint8_t> bytes, bool cardTags) {
  return Over(bytes.data(), bytes.size(), cardTags);
}

bool TlvReader::Next() {
  // Cleared first so that after a failed step Descend refuses and the getters give empty results,
  // although value still points at the previous record.
  tag = 0;
  valueLength = 0;
  if (length <= 0 || data == nullptr) return false;
  const size_t end = static_cast<size_t>(length);
  size_t pos = 0;
  if (cursor != nullptr) {
    // The addresses are compared as integers because the cursor may not point into data at all. A
    // cursor outside the range counts as the start; one exactly at the end stays there and ends
    // the walk.
    auto c = reinterpret_cast<uintptr_t>(cursor);
    auto d = reinterpret_cast<uintptr_t>(data);
    if (c >= d && c - d <= end) pos = c - d;
  }
  Header h;
  if (!ReadHeader(data, pos, end, h)) return false;
  tag = h.tag;
  valueLength = static_cast<int32_t>(h.valueLength);
  value = data + h.valueStart;
  cursor = value + h.valueLength;
  return true;
}

bool TlvReader::Descend() {
  if (!IsNestedTag(tag, cardTags)) return false;
  // The range shrinks to the value and the parent's range is not kept, so a caller that wants to
  // go on after the container must copy the reader first.
  data = value;
  length = valueLength;
  cursor = nullptr;
  return true;
}

// Only the current level is searched. On a match the reader stays on that record, ready for
// Descend or a getter.
bool TlvReader::FindFirst(uint32_t wanted) {
  cursor = nullptr;
  while (Next())
    if (tag == wanted) return true;
  return false;
}

uint64_t TlvReader::ValueAsUint() const {
  uint64_t v = 0;
  if (value == nullptr) return 0;
  for (int32_t i = 0; i < valueLength; ++i) v = (v << 8) | value[i];
  return v;
}

std::string TlvReader::ValueAsString() const {
  if (value == nullptr || valueLength <= 0) return {};
  size_t n = std::min(static_cast<size_t>(valueLength), kMaxStringValue);
  return std::string(reinterpret_cast<const char*>(value), n);
}

void TlvReader::ValueAsBytes(std::vector<uint8_t>& out) const {
  if (value == nullptr || valueLength <= 0) {
    out.clear();
    return;
  }
  out.assign(value, value + valueLength);
}

bool TlvReader::Validate() {
  tag = 0;
  valueLength = 0;
  cursor = nullptr;
  if (length == 0) {
    cursor = data;
    return true;
  }
  if (length < 0 || data == nullptr) return false;

  // One forward scan; ends holds the end of each sequence entered. An
  // explicit stack, so that deep nesting in hostile input cannot exhaust
  // the call stack.
  std::vector<size_t> ends{static_cast<size_t>(length)};
  size_t pos = 0;
  while (!ends.empty()) {
    // Containers that end at the same offset are popped one after another by repeated passes
    // through here.
    if (pos == ends.back()) {
      ends.pop_back();
      continue;
    }
    Header h;
    // The innermost end is the limit, so a child cannot run past its container even when more data
    // follows. In 40 03 80 02 01 the child claims two bytes but its container has one left, and
    // the scan fails.
    if (!ReadHeader(data, pos, ends.back(), h)) return false;
    if (IsNestedTag(h.tag, cardTags)) {
      // Moving only past the header makes the next pass read the container's first child.
      pos = h.valueStart;
      if (h.valueLength != 0) ends.push_back(h.valueStart + h.valueLength);
    } else {
      pos = h.valueStart + h.valueLength;
    }
  }
  cursor = data + length;
  return true;
}

}  // namespace Norvane
