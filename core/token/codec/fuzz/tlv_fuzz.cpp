// Arbitrary bytes through the TLV reader: validation and a full walk of
// every nested record under both tag rules.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "core/token/codec/tlv.h"

using Norvane::TlvReader;

namespace {

void Walk(const uint8_t* data, size_t size, bool cardTags) {
  TlvReader top{.data = data, .length = static_cast<int32_t>(size), .cardTags = cardTags};
  bool valid = top.Validate();
  if (valid && top.cursor != data + size) std::abort();

  top.cursor = nullptr;
  std::vector<TlvReader> stack{top};
  std::vector<uint8_t> bytes;
  uint64_t sink = 0;
  while (!stack.empty()) {
    TlvReader& r = stack.back();
    if (!r.Next()) {
      stack.pop_back();
      continue;
    }
    if (r.value < data || r.value + r.valueLength > data + size) std::abort();
    sink += r.ValueAsUint();
    sink += r.ValueAsString().size();
    r.ValueAsBytes(bytes);
    if (bytes.size() != static_cast<size_t>(r.valueLength)) std::abort();
    TlvReader inner = r;
    if (inner.Descend()) {
      if (!inner.Validate() && valid) std::abort();  // a valid whole has valid parts
      inner.cursor = nullptr;
      stack.push_back(inner);
    }
  }
  volatile uint64_t keep = sink;
  (void)keep;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > (1u << 20)) return 0;
  Walk(data, size, false);
  Walk(data, size, true);
  return 0;
}
