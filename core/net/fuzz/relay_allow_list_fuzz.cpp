// Arbitrary bytes as a command the server relays into a token session:
// what passes is a short APDU that a programming run itself sends, down to
// its data, never a write, a secret-bearing command or a read of a key
// record the server could key a channel of its own with.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "core/net/relay_allow_list.h"

namespace {

using Bytes = std::span<const uint8_t>;

// The command's data by its Lc (a 5-byte APDU carries none).
Bytes Data(Bytes apdu) {
  if (apdu.size() <= 5) return {};
  return apdu.subspan(5, apdu[4]);
}

bool Is(Bytes data, std::initializer_list<uint8_t> expected) {
  return std::equal(data.begin(), data.end(), expected.begin(), expected.end());
}

void Check(bool holds) {
  if (!holds) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const Bytes apdu(data, size);
  if (!Norvane::RelayCommandAllowed(apdu)) return 0;
  Check(size >= 4 && size <= 4 + 1 + 255 + 1);
  const Bytes body = Data(apdu);
  switch (data[1]) {
    case 0xA4:  // SELECT of the token applet only
      Check(Is(body, {0xA0, 0x00, 0x00, 0x01, 0x51, 0x00, 0x00}));
      break;
    case 0xC0: case 0xED: case 0x20:  // no data: a VERIFY never carries a PIN
      Check(size <= 5);
      break;
    case 0xCB:  // GET DATA of one object by its 3-byte tag
      Check(body.size() == 5 && body[0] == 0x5C && body[1] == 3 && body[2] == 0x5F &&
            (body[3] == 0xC1 || body[3] == 0xC5));
      break;
    case 0xE6:  // the registered or factory channel's record, alone
      Check(data[2] == 0x02 && data[3] == 0x01 &&
            (Is(body, {0x62, 0x07, 0x80, 0x05, 0, 0, 0, 0, 0x05}) || Is(body, {0x62, 0x07, 0x80, 0x05, 0, 0, 0, 0, 0x06})));
      break;
    case 0xE9:  // one wrapped element
      Check(!body.empty() && body[0] == 0x56);
      break;
    default:
      std::abort();
  }
  return 0;
}
