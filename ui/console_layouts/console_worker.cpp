/*
 * Runs one routine on a DialogWorker and lets the window thread hold it at a gate or end it. The
 * stop flag is never cleared, so a stopped worker cannot start again.
 */
#include "ui/console_layouts/console_worker.h"

namespace Norvane {

ConsoleWorker::ConsoleWorker() { runner_.emplace(nullptr, nullptr); }

ConsoleWorker::~ConsoleWorker() { StopAndWait(); }

bool ConsoleWorker::Start(std::function<void()> routine) {
  if (!runner_ || StopRequested()) return false;
  return runner_->Start(std::move(routine));
}

void ConsoleWorker::Pause() {
  std::lock_guard lock(mutex_);
  closed_ = true;
}

void ConsoleWorker::Resume() {
  {
    std::lock_guard lock(mutex_);
    closed_ = false;
  }
  gateOpened_.notify_all();
}

bool ConsoleWorker::Paused() const {
  std::lock_guard lock(mutex_);
  return waiting_;
}

void ConsoleWorker::StopAndWait() {
  // The stop is set before the gate opens, so a routine woken by Resume already sees it.
  RequestStop();
  Resume();
  // The frame's worker waits serving the window thread's pending calls.
  runner_.reset();
}

void ConsoleWorker::WaitWhilePaused() {
  std::unique_lock lock(mutex_);
  waiting_ = true;
  gateOpened_.wait(lock, [this] { return !closed_ || stop_.load(); });
  waiting_ = false;
}

}  // namespace Norvane
