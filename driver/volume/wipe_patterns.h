// Pass patterns of the multi-pass wipe methods used before the boot drive is
// encrypted in place.
#pragma once
#include <cstddef>
#include <cstdint>

namespace Norvane {

inline constexpr uint32_t kWipeNone = 0;
inline constexpr uint32_t kWipeDod3Pass = 300;    // US DoD 5220.22-M, three passes
inline constexpr uint32_t kWipeDod7Pass = 700;    // US DoD 5220.22-M, seven passes
inline constexpr uint32_t kWipeGutmann = 3500;    // 35 passes

// 3, 7 or 35; 0 for kWipeNone and any unknown id.
int WipePatternPasses(uint32_t algorithm);

// Fills buffer with pass `pass` (counted from 1) and returns true, or leaves
// it alone and returns false when the pass calls for random data (also for a
// pass outside the method's range). seed holds r0, r1, r2.
bool FillWipePass(uint32_t algorithm, const uint8_t seed[3], int pass, uint8_t* buffer,
                  size_t length);

}  // namespace Norvane
