// Kernel dispatcher objects on the standard library: events, semaphores,
// mutexes and spin locks, with waits that take a relative time-out.
#pragma once
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>

#include "platform/ntstatus.h"

namespace Norvane::kio {

// No value waits without limit.
using Timeout = std::optional<std::chrono::nanoseconds>;

// Notification events stay signalled until cleared; synchronization events
// release one waiter and clear themselves.
enum class EventType { Notification, Synchronization };

class KEvent {
 public:
  explicit KEvent(EventType type = EventType::Notification, bool signalled = false)
      : type_(type), signalled_(signalled) {}
  void Set();
  void Clear();
  bool IsSet() const;
  // STATUS_SUCCESS or STATUS_TIMEOUT.
  NTSTATUS Wait(Timeout timeout = std::nullopt);

 private:
  const EventType type_;
  mutable std::mutex m_;
  std::condition_variable cv_;
  bool signalled_;
};

class KSemaphore {
 public:
  KSemaphore(int32_t count, int32_t limit) : count_(count), limit_(limit) {}
  // Raises the count by n; past the limit is an internal inconsistency.
  void Release(int32_t n = 1);
  NTSTATUS Wait(Timeout timeout = std::nullopt);

 private:
  std::mutex m_;
  std::condition_variable cv_;
  int32_t count_;
  const int32_t limit_;
};

// A kernel mutex: its owner may acquire it again.
class KMutex {
 public:
  void Acquire() { m_.lock(); }
  void Release() { m_.unlock(); }

 private:
  std::recursive_mutex m_;
};

class KMutexGuard {
 public:
  explicit KMutexGuard(KMutex& m) : m_(m) { m_.Acquire(); }
  ~KMutexGuard() { m_.Release(); }
  KMutexGuard(const KMutexGuard&) = delete;
  KMutexGuard& operator=(const KMutexGuard&) = delete;

 private:
  KMutex& m_;
};

// Short critical sections (request lists).
using SpinLock = std::mutex;
using SpinLockGuard = std::lock_guard<std::mutex>;

}  // namespace Norvane::kio
