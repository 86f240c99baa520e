#include "ui/frame/dialog_module.h"

#include <wx/app.h>
#include <wx/init.h>
#include <wx/log.h>
#include <wx/thread.h>
#include <wx/utils.h>

#include <atomic>
#include <future>
#include <mutex>

namespace Norvane {
namespace {

std::mutex startMutex;
// Written under startMutex. Stop and a later Start read it without the
// lock: wx holds its GUI mutex from start to clean-up, and taking startMutex
// under it would invert the order the first Start takes them in.
std::atomic<bool> startedHere{false};

}  // namespace

wxAppConsole* CreateWxApp() {
  if (!wxAppConsole::CheckBuildOptions(WX_BUILD_OPTIONS_SIGNATURE, "your program")) return nullptr;
  return new wxApp;
}

void InstallWxAppFactory() {
  if (wxApp::GetInitializerFunction() == nullptr) wxApp::SetInitializerFunction(&CreateWxApp);
}

bool CNrDialogModule::Start() {
  // Once wx runs, its GUI mutex is held: a later start must not take
  // startMutex under it.
  if (startedHere.load(std::memory_order_acquire)) return wxTheApp != nullptr;  // stopped: never again
  std::lock_guard lock(startMutex);
  if (wxTheApp) return true;
  if (startedHere) return false;
  static char name[] = "norvane";
  static char* argv[] = {name, nullptr};
  static int argc = 1;
  InstallWxAppFactory();
  // Until wx runs, its complaints go to stderr: a log window made for them
  // after a failed start (no display) would take the process down.
  delete wxLog::SetActiveTarget(new wxLogStderr);
  if (!wxEntryStart(argc, argv)) {
    wxEntryCleanup();
    return false;
  }
  delete wxLog::SetActiveTarget(nullptr);  // wx's own log windows from here on
  startedHere.store(true, std::memory_order_release);
  return true;
}

bool CNrDialogModule::Started() { return wxTheApp != nullptr; }

void CNrDialogModule::Stop() {
  if (startedHere && wxTheApp) wxEntryCleanup();
}

bool CNrDialogModule::IsWindowThread() { return wxThread::IsMain(); }

bool CNrDialogModule::RunOnWindowThread(const std::function<void()>& call) {
  if (!wxTheApp) return false;
  if (wxThread::IsMain()) {
    call();
    return true;
  }
  std::promise<void> done;
  std::future<void> ended = done.get_future();
  wxTheApp->CallAfter([&call, &done] {
    call();
    done.set_value();
  });
  ended.wait();
  return true;
}

void CNrDialogModule::WaitServing(const std::function<bool()>& done) {
  while (!done()) {
    if (wxTheApp && wxThread::IsMain()) wxTheApp->ProcessPendingEvents();
    wxMilliSleep(10);
  }
}

}  // namespace Norvane
