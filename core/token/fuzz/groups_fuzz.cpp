// Arbitrary bytes as a group list and as a flash layout: the readers stay
// inside the value, and what they read encodes and reads back the same.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "core/token/card/groups.h"
#include "core/token/card/mass_storage.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const Norvane::GroupList list = Norvane::DecodeGroupList(data, size);
  const std::vector<uint8_t> listBytes = Norvane::EncodeGroupList(list);
  if (!(Norvane::DecodeGroupList(listBytes.data(), listBytes.size()) == list)) std::abort();

  const auto layout = Norvane::DecodeMassStorageLayout(data, size);
  const std::vector<uint8_t> layoutBytes = Norvane::EncodeMassStorageLayout(layout);
  if (Norvane::DecodeMassStorageLayout(layoutBytes.data(), layoutBytes.size()) != layout) std::abort();
  return 0;
}
