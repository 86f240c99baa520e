// The simulated token's PIV slot keys (rules in commands.cpp). A key is
// kept in TokenState::secrets under "pivkey.<reference hex>" as the record
// 80 algorithm, then 81 n, 82 e, 83 d (RSA) or 86 public point, 87 private
// value (ECC).
#pragma once
#include <cstdint>

#include "testing/token-sim/commands.h"
#include "testing/token-sim/token_state.h"

namespace Norvane::TokenSim {

// 9A, 9C, 9D, 9E; from firmware 112 also 82-95.
bool IsPivKeyReference(const TokenState& state, uint8_t reference);
// The algorithm byte of the key held under the reference; 0 when none.
uint8_t PivKeyAlgorithm(const TokenState& state, uint8_t reference);

// GENERATE ASYMMETRIC KEY PAIR (47); CHANGE REFERENCE DATA and GENERAL
// AUTHENTICATE on a PIV key reference.
Reply GenerateKeyPair(CommandContext& ctx, const Command& cmd);
Reply ImportPivKey(CommandContext& ctx, const Command& cmd);
Reply PivAuthenticate(CommandContext& ctx, const Command& cmd);

}  // namespace Norvane::TokenSim
