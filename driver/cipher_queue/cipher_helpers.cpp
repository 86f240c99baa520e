/*
 * Divides a range of units into slices that the caller and the helper threads claim from one
 * atomic counter. Run publishes the job under mutex_, works beside the helpers and returns once no
 * participant is left.
 */
#include "driver/cipher_queue/cipher_helpers.h"

#include <algorithm>

namespace Norvane::driver {

NTSTATUS CipherHelpers::Start(int helpers) {
  stop_ = false;
  for (int i = 0; i < helpers; ++i) {
    std::unique_ptr<kio::SystemThread> thread;
    const NTSTATUS status = kio::SystemThread::Create([this] { Helper(); }, thread);
    if (!NT_SUCCESS(status)) {
      Stop();
      return status;
    }
    threads_.push_back(std::move(thread));
  }
  return STATUS_SUCCESS;
}

void CipherHelpers::Stop() {
  {
    std::lock_guard lock(mutex_);
    stop_ = true;
  }
  wake_.notify_all();
  for (auto& thread : threads_) thread->Wait();
  threads_.clear();
}

void CipherHelpers::TakeSlices() {
  for (;;) {
    uint64_t slice = next_.fetch_add(1);
    if (slice >= slices_) return;
    uint64_t first = slice * kSliceUnits;
    (*job_)(first, std::min(kSliceUnits, units_ - first));
  }
}

void CipherHelpers::Helper() {
  uint64_t seen = 0;
  std::unique_lock lock(mutex_);
  for (;;) {
    // The generation keeps a helper that has finished a job from joining it again while job_ is
    // still set.
    wake_.wait(lock, [&] { return stop_ || (job_ && generation_ != seen); });
    if (stop_) return;
    seen = generation_;
    ++participants_;
    lock.unlock();
    TakeSlices();
    lock.lock();
    if (--participants_ == 0) done_.notify_all();
  }
}

void CipherHelpers::Run(uint64_t units, const std::function<void(uint64_t, uint64_t)>& work) {
  // Rounded up: 130 units make 3 slices, the last holding 2 units.
  const uint64_t slices = (units + kSliceUnits - 1) / kSliceUnits;
  std::unique_lock run(runLock_, std::defer_lock);
  if (slices < 2 || threads_.empty() || !run.try_lock()) {
    if (units) work(0, units);
    return;
  }
  {
    std::lock_guard lock(mutex_);
    job_ = &work;
    units_ = units;
    slices_ = slices;
    next_ = 0;
    ++generation_;
    // The caller counts itself too, under the same lock that publishes the job.
    ++participants_;
  }
  wake_.notify_all();
  TakeSlices();
  std::unique_lock lock(mutex_);
  // Every slice is taken once the caller is out of TakeSlices; each is done
  // when the helper that took it leaves.
  if (--participants_ > 0) done_.wait(lock, [this] { return participants_ == 0; });
  // Cleared while mutex_ is still held, so a helper that wakes late finds no job and never touches
  // the caller's function.
  job_ = nullptr;
}

}  // namespace Norvane::driver
