// CNrDialogModule: wx started once for the whole process, and the door by
// which other threads reach the window thread.
//
// GTK allows windows only on the thread that started wx (the window
// thread). Code on another thread that must show something goes through
// RunOnWindowThread, which posts the call and blocks until it has run.
#pragma once
#include <functional>

class wxAppConsole;

namespace Norvane {

// The application factory: checks that the wx library was built with the
// options this program expects and makes a plain wxApp.
wxAppConsole* CreateWxApp();
// Hands CreateWxApp to wx as its factory unless the program has one.
void InstallWxAppFactory();

class CNrDialogModule {
 public:
  // Starts wx unless it runs already (a program with an application object
  // of its own), the application made by the installed factory. Needs a
  // display. The reference is kept until Stop; wx is
  // never started twice in one process. False when wx cannot start.
  static bool Start();
  static bool Started();
  // Ends what Start began; only at the end of the process.
  static void Stop();

  static bool IsWindowThread();
  // Runs `call` on the window thread: at once when already there, else
  // posted to it while this thread waits. False when wx does not run (the
  // call is then not made). The window thread must keep serving its event
  // loop meanwhile (see frame.h for the rule that keeps it so).
  static bool RunOnWindowThread(const std::function<void()>& call);
  // The one way the window thread waits for a worker: in 10 ms steps until
  // `done` holds, running the calls marshalled to it meanwhile, so that a
  // worker blocked in RunOnWindowThread can go on and end.
  static void WaitServing(const std::function<bool()>& done);
};

}  // namespace Norvane
