/*
 * Stands between wx and each modal dialog while a script lives. Enter takes the front expectation
 * from a queue and either returns an answer, which keeps the dialog from showing, or returns
 * wxID_NONE, lets it show and queues the step for its modal loop. A shown dialog gets a watchdog
 * timer that Exit detaches or Notify uses to end the loop. PumpUntil and Press are static helpers
 * that need no script.
 */
#include "testing/dialog-script/dialog_script.h"

#include <gtest/gtest.h>
#include <wx/app.h>
#include <wx/button.h>
#include <wx/msgdlg.h>
#include <wx/utils.h>

#include <memory>

#include "ui/frame/file_picker.h"
#include "ui/frame/folder_picker.h"

namespace Norvane::testing {

DialogScript::DialogScript(std::chrono::milliseconds watchdog) : watchdogTime_(watchdog) {
  Register();
}

DialogScript::~DialogScript() {
  // The hook goes first, so no dialog can enter a script that is being taken down.
  Unregister();
  for (const auto& e : expected_) {
    ADD_FAILURE() << "dialog script: an expected "
                  << (e.kind == Kind::Box      ? "message box"
                      : e.kind == Kind::Folder ? "folder picker"
                      : e.kind == Kind::File   ? "file picker"
                                               : "dialog")
                  << " was never shown";
  }
  for (Watchdog* w : watchdogs_) delete w;
}

DialogScript& DialogScript::AnswerBox(int answer) {
  expected_.push_back({Kind::Box, answer, {}, {}});
  return *this;
}

DialogScript& DialogScript::AnswerFolder(std::string path) {
  expected_.push_back({Kind::Folder, wxID_NONE, {}, std::move(path)});
  return *this;
}

DialogScript& DialogScript::AnswerFile(std::string path) {
  expected_.push_back({Kind::File, wxID_NONE, {}, std::move(path)});
  return *this;
}

DialogScript& DialogScript::Step(std::function<void(wxDialog&)> step) {
  expected_.push_back({Kind::Dialog, wxID_NONE, std::move(step), {}});
  return *this;
}

int DialogScript::Enter(wxDialog* dialog) {
  auto* box = dynamic_cast<wxMessageDialogBase*>(dialog);
  auto* picker = dynamic_cast<FolderPicker*>(dialog);
  auto* filePicker = dynamic_cast<FilePicker*>(dialog);
  Kind kind = box ? Kind::Box : picker ? Kind::Folder : filePicker ? Kind::File : Kind::Dialog;
  if (picker) pickers_.push_back(picker->GetMessage().utf8_string());
  if (filePicker) filePickers_.push_back(filePicker->GetMessage().utf8_string());
  if (box) {
    long style = box->GetMessageDialogStyle();
    // The style is masked to its icon bits, so a test can compare the icon with a single wxICON_
    // constant whatever buttons the box had.
    boxes_.push_back({dialog->GetTitle().utf8_string(), box->GetMessage().utf8_string(),
                      style & wxICON_MASK});
  }
  // Only the front counts. On a mismatch it stays queued, so it can still meet a later window or
  // be reported by the destructor.
  if (expected_.empty() || expected_.front().kind != kind) {
    ADD_FAILURE() << "dialog script: unexpected "
                  << (box ? "message box: " + boxes_.back().text
                          : std::string("window \"") + dialog->GetTitle().utf8_string() + "\"");
    // An unexpected window gets its least committal answer: No where the box offers Yes and No, OK
    // for other boxes, Cancel for pickers and dialogs.
    return box ? (box->GetMessageDialogStyle() & wxYES_NO ? wxID_NO : wxID_OK) : wxID_CANCEL;
  }
  Expectation e = std::move(expected_.front());
  expected_.pop_front();
  if (kind == Kind::Box) return e.answer;
  if (kind == Kind::Folder) {
    if (e.folder.empty()) return wxID_CANCEL;
    picker->Choose(wxString::FromUTF8(e.folder));
    return wxID_OK;
  }
  if (kind == Kind::File) {
    if (e.folder.empty()) return wxID_CANCEL;
    filePicker->Choose(wxString::FromUTF8(e.folder));
    return wxID_OK;
  }
  auto* watchdog = new Watchdog;
  watchdog->dialog = dialog;
  watchdog->StartOnce(static_cast<int>(watchdogTime_.count()));
  watchdogs_.push_back(watchdog);
  // Enter runs before the modal loop does, so the step is deferred until that loop serves pending
  // events. A dialog that is no longer modal by then gets no step.
  wxTheApp->CallAfter([dialog, step = std::move(e.step)] {
    if (dialog->IsModal()) step(*dialog);
  });
  return wxID_NONE;
}

void DialogScript::Exit(wxDialog* dialog) {
  // The timer is only stopped and detached here; the destructor deletes it.
  for (Watchdog* w : watchdogs_) {
    if (w->dialog == dialog) {
      w->Stop();
      w->dialog = nullptr;
    }
  }
}

void DialogScript::Watchdog::Notify() {
  if (!dialog) return;
  ADD_FAILURE() << "dialog script: the modal loop of \"" << dialog->GetTitle().utf8_string()
                << "\" ran too long";
  if (dialog->IsModal()) dialog->EndModal(wxID_CANCEL);
}

bool DialogScript::PumpUntil(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  // The condition is tested before the clock, so one that already holds succeeds even with a zero
  // limit.
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) {
      ADD_FAILURE() << "dialog script: waited too long";
      return false;
    }
    // Runs the CallAfter queue, then the toolkit's events; the short sleep keeps the wait from
    // spinning.
    wxTheApp->ProcessPendingEvents();
    wxYield();
    wxMilliSleep(5);
  }
  return true;
}

void DialogScript::Press(wxWindow* dialog, int id) {
  wxWindow* button = dialog->FindWindow(id);
  if (!button) {
    ADD_FAILURE() << "dialog script: no button " << id;
    return;
  }
  wxCommandEvent click(wxEVT_BUTTON, id);
  click.SetEventObject(button);
  button->ProcessWindowEvent(click);
}

}  // namespace Norvane::testing
