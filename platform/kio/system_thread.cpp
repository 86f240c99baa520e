/*
 * Runs a routine on a thread that its SystemThread object joins on destruction at the latest, and
 * marks that thread for IsSystemThread.
 */
#include "platform/kio/system_thread.h"

#include <atomic>
#include <system_error>

namespace Norvane::kio {
namespace {
thread_local bool t_system = false;
std::atomic<int> g_failAt{0};
}  // namespace

NTSTATUS SystemThread::Create(std::function<void()> routine, std::unique_ptr<SystemThread>& out) {
  out.reset();
  int n = g_failAt.load();
  // A successful exchange leaves the old count in n: set to 2, the first call reads 2 and goes on,
  // the second reads 1 and fails.
  while (n > 0 && !g_failAt.compare_exchange_weak(n, n - 1)) {
  }
  if (n == 1) return STATUS_INSUFFICIENT_RESOURCES;
  auto thread = std::unique_ptr<SystemThread>(new SystemThread);
  try {
    thread->thread_ = std::thread([routine = std::move(routine)] {
      t_system = true;
      routine();
    });
  } catch (const std::system_error&) {
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  out = std::move(thread);
  return STATUS_SUCCESS;
}

SystemThread::~SystemThread() { Wait(); }

void SystemThread::Wait() {
  if (thread_.joinable()) thread_.join();
}

bool IsSystemThread() { return t_system; }

void FailThreadCreationAt(int n) { g_failAt = n; }

}  // namespace Norvane::kio
