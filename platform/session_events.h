// The session's events, taken from D-Bus on the default GLib main context
// (wx's loop on GTK), and the session's lock:
//   logind's PrepareForSleep, with a delay inhibitor held so that the drives
//     lock before the machine sleeps (released by SleepReady, taken again
//     on resume);
//   this session's Lock and Unlock signals and its Active property (the
//     console connection);
//   the screen saver's ActiveChanged (org.freedesktop.ScreenSaver or
//     org.gnome.ScreenSaver);
//   SIGTERM and SIGHUP as the end of the session.
// Signals are taken only from the owners of those names. Without a bus
// the events simply do not come.
#pragma once
#include <functional>
#include <memory>

namespace Norvane {

struct SessionEventHandlers {
  std::function<void(bool suspending)> prepareForSleep;
  std::function<void(bool locked)> sessionLock;
  std::function<void(bool active)> sessionActive;
  std::function<void(bool active)> screenSaver;
  std::function<void()> endSession;
};

class SessionEvents {
 public:
  explicit SessionEvents(SessionEventHandlers handlers);
  ~SessionEvents();
  SessionEvents(const SessionEvents&) = delete;
  SessionEvents& operator=(const SessionEvents&) = delete;

  // logind's Lock of this session; false when it could not be asked.
  bool LockSession();
  // The work before sleep is done: the delay inhibitor goes.
  void SleepReady();

  struct State;

 private:
  std::unique_ptr<State> state_;
};

}  // namespace Norvane
