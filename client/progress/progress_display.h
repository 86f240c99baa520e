// The client's progress display: the small "Please Wait..." window that
// long operations on the window thread state their caption and text for.
// It appears only when the operation still runs after the grace period
// (about half a second), and message boxes take it away meanwhile.
//
// States: not wanted (both texts empty), wanted (texts set, nothing
// started), pending (started, within its grace period) and shown.
// StartProgress: wanted -> pending; HideProgress: pending or shown ->
// wanted; StopProgress: any -> not wanted. Each start makes a fresh
// display; one that was taken away is never used again.
#pragma once
#include <memory>
#include <mutex>
#include <string>

#include "client/progress/status_launcher.h"
#include "ui/frame/message_box.h"

class wxWindow;

namespace Norvane {

class ProgressDisplay {
 public:
  explicit ProgressDisplay(std::unique_ptr<StatusLauncher> launcher);
  ~ProgressDisplay();
  ProgressDisplay(const ProgressDisplay&) = delete;
  ProgressDisplay& operator=(const ProgressDisplay&) = delete;

  // Makes the texts current; shows them at once unless `deferred` (the
  // caller then calls StartProgress itself, as an unlock does once the PIN
  // prompt is over).
  void SetProgressText(const std::string& text, const std::string& caption, bool deferred);
  // Starts the display, or hands the texts to the one running. False (and
  // nothing shown) when either text is empty or no display can be started.
  bool StartProgress();
  // Takes a running display away and answers true; without one answers
  // whether a display is wanted. A true answer asks for StartProgress later.
  bool HideProgress();
  // Empties both texts and takes a running display away.
  void StopProgress();

  std::string Text() const;
  std::string Caption() const;
  bool Running() const;

 private:
  mutable std::mutex mutex_;
  std::unique_ptr<StatusLauncher> launcher_;
  std::string text_;
  std::string caption_;
  std::unique_ptr<StatusDisplay> running_;
};

// The process's display (the helper beside the program). Made on first use;
// start-up makes it before its first step.
ProgressDisplay& TheProgressDisplay();

void SetProgressText(const std::string& text, const std::string& caption, bool deferred);
bool StartProgress();
bool HideProgress();
void StopProgress();

// A message box shown with the display out of the way: hidden before the
// box, started again afterwards when it was running or wanted.
BoxAnswer MessageBoxWithProgress(wxWindow* owner, const wxString& text, const wxString& caption,
                                 BoxButtons buttons, BoxIcon icon,
                                 ProgressDisplay& display = TheProgressDisplay());

// Ties the display to one scope: set on entry, stopped on every way out.
class ProgressGuard {
 public:
  ProgressGuard(const std::string& text, const std::string& caption, bool deferred,
                ProgressDisplay& display = TheProgressDisplay());
  ~ProgressGuard();
  ProgressGuard(const ProgressGuard&) = delete;
  ProgressGuard& operator=(const ProgressGuard&) = delete;

 private:
  ProgressDisplay& display_;
};

}  // namespace Norvane
