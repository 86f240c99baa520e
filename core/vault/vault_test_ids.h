// The vault accounts both vault test programs open on the simulator: one,
// one related to it (same owner) and one unrelated; with the item codes
// that name them in links.
#pragma once

#include <cstdint>

namespace Norvane::test {

inline constexpr uint64_t kVault = (1ull << 40) | 0x8200000011;
inline constexpr uint64_t kRelated = (1ull << 40) | 0x8200000012;
inline constexpr uint64_t kStranger = (1ull << 40) | 0x8200000013;
inline constexpr char kVaultCode[] = "18200000011";
inline constexpr char kRelatedCode[] = "18200000012";
inline constexpr char kStrangerCode[] = "18200000013";

}  // namespace Norvane::test
