/*
 * Runs one routine at a time on its own thread; the thread ends by raising finished_, and the next
 * tick joins it, stops the timer and calls onDone_.
 */
#include "ui/frame/worker.h"

#include <wx/app.h>
#include <wx/utils.h>

#include "ui/frame/dialog_module.h"

namespace Norvane {

DialogWorker::DialogWorker(std::function<void()> onTick, std::function<void()> onDone)
    : onTick_(std::move(onTick)), onDone_(std::move(onDone)) {}

DialogWorker::~DialogWorker() {
  timer_.Stop();
  if (!thread_.joinable()) return;
  CNrDialogModule::WaitServing([this] { return finished_.load(); });
  thread_.join();
}

bool DialogWorker::Start(std::function<void()> routine) {
  if (thread_.joinable()) return false;
  // Cleared before the thread exists: a true left from the previous run would make Tick join a
  // routine still at work and block the window.
  finished_.store(false);
  thread_ = std::thread([this, routine = std::move(routine)] {
    routine();
    finished_.store(true);
  });
  if (!timer_.IsRunning()) timer_.Start(kPeriodMs);
  return true;
}

void DialogWorker::PauseTimer() { timer_.Stop(); }

void DialogWorker::ResumeTimer() {
  if (!timer_.IsRunning()) timer_.Start(kPeriodMs);
}

void DialogWorker::Tick() {
  if (onTick_) onTick_();
  if (!thread_.joinable() || !finished_.load()) return;
  // Joined and stopped before onDone_, so that the callback may call Start again and keep its
  // timer.
  thread_.join();
  timer_.Stop();
  if (onDone_) onDone_();
}

}  // namespace Norvane
