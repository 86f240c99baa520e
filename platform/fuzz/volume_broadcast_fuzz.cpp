// Arbitrary bytes as a volume announcement from another program: the
// decoder reads only a whole record, and what it takes encodes back to a
// message that decodes the same.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "platform/volume_broadcast.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Norvane::VolumeChange change;
  if (!Norvane::DecodeVolumeChange(data, size, change)) return 0;
  if (size != Norvane::kVolumeMessageSize) std::abort();
  const auto message = Norvane::EncodeVolumeChange(change);
  Norvane::VolumeChange again;
  if (!Norvane::DecodeVolumeChange(message.data(), message.size(), again) || !(again == change)) std::abort();
  return 0;
}
