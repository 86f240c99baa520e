/*
 * Moves a background operation's progress into one wxProgressDialog and the user's cancel back
 * into the operation. Each run copies what it needs from the shared state under the lock, then
 * creates, updates or retires the dialog without it, and takes the lock again briefly to publish
 * the result. The dialog and the two times live in a static that has no lock of its own, so runs
 * must stay on the window thread.
 */
#include "explorer/progress_pump.h"

#include <wx/app.h>
#include <wx/progdlg.h>

#include <algorithm>
#include <string>

#include "core/token/codec/text.h"
#include "explorer/explorer_messages.h"
#include "explorer/progress_record.h"

namespace Norvane {
namespace {

// One hundredth above kProgressWhole, so a record that reports all its work done (1000000000)
// still leaves the bar short of the end.
constexpr int kDialogMaximum = 1010000000;
constexpr int32_t kOpenFileProgress = 10000000;

// Times are in the caller's 100 ns units. A firstSeen of 0 means that no operation is being timed.
struct PumpState {
  int64_t lastRun = 0;
  int64_t firstSeen = 0;
  wxProgressDialog* dialog = nullptr;
};

PumpState& Pump() {
  static PumpState state;
  return state;
}

}  // namespace

bool ProgressDialogShown() { return Pump().dialog != nullptr && Pump().dialog->IsShown(); }

int ProgressPump(int64_t now) {
  PumpState& pump = Pump();
  // With lastRun 1000000, a call at 1400000 is turned away, as 400000 is below 500000. A clock
  // that was set back does not block the pump: an earlier time always runs.
  if (now >= pump.lastRun && now - pump.lastRun < kPumpInterval) return -1;
  pump.lastRun = now;
  BackgroundOperationState& state = BackgroundOperations();

  // What the dialog shows is copied under the lock; the dialog itself runs
  // events, so it is fed with the lock left.
  bool running = false;
  bool makeDialog = false;
  std::u16string title;
  std::u16string message;
  int32_t progress = 0;
  std::u16string fileToOpen;
  bool stopAll = false;
  {
    BusyLockGuard hold(*state.lock);
    fsProgress* current = state.currentOperation;
    if (current == nullptr && pump.dialog == nullptr) {
      // The next operation's half second starts when it is first seen.
      pump.firstSeen = 0;
      return 0;
    }
    stopAll = state.stopAll != 0;
    running = current != nullptr;
    if (running) {
      if (stopAll) current->keepGoing = 0;
      if (pump.firstSeen == 0) pump.firstSeen = now;
      if (pump.dialog == nullptr) {
        if (now - pump.firstSeen >= kDialogDelay || now < pump.firstSeen) {
          // Restarting the wait here means that, if no dialog may be made now, the next try comes
          // a full delay later.
          pump.firstSeen = now;
          makeDialog = UpdateBusyCount(2, false) == 0 && !stopAll;
          title = current->title;
        }
      } else {
        if (current->progress > kOpenFileProgress && !current->fileToOpen.empty()) {
          // Taken out of the record, so that its Finish does not open the same file again.
          fileToOpen = std::move(current->fileToOpen);
          current->fileToOpen.clear();
        }
        progress = current->progress;
        message = current->statusText;
      }
    } else {
      pump.firstSeen = 0;
    }
  }

  if (running && makeDialog) {
    pump.dialog = new wxProgressDialog(wxString(WideToUtf8(title).c_str(), wxConvUTF8),
                                       "File operation is loading. Please wait ...", kDialogMaximum, nullptr,
                                       wxPD_CAN_ABORT | wxPD_APP_MODAL | wxPD_AUTO_HIDE | wxPD_SMOOTH |
                                           wxPD_REMAINING_TIME);
    (void)pump.dialog->Update(0, wxEmptyString);
    BusyLockGuard hold(*state.lock);
    // From here until it is cleared, new records are refused.
    state.progressWindow = pump.dialog;
  } else if (running && pump.dialog != nullptr) {
    // Held one below the maximum while work goes on, since reaching the maximum tells
    // wxProgressDialog that it is finished.
    const bool goOn = pump.dialog->Update(std::min(progress, kDialogMaximum - 1),
                                          wxString::FromUTF8(WideToUtf8(message)));
    BusyLockGuard hold(*state.lock);
    // The operation may have ended while Update ran events, so it is looked up again under the
    // lock.
    if (state.currentOperation != nullptr) state.currentOperation->keepGoing = goOn && !stopAll ? 1 : 0;
  } else if (!running && pump.dialog != nullptr) {
    if (pump.dialog->IsShown()) {
      (void)pump.dialog->Update(kDialogMaximum, wxEmptyString);
      // A cancelled dialog does not hide itself at its maximum.
      if (pump.dialog->IsShown()) pump.dialog->Hide();
    } else {
      // Reached one run after the dialog was hidden.
      pump.dialog->Destroy();
      pump.dialog = nullptr;
      BusyLockGuard hold(*state.lock);
      state.progressWindow = nullptr;
    }
  }
  if (!fileToOpen.empty())
    (void)OpenWithShell(WideToUtf8(fileToOpen), wxTheApp != nullptr ? wxTheApp->GetTopWindow() : nullptr);
  return 1;
}

}  // namespace Norvane
