// The pattern by which a dialog runs blocking work (token, server, portal):
// the routine runs on a worker thread and only reads and writes the
// dialog's plain fields; the window thread polls it every 100 ms (timer
// 100) and reads the results once the thread has ended. At most one routine
// runs at a time.
#pragma once
#include <wx/timer.h>

#include <atomic>
#include <functional>
#include <thread>

namespace Norvane {

class DialogWorker {
 public:
  inline static constexpr int kTimerId = 100;
  inline static constexpr int kPeriodMs = 100;

  // onTick runs on every tick (a progress step, say); onDone once on the
  // window thread after the routine has ended. Both on the window thread.
  DialogWorker(std::function<void()> onTick, std::function<void()> onDone);
  // Waits for a routine that still runs, serving calls marshalled to the
  // window thread meanwhile so that a routine waiting for a box can end.
  ~DialogWorker();
  DialogWorker(const DialogWorker&) = delete;
  DialogWorker& operator=(const DialogWorker&) = delete;

  // Starts `routine` on a new thread and the timer (when not running).
  // False when a routine runs already.
  bool Start(std::function<void()> routine);
  bool Running() const { return thread_.joinable(); }

  // Around a sub-dialog or message box: no ticks meanwhile.
  void PauseTimer();
  void ResumeTimer();

  // One tick: what the timer calls. Tests call it directly.
  void Tick();

 private:
  class Timer : public wxTimer {
   public:
    explicit Timer(DialogWorker& worker) : worker_(worker) {}
    void Notify() override { worker_.Tick(); }

   private:
    DialogWorker& worker_;
  };

  std::function<void()> onTick_, onDone_;
  std::thread thread_;
  std::atomic<bool> finished_{false};
  Timer timer_{*this};
};

}  // namespace Norvane
