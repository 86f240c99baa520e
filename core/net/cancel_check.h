// A caller's way to end a long network wait, and to hear how far a block
// transfer has come. The record belongs to the caller; operations only read
// it.
#pragma once
#include <cstdint>

namespace Norvane {

struct CancelCheck {
  uintptr_t userData = 0;
  uintptr_t reserved = 0;
  // Returns false to stop waiting.
  bool (*callback)(uintptr_t userData) = nullptr;
  // Bytes done of the total, called by the vault block transfers with the
  // session lock held (it must not use the connection). The transfers stop
  // on the callback above only; this answer is not read.
  bool (*progress)(uintptr_t userData, double done, double total) = nullptr;
};

// Whether a wait should stop now: never for a null check or a null callback.
inline bool CancelRequested(const CancelCheck* check) {
  return check != nullptr && check->callback != nullptr && !check->callback(check->userData);
}

inline bool HasCancelCallback(const CancelCheck* check) {
  return check != nullptr && check->callback != nullptr;
}

inline void ReportProgress(const CancelCheck* check, double done, double total) {
  if (check != nullptr && check->progress != nullptr) (void)check->progress(check->userData, done, total);
}

}  // namespace Norvane
