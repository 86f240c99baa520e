// A few threads that share the cipher work of one large fragment with the
// queue thread that asks for it, so that a request's encryption is not bound
// to one core. Units are independent in every mode, so slices of them are
// done in any order and on any thread.
#pragma once
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/kio/system_thread.h"
#include "platform/ntstatus.h"

namespace Norvane::driver {

class CipherHelpers {
 public:
  // Units of one slice: below two slices a caller works alone.
  static constexpr uint64_t kSliceUnits = 64;

  CipherHelpers() = default;
  ~CipherHelpers() { Stop(); }
  CipherHelpers(const CipherHelpers&) = delete;
  CipherHelpers& operator=(const CipherHelpers&) = delete;

  // STATUS_INSUFFICIENT_RESOURCES, with none left running, when a thread
  // cannot be had.
  [[nodiscard]] NTSTATUS Start(int helpers);
  void Stop();
  // Calls work(first, count) over [0, units) in slices and returns when all
  // are done. While one caller's work is shared, another's runs on its own
  // thread.
  void Run(uint64_t units, const std::function<void(uint64_t first, uint64_t count)>& work);

 private:
  void Helper();
  void TakeSlices();

  std::mutex runLock_;
  std::mutex mutex_;
  std::condition_variable wake_, done_;
  // The shared job; stable while participants_ > 0.
  const std::function<void(uint64_t, uint64_t)>* job_ = nullptr;
  uint64_t units_ = 0, slices_ = 0;
  std::atomic<uint64_t> next_{0};
  uint64_t generation_ = 0;
  int participants_ = 0;
  bool stop_ = false;
  std::vector<std::unique_ptr<kio::SystemThread>> threads_;
};

}  // namespace Norvane::driver
