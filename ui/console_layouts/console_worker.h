// The worker thread of the two remote-management dialogs (policy request,
// remote manager): the frame's worker pattern with a stop flag the routine
// reads and a pause gate at which it waits while the dialog has paused it.
//
// The dialog's destructor calls StopAndWait before it releases anything the
// routine reads; a routine waiting for a message box ends too, since the
// wait serves the calls marshalled to the window thread.
#pragma once
#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>

#include "ui/frame/worker.h"

namespace Norvane {

class ConsoleWorker {
 public:
  ConsoleWorker();
  ~ConsoleWorker();
  ConsoleWorker(const ConsoleWorker&) = delete;
  ConsoleWorker& operator=(const ConsoleWorker&) = delete;

  // Starts `routine` on its thread; false when one runs or after a stop.
  bool Start(std::function<void()> routine);

  // Window thread: the routine waits at its next WaitWhilePaused until
  // Resume. Paused() tells whether it waits there now.
  void Pause();
  void Resume();
  bool Paused() const;
  // Window thread: the routine was started and its thread not yet joined
  // (the frame's worker joins it within a tick of its end).
  bool Running() const { return runner_ && runner_->Running(); }

  // Window thread: asks the routine to end (Cancel sets the same flag).
  void RequestStop() { stop_.store(true); }
  // Sets the flag, opens the gate and waits for the routine to end,
  // serving calls marshalled to the window thread. Idempotent.
  void StopAndWait();

  // Worker side.
  bool StopRequested() const { return stop_.load(); }
  // Returns when the gate is open or a stop was asked.
  void WaitWhilePaused();

 private:
  std::atomic<bool> stop_{false};
  mutable std::mutex mutex_;
  std::condition_variable gateOpened_;
  bool closed_ = false;   // guarded by mutex_
  bool waiting_ = false;  // the routine waits at the gate; guarded by mutex_
  std::optional<DialogWorker> runner_;
};

}  // namespace Norvane
