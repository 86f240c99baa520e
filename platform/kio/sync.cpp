/*
 * Builds events and semaphores from a mutex, a condition variable and a state that WaitOn tests
 * under the lock, so spurious wake-ups do no harm.
 */
#include "platform/kio/sync.h"

#include "platform/kio/bug_check.h"

namespace Norvane::kio {
namespace {

template <typename Ready>
NTSTATUS WaitOn(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
                const Timeout& timeout, Ready ready) {
  if (!timeout) {
    cv.wait(lock, ready);
    return STATUS_SUCCESS;
  }
  return cv.wait_for(lock, *timeout, ready) ? STATUS_SUCCESS : STATUS_TIMEOUT;
}

}  // namespace

void KEvent::Set() {
  std::lock_guard lock(m_);
  signalled_ = true;
  if (type_ == EventType::Notification)
    cv_.notify_all();
  else
    cv_.notify_one();
}

void KEvent::Clear() {
  std::lock_guard lock(m_);
  signalled_ = false;
}

bool KEvent::IsSet() const {
  std::lock_guard lock(m_);
  return signalled_;
}

NTSTATUS KEvent::Wait(Timeout timeout) {
  std::unique_lock lock(m_);
  NTSTATUS status = WaitOn(cv_, lock, timeout, [this] { return signalled_; });
  // Cleared under the same lock, so one Set lets one waiter through; a time-out leaves the event
  // alone.
  if (status == STATUS_SUCCESS && type_ == EventType::Synchronization) signalled_ = false;
  return status;
}

void KSemaphore::Release(int32_t n) {
  std::lock_guard lock(m_);
  // Subtracting from the limit avoids overflow: with limit 5, count 4 and n 2, 4 > 3 is past the
  // limit.
  if (n <= 0 || count_ > limit_ - n) KeBugCheckEx(0x3D /* SEMAPHORE_LIMIT_EXCEEDED */, 0, 0, 0, 0);
  count_ += n;
  cv_.notify_all();
}

NTSTATUS KSemaphore::Wait(Timeout timeout) {
  std::unique_lock lock(m_);
  NTSTATUS status = WaitOn(cv_, lock, timeout, [this] { return count_ > 0; });
  if (status == STATUS_SUCCESS) --count_;
  return status;
}

}  // namespace Norvane::kio
