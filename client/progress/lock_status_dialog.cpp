/*
 * Tries to lock all drives at each tick until that works, and forces the lock once the bar's ticks
 * have run out. The constructor starts the ticker, whose callback is OnTick; the buttons cut the
 * wait short by forcing or giving up. These handlers share two flags, one set during a lock call
 * and one once the box is ending, and close the box through Finish.
 */
#include "client/progress/lock_status_dialog.h"

#include <wx/button.h>
#include <wx/sizer.h>
#include <wx/stattext.h>

#include "client/progress/progress_texts.h"

namespace Norvane {
namespace {

constexpr int kTextWidth = 360;

wxString Wx(std::string_view s) { return wxString::FromUTF8(s.data(), s.size()); }

}  // namespace

CLockStatusDlg::CLockStatusDlg(wxWindow* parent, DriveLockCalls& calls, std::unique_ptr<Ticker> ticker)
    : wxDialog(parent, wxID_ANY, Wx(kLockStatusCaption), wxDefaultPosition, wxDefaultSize,
               wxCAPTION | wxCLOSE_BOX),
      calls_(calls),
      ticker_(std::move(ticker)) {
  auto* text = new wxStaticText(this, kProgressTextId, Wx(kLockStatusText));
  text->Wrap(kTextWidth);
  bar_ = new wxGauge(this, kProgressBarId, kLockTicks, wxDefaultPosition, wxSize(kTextWidth, 18),
                     wxGA_HORIZONTAL | wxGA_SMOOTH);
  auto* force = new wxButton(this, wxID_OK, Wx(kForceLockLabel));
  auto* cancel = new wxButton(this, wxID_CANCEL, Wx(kCancelLabel));
  force->SetDefault();
  force->Bind(wxEVT_BUTTON, &CLockStatusDlg::OnForceLock, this);
  cancel->Bind(wxEVT_BUTTON, &CLockStatusDlg::OnCancel, this);

  auto* buttons = new wxBoxSizer(wxHORIZONTAL);
  buttons->AddStretchSpacer();
  buttons->Add(force, 0, wxRIGHT, 8);
  buttons->Add(cancel, 0);
  auto* column = new wxBoxSizer(wxVERTICAL);
  column->Add(text, 0, wxALL, 12);
  column->Add(bar_, 0, wxLEFT | wxRIGHT | wxEXPAND, 12);
  column->Add(buttons, 0, wxALL | wxEXPAND, 12);
  SetSizerAndFit(column);
  CentreOnParent();

  ticks_ = 0;
  bar_->SetValue(0);
  if (ticker_) ticker_->Start(kLockTick, [this] { OnTick(); });
}

CLockStatusDlg::~CLockStatusDlg() {
  // The ticker's callback holds `this`, so it must be stopped before the dialog goes.
  if (ticker_) ticker_->Stop();
}

void CLockStatusDlg::OnTick() {
  // A lock call may pump events; a tick meanwhile waits for the next one.
  if (ended_ || locking_) return;
  ++ticks_;
  bar_->SetValue(std::min(ticks_, kLockTicks));
  locking_ = true;
  // Ticks 1 to kLockTicks each make a try; the one after them forces the lock and ends the box
  // whatever the result.
  if (ticks_ > kLockTicks) {
    (void)calls_.ForceLockAll(this);
    locking_ = false;
    Finish(wxID_OK);
    return;
  }
  const int result = calls_.TryLockAll(this);
  locking_ = false;
  // Any other result leaves the box open for the next tick.
  if (result == 0) Finish(wxID_OK);
}

void CLockStatusDlg::OnForceLock(wxCommandEvent&) {
  // A click that arrives while a lock call pumps events is dropped, so two lock calls never nest.
  if (ended_ || locking_) return;
  if (ticker_) ticker_->Stop();
  locking_ = true;
  (void)calls_.ForceLockAll(this);
  locking_ = false;
  Finish(wxID_OK);
}

void CLockStatusDlg::OnCancel(wxCommandEvent&) {
  if (ended_ || locking_) return;
  Finish(wxID_CANCEL);
}

void CLockStatusDlg::Finish(int result) {
  if (ended_) return;
  // Set before EndModal, so that a later tick or click finds the box already ending.
  ended_ = true;
  if (ticker_) ticker_->Stop();
  EndModal(result);
}

}  // namespace Norvane
