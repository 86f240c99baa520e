/*
 * Builds the PIN change dialog and runs the change against the token session. OK depends on two
 * sources: the presence poll sets tokenReady_, and text events judge the new PIN against its
 * repetition. RefreshTokenState therefore calls OnPinText when the token answers, so that both are
 * weighed in one place. OnOK verifies the current PIN first and writes the new one only if that
 * succeeded.
 */
#include "ui/token_dialogs/change_pin.h"

#include <wx/sizer.h>
#include <wx/utils.h>

#include "core/token/session/personalize_request.h"
#include "core/token/session/token_info.h"
#include "ui/frame/message_box.h"
#include "ui/signin_prompt/verification_failure.h"
#include "ui/token_dialogs/pin_rules.h"

namespace Norvane {
namespace {

constexpr int kStatusWidth = 250;

wxTextCtrl* PinField(wxWindow* parent) {
  auto* field = new wxTextCtrl(parent, wxID_ANY, wxEmptyString, wxDefaultPosition, wxDefaultSize, wxTE_PASSWORD);
  field->SetMaxLength(kPinFieldLength);  // wx sends the maximum-length event only with it
  return field;
}

}  // namespace

ChangePin::ChangePin(wxWindow* parent, const wxString& title) : AdminLayout(parent, title) {
  auto* main = new wxBoxSizer(wxVERTICAL);
  auto* inner = new wxBoxSizer(wxVERTICAL);
  auto* grid = new wxFlexGridSizer(5, 2, 0, 0);
  grid->AddGrowableCol(1);
  grid->SetFlexibleDirection(wxBOTH);
  const auto label = [&](const char* text) {
    grid->Add(new wxStaticText(this, wxID_ANY, text), 0, wxALIGN_RIGHT | wxALIGN_CENTER_VERTICAL | wxALL, 5);
  };
  label("Description:");
  tokenStatus_ = new wxStaticText(this, wxID_ANY, "Please wait ...", wxDefaultPosition, FromDIP(wxSize(kStatusWidth, -1)));
  grid->Add(tokenStatus_, 0, wxEXPAND | wxALL, 5);
  label("Current PIN:");
  // This field gets no maximum-length handler, so reaching the limit here neither beeps nor
  // replaces the verdict on the new PIN.
  currentPin_ = new wxTextCtrl(this, wxID_ANY, wxEmptyString, wxDefaultPosition, wxDefaultSize, wxTE_PASSWORD);
  currentPin_->SetMaxLength(kPinFieldLength);
  grid->Add(currentPin_, 0, wxEXPAND | wxALL, 5);
  label("Status:");
  pinStatus_ = new wxStaticText(this, wxID_ANY, PinVerdictText(PinVerdict::Missing));
  grid->Add(pinStatus_, 0, wxEXPAND | wxALL, 5);
  label("New PIN:");
  newPin_ = PinField(this);
  grid->Add(newPin_, 0, wxEXPAND | wxALL, 5);
  label("Verify PIN:");
  verifyPin_ = PinField(this);
  grid->Add(verifyPin_, 0, wxEXPAND | wxALL, 5);
  inner->Add(grid, 0, wxALIGN_CENTER_HORIZONTAL | wxTOP | wxRIGHT, FromDIP(15));

  auto* buttons = new wxBoxSizer(wxHORIZONTAL);
  buttons->AddStretchSpacer();
  ok_ = new wxButton(this, wxID_OK, "OK");
  ok_->SetDefault();
  // Off from the start, because no text event has come yet; OnPinText is what turns it on.
  ok_->Disable();
  buttons->Add(ok_, 0, wxRIGHT, 5);
  cancel_ = new wxButton(this, wxID_CANCEL, "Cancel");
  buttons->Add(cancel_);
  inner->Add(buttons, 0, wxEXPAND | wxALL, FromDIP(15));
  main->Add(inner, 1, wxEXPAND | wxLEFT | wxRIGHT, FromDIP(20));
  SetMainSizer(main);

  ConnectEvent(currentPin_, wxEVT_TEXT, &ChangePin::OnPinText);
  ConnectEvent(newPin_, wxEVT_TEXT, &ChangePin::OnPinText);
  ConnectEvent(newPin_, wxEVT_TEXT_MAXLEN, &ChangePin::OnPinMaxLen);
  ConnectEvent(verifyPin_, wxEVT_TEXT, &ChangePin::OnPinText);
  ConnectEvent(verifyPin_, wxEVT_TEXT_MAXLEN, &ChangePin::OnPinMaxLen);
  ConnectEvent(ok_, wxEVT_BUTTON, &ChangePin::OnOK);
}

// poll_ is declared last, so the members its callback uses are set up before it and destroyed
// after it.
wxChangePin::wxChangePin(wxWindow* parent, NrUsbToken* session)
    : ChangePin(parent, "Change USB token PIN"), token_(session), poll_(session, [this] { RefreshTokenState(); }) {
  poll_.Begin();
  FinishLogicLayout();
}

wxChangePin::~wxChangePin() {
  // The poll stops first, as a later tick would write to controls of a dialog that is being
  // destroyed. ChangeValue then empties the fields without sending text events.
  poll_.Stop();
  for (wxTextCtrl* field : {currentPin_, newPin_, verifyPin_}) field->ChangeValue(wxEmptyString);
}

void wxChangePin::RefreshTokenState() {
  wxString status;
  if (!CheckTokenPresence(search_, status, token_, typeFilter_)) {
    tokenReady_ = false;
    tokenText_ = status;
    ok_->Disable();
  } else {
    TokenInfo info;
    token_->GetTokenInfo(info, kInfoDescription);
    // A token that is not personalised cannot take a PIN change: OK stays
    // off rather than failing at the write.
    tokenReady_ = info.valid && info.personalized;
    tokenText_ = info.personalized ? wxString::FromUTF8(info.statusText)
                                   : wxString::FromUTF8("This " + info.typeName + " must first be personalized.");
    wxCommandEvent empty;
    // Judges OK again with the new tokenReady_; the handler reads nothing from the event.
    OnPinText(empty);
  }
  // Wrap puts line breaks into the label itself, so the unwrapped text is set again before
  // wrapping on each refresh.
  tokenStatus_->SetLabel(tokenText_);
  Layout();
  tokenStatus_->Wrap(FromDIP(kStatusWidth));
  Layout();
  Refresh();
  Fit();
}

void wxChangePin::OnPinText(wxCommandEvent&) {
  const PinVerdict verdict = ChangePinVerdict(newPin_->GetValue(), verifyPin_->GetValue());
  pinStatus_->SetLabel(PinVerdictText(verdict));
  ok_->Enable(verdict == PinVerdict::Valid && !currentPin_->IsEmpty() && tokenReady_);
}

// Reports input refused at the length limit. The warning lasts until the next text event or poll
// refresh puts the current verdict back.
void wxChangePin::OnPinMaxLen(wxCommandEvent& event) {
  pinStatus_->SetLabel(PinVerdictText(PinVerdict::TooLong));
  SystemBeep();
  event.Skip();
}

void wxChangePin::OnOK(wxCommandEvent&) {
  int triesLeft = 10;
  wxBeginBusyCursor();
  TokenResult result;
  {
    SecretBuffer current;
    ReadSecret(*currentPin_, current);
    result = token_->VerifyPin(current, &triesLeft);
  }
  // A wrong current PIN never gets as far as the write. The write reuses result, so a failure of
  // either step ends in the same branch below.
  if (result == kTokenOk) {
    PersonalizeRequest request;  // the PIN alone: a PIN change; wiped as it goes
    ReadSecret(*newPin_, request.pin);
    result = token_->Personalize(request);
  }
  currentPin_->Clear();  // its text event judges OK again
  if (wxIsBusy()) wxEndBusyCursor();

  // The new PIN and its repetition stay in their fields after a failure, so the holder has only
  // the current PIN to type again.
  if (result != kTokenOk) {
    ShowVerificationFailure(this, result, triesLeft, "PIN");
    currentPin_->SetFocus();
    return;
  }
  TokenInfo info;
  token_->GetTokenInfo(info, kInfoDescription);
  (void)ShowMessageBox(this, wxString::FromUTF8("The " + info.typeName + " PIN was successfully changed."),
                       "PIN Changed", BoxButtons::Ok, BoxIcon::Information);
  newPin_->Clear();
  verifyPin_->Clear();
  EndModal(kEndOk);
}

}  // namespace Norvane
