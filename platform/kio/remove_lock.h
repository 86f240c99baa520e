// The remove lock of a device: every request in flight holds it, and the
// device's removal waits until none does.
#pragma once
#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "platform/ntstatus.h"

namespace Norvane::kio {

class RemoveLock {
 public:
  // STATUS_DELETE_PENDING once the removal has begun.
  [[nodiscard]] NTSTATUS Acquire() {
    std::lock_guard lock(m_);
    if (removing_) return STATUS_DELETE_PENDING;
    ++count_;
    return STATUS_SUCCESS;
  }
  void Release() {
    std::lock_guard lock(m_);
    if (--count_ == 0) cv_.notify_all();
  }
  // Releases the caller's own hold, refuses new ones and waits for the rest.
  void ReleaseAndWait() {
    std::unique_lock lock(m_);
    removing_ = true;
    --count_;
    cv_.wait(lock, [this] { return count_ <= 0; });
  }
  int32_t Holders() {
    std::lock_guard lock(m_);
    return count_;
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  int32_t count_ = 0;
  bool removing_ = false;
};

}  // namespace Norvane::kio
