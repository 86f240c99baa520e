// Commands that the tests add to a simulated token.
#pragma once
#include "testing/token-sim/simulated_token.h"

namespace Norvane::TokenSim {

// F0 (needs the applet): answers its data, or without data P1P2 bytes
// counting up from 00. F1: answers AA BB CC with status word P1P2.
inline void AddTestCommands(SimulatedToken& token) {
  token.SetCommand(0xF0, kNeedsApplet, [](CommandContext&, const Command& c) {
    Reply r;
    r.data = c.data;
    if (c.data.empty())
      for (size_t i = 0; i < (size_t{c.p1} << 8 | c.p2); ++i) r.data.push_back(static_cast<uint8_t>(i));
    return r;
  });
  token.SetCommand(0xF1, 0, [](CommandContext&, const Command& c) {
    return Reply{{0xAA, 0xBB, 0xCC}, static_cast<uint16_t>(c.p1 << 8 | c.p2), {}, 0};
  });
}

}  // namespace Norvane::TokenSim
