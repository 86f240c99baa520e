// The simulated token's flash disk: its size, the partition it shows and
// the device names it was given (rules in commands.cpp). A token holds a
// flash disk only when a test gives it one:
//
//   SimulatedToken token;
//   token.WithState([](TokenState& s) { GiveFlash(s, 0x800000); });
#pragma once
#include <cstdint>
#include <optional>
#include <string>

#include "testing/token-sim/token_state.h"

namespace Norvane::TokenSim {

// Persistent contents: total size in blocks (4 bytes big-endian), the shown
// partition (1 byte, 0 the default startup disk), device name n.
inline constexpr char kFlashBlocks[] = "flash.blocks";
inline constexpr char kFlashShown[] = "flash.shown";
std::string FlashDeviceName(uint8_t partition);  // "flash.name.<n>"

// Gives the token a flash disk of `blocks` storage blocks (as the status
// reports them), showing the default startup disk.
void GiveFlash(TokenState& state, uint32_t blocks);
// The size given, or nothing for a token without flash.
std::optional<uint32_t> FlashBlocks(const TokenState& state);
// 0 the default startup disk, else the partition shown.
uint8_t FlashShown(const TokenState& state);

}  // namespace Norvane::TokenSim
