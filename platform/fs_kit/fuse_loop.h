// A FUSE session's loop on a thread of its own, with a stop that needs
// nothing of the machine. Once the session is exited and unmounted, the
// loop's workers still sit in read(/dev/fuse) while the mount is lazily
// detached and in use (a file open, a working folder inside); the loop
// thread then waits on its own and ends only when woken. Stop wakes it
// (a signal kept for this, handled by nothing) until it has cancelled its
// workers, which closes the last device handle and so aborts the
// connection: the open files then answer ENOTCONN.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>

namespace Norvane {

class FuseLoop {
 public:
  FuseLoop() = default;
  ~FuseLoop();  // a loop that never stopped is left running, detached
  FuseLoop(const FuseLoop&) = delete;
  FuseLoop& operator=(const FuseLoop&) = delete;

  // Runs loop (fuse_session_loop_mt or fuse_loop_mt) on a new thread.
  void Start(std::function<void()> loop);
  // After fuse_session_exit and the unmount: true when the loop ended
  // within waitMs (or never ran). Otherwise its thread is let go (a handler
  // that never returns holds it), and the session and handlers must stay.
  [[nodiscard]] bool Stop(uint32_t waitMs);
  bool Running() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace Norvane
