/*
 * Keeps the caption and text that are currently wanted and at most one running display, all under
 * one mutex. Setting the texts stores them; starting hands them to the running display or launches
 * a new one. Hiding drops the display but keeps the texts, so a later start can bring it back,
 * while stopping drops both. The free functions, the message box wrapper and the guard are thin
 * layers over these steps.
 */
#include "client/progress/progress_display.h"

namespace Norvane {

ProgressDisplay::ProgressDisplay(std::unique_ptr<StatusLauncher> launcher) : launcher_(std::move(launcher)) {}

ProgressDisplay::~ProgressDisplay() = default;

void ProgressDisplay::SetProgressText(const std::string& text, const std::string& caption, bool deferred) {
  {
    // The lock ends with this block because StartProgress takes the same mutex, which is not
    // recursive; holding it across that call would deadlock.
    std::lock_guard lock(mutex_);
    text_ = text;
    caption_ = caption;
  }
  if (!deferred) (void)StartProgress();
}

bool ProgressDisplay::StartProgress() {
  std::lock_guard lock(mutex_);
  if (text_.empty() || caption_.empty()) return false;
  if (running_) {
    if (running_->Update(caption_, text_)) return true;
    // Resetting first destroys the old display before the new one is launched.
    running_.reset();  // the helper is gone: a fresh one takes over
  }
  // A failed launch leaves the texts in place, so the display stays wanted and a later start tries
  // again.
  if (launcher_) running_ = launcher_->Launch(caption_, text_);
  return running_ != nullptr;
}

bool ProgressDisplay::HideProgress() {
  std::lock_guard lock(mutex_);
  if (running_) {
    running_.reset();
    return true;
  }
  return !text_.empty() && !caption_.empty();
}

void ProgressDisplay::StopProgress() {
  // Declared outside the locked block, so the display is destroyed after the mutex is released.
  std::unique_ptr<StatusDisplay> going;
  {
    std::lock_guard lock(mutex_);
    caption_.clear();
    text_.clear();
    going = std::move(running_);
  }
}

std::string ProgressDisplay::Text() const {
  std::lock_guard lock(mutex_);
  return text_;
}

std::string ProgressDisplay::Caption() const {
  std::lock_guard lock(mutex_);
  return caption_;
}

bool ProgressDisplay::Running() const {
  std::lock_guard lock(mutex_);
  return running_ != nullptr;
}

ProgressDisplay& TheProgressDisplay() {
  static ProgressDisplay display(std::make_unique<HelperStatusLauncher>(StatusHelperBesideProgram()));
  return display;
}

void SetProgressText(const std::string& text, const std::string& caption, bool deferred) {
  TheProgressDisplay().SetProgressText(text, caption, deferred);
}
bool StartProgress() { return TheProgressDisplay().StartProgress(); }
bool HideProgress() { return TheProgressDisplay().HideProgress(); }
void StopProgress() { TheProgressDisplay().StopProgress(); }

BoxAnswer MessageBoxWithProgress(wxWindow* owner, const wxString& text, const wxString& caption,
                                 BoxButtons buttons, BoxIcon icon, ProgressDisplay& display) {
  const bool hidden = display.HideProgress();
  BoxAnswer answer = ShowMessageBox(owner, text, caption, buttons, icon);
  // A deferred display that had not started yet is started here too, since HideProgress answers
  // true for it.
  if (hidden) (void)display.StartProgress();
  return answer;
}

ProgressGuard::ProgressGuard(const std::string& text, const std::string& caption, bool deferred,
                             ProgressDisplay& display)
    : display_(display) {
  display_.SetProgressText(text, caption, deferred);
}

// Clears the texts whoever set them, so an inner guard on the same display leaves nothing for an
// outer one.
ProgressGuard::~ProgressGuard() { display_.StopProgress(); }

}  // namespace Norvane
