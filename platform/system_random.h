// The system random source (getrandom).
#pragma once
#include <cstddef>
#include <cstdint>

namespace Norvane {

// Fills out with len bytes from the kernel's generator. Returns 0, or the
// errno of the failure (the buffer is then zeroed).
[[nodiscard]] int SystemRandom(void* out, size_t len) noexcept;

}  // namespace Norvane
