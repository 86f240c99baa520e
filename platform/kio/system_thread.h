// System threads: threads of the daemon that serve the driver. A thread ends
// when its routine returns; Wait joins it.
#pragma once
#include <functional>
#include <memory>
#include <thread>

#include "platform/ntstatus.h"

namespace Norvane::kio {

class SystemThread {
 public:
  // STATUS_INSUFFICIENT_RESOURCES when no thread can be had.
  [[nodiscard]] static NTSTATUS Create(std::function<void()> routine,
                                       std::unique_ptr<SystemThread>& out);
  ~SystemThread();  // waits for the thread
  void Wait();

 private:
  std::thread thread_;
};

// Whether the calling thread is a system thread.
bool IsSystemThread();

// Fault injection for tests: the n-th thread creation from now fails.
void FailThreadCreationAt(int n);

}  // namespace Norvane::kio
