// A caller's way to end a long network wait. The record belongs to the
// caller; operations only read it.
#pragma once
#include <cstdint>

namespace Norvane {

struct CancelCheck {
  uintptr_t userData = 0;
  uintptr_t reserved = 0;
  // Returns false to stop waiting.
  bool (*callback)(uintptr_t userData) = nullptr;
};

// Whether a wait should stop now: never for a null check or a null callback.
inline bool CancelRequested(const CancelCheck* check) {
  return check != nullptr && check->callback != nullptr && !check->callback(check->userData);
}

inline bool HasCancelCallback(const CancelCheck* check) {
  return check != nullptr && check->callback != nullptr;
}

}  // namespace Norvane
