// The bug check: the system stops on an internal inconsistency that no
// request can cause. Here it is written to the log and standard error, and
// the process aborts.
#pragma once
#include <cstdint>

namespace Norvane::kio {

inline constexpr uint32_t SECURITY_SYSTEM = 0x29;
inline constexpr uint32_t BAD_POOL_CALLER = 0xC2;

[[noreturn]] void KeBugCheckEx(uint32_t code, uint64_t p1, uint64_t p2, uint64_t p3, uint64_t p4);

}  // namespace Norvane::kio
