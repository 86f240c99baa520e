// The commands a token passes to its card when the server relays them
// into an open token session: what a remote programming run sends, and
// nothing else (no PIN, key or object write reaches the card in the clear).
#pragma once
#include <cstdint>
#include <span>

namespace Norvane {

// The answer to a command outside the list: security status not satisfied.
inline constexpr uint8_t kRelayRefusedStatus[] = {0x69, 0x82};

// Whether the whole APDU (header, data, Le) is one the list allows.
bool RelayCommandAllowed(std::span<const uint8_t> apdu);

}  // namespace Norvane
