// The token's association key, reference A1 (rules in commands.cpp).
#pragma once
#include "testing/token-sim/commands.h"

namespace Norvane::TokenSim {

// GENERAL AUTHENTICATE on A1: deciphers one 32-byte value under the key that
// the loaded chain key gives.
Reply AssociationAuthenticate(CommandContext& ctx, const Command& cmd);

}  // namespace Norvane::TokenSim
