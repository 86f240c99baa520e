/*
 * Shows the file operations' questions and failures in message boxes and their progress in a
 * dialog that lives from the first progress call until the count is full or the user cancels.
 */
#include "vault/file_operations/message_box_file_ui.h"

#include <wx/progdlg.h>
#include <wx/thread.h>
#include <wx/window.h>

#include <algorithm>
#include <climits>
#include <string>

#include "ui/frame/message_box.h"

namespace Norvane {
namespace {

// The length is passed along because a string_view need not end in a zero.
wxString Wx(std::string_view text) { return wxString::FromUTF8(text.data(), text.size()); }

}  // namespace

MessageBoxFileUi::MessageBoxFileUi(wxWindow* owner) : owner_(owner) {}

// Defined here because the header only declares wxProgressDialog, and unique_ptr needs the full
// type to delete it.
MessageBoxFileUi::~MessageBoxFileUi() = default;

void MessageBoxFileUi::BringForward() {
  if (owner_ != nullptr && wxIsMainThread()) owner_->Raise();
}

bool MessageBoxFileUi::Progress(std::string_view title, uint64_t done, uint64_t total) {
  // GTK windows live on the window thread only; elsewhere the operation
  // runs without a progress window.
  if (!wxIsMainThread() || total == 0) return true;
  // The dialog counts in int, so total and done are both capped at INT_MAX.
  const int maximum = static_cast<int>(std::min<uint64_t>(total, INT_MAX));
  const int value = static_cast<int>(std::min<uint64_t>(done, static_cast<uint64_t>(maximum)));
  if (!progress_) {
    progress_ = std::make_unique<wxProgressDialog>(Wx(title), Wx(title), maximum, owner_,
                                                   wxPD_CAN_ABORT | wxPD_APP_MODAL | wxPD_AUTO_HIDE);
  }
  const bool going = progress_->Update(value);
  // Dropping the dialog ends its hold on the application's windows and lets the next operation
  // open a new one.
  if (value >= maximum || !going) progress_.reset();
  return going;
}

ShellFileUi::Answer MessageBoxFileUi::Ask(std::string_view title, std::string_view text) {
  switch (ShowMessageBox(owner_, Wx(text), Wx(title), BoxButtons::YesNoCancel, BoxIcon::Question)) {
    case BoxAnswer::Yes: return Answer::Yes;
    case BoxAnswer::No: return Answer::No;
    // Every answer but Yes and No stops the operation.
    default: return Answer::Cancel;
  }
}

void MessageBoxFileUi::ReportError(std::string_view title, std::string_view text) {
  ShowMessageBox(owner_, Wx(text), Wx(title), BoxButtons::Ok, BoxIcon::Error);
}

}  // namespace Norvane
