// BusyLock: a re-entrant lock with a busy flag, held for the whole of one
// operation on a shared object (token session, server session, caches).
#pragma once
#include <atomic>
#include <mutex>

namespace Norvane {

class BusyLock {
 public:
  void Enter() {
    mutex_.lock();
    ++depth_;
    busy_.store(true, std::memory_order_release);
  }
  // Enter without waiting: false (and nothing held) when another thread
  // holds the lock.
  bool TryEnter() {
    if (!mutex_.try_lock()) return false;
    ++depth_;
    busy_.store(true, std::memory_order_release);
    return true;
  }
  void Leave() {
    if (--depth_ == 0) busy_.store(false, std::memory_order_release);
    mutex_.unlock();
  }
  // Whether some thread holds the lock now (a hint for pollers).
  bool IsBusy() const { return busy_.load(std::memory_order_acquire); }

 private:
  std::recursive_mutex mutex_;
  int depth_ = 0;  // guarded by mutex_
  std::atomic<bool> busy_{false};
};

class BusyLockGuard {
 public:
  explicit BusyLockGuard(BusyLock& lock) : lock_(&lock) { lock_->Enter(); }
  ~BusyLockGuard() { Release(); }
  BusyLockGuard(const BusyLockGuard&) = delete;
  BusyLockGuard& operator=(const BusyLockGuard&) = delete;

  // Releases once; later calls do nothing.
  void Release() {
    if (lock_ != nullptr) {
      lock_->Leave();
      lock_ = nullptr;
    }
  }

 private:
  BusyLock* lock_;
};

}  // namespace Norvane
