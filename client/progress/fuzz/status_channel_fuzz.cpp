// The helper's reader of the client's frames.
#include <cstddef>
#include <cstdint>

#include "client/progress/status_channel.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Norvane::StatusTextsReader reader;
  // Fed in two parts, as the stream may split it.
  size_t half = size / 2;
  (void)reader.Feed(data, half);
  (void)reader.Feed(data + half, size - half);
  (void)reader.Take();
  return 0;
}
