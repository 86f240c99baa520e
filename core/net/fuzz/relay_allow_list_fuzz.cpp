// Arbitrary bytes as a command the server relays into a token session:
// what passes is a short APDU of one of the allowed instructions, never a
// write or a secret-bearing command.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "core/net/relay_allow_list.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> apdu(data, size);
  if (!Norvane::RelayCommandAllowed(apdu)) return 0;
  if (size < 4 || size > 4 + 1 + 255 + 1) std::abort();
  switch (data[1]) {
    case 0xA4: case 0xC0: case 0xCB: case 0xED: case 0x20: case 0xE6: case 0xE9: break;
    default: std::abort();
  }
  if (data[1] == 0x20 && size > 5) std::abort();  // a VERIFY never carries a PIN
  return 0;
}
