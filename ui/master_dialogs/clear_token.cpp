/*
 * Shows a dialog that erases a connected token by sending one programming request through the
 * operator's master session. ClearToken lays out the controls and binds their events to virtual
 * handlers, which wxClearToken overrides. Once the dialog is initialised, a presence poll drives
 * RefreshTokenState, which fills the two status lines, switches the apply button, and ends the
 * dialog when the master session no longer reports a valid token. OnClear reads the target afresh,
 * asks for consent where the token is in use, programs it and refreshes the display.
 */
#include "ui/master_dialogs/clear_token.h"

#include <wx/button.h>
#include <wx/sizer.h>
#include <wx/statbox.h>
#include <wx/statline.h>

#include "core/token/programming/program_token_request.h"
#include "ui/admin_frame/shared_handlers.h"
#include "ui/controller/error_reports.h"
#include "ui/frame/message_box.h"
#include "ui/master_dialogs/dialog_support.h"
#include "ui/master_dialogs/operation_buttons.h"
#include "ui/token_dialogs/master_menu.h"

namespace Norvane {
namespace {

constexpr char kTitle[] = "Clear a USB token";
constexpr int kStatusWrapWidth = 285;
// What clearing reads of its target: identity, description, PIV objects
// and the hardware's disabled features (kept beside the offline settings).
constexpr int kTargetCheck = 1 | kInfoDescription | kInfoCertificates | kInfoOffline;

// Anything but an explicit Yes counts as a refusal.
bool Confirmed(wxWindow* parent, const wxString& caption, const wxString& text) {
  return ShowMessageBox(parent, text, caption, BoxButtons::YesNo, BoxIcon::Warning) == BoxAnswer::Yes;
}

}  // namespace

// The handlers are bound as pointers to virtual members, so for a wxClearToken its overrides are
// the ones that run.
ClearToken::ClearToken(wxWindow* parent, const wxString& title) : AdminLayout(parent, title) {
  auto* top = new wxBoxSizer(wxVERTICAL);
  top->SetMinSize(wxSize(450, 241));
  auto* box = new wxStaticBoxSizer(wxVERTICAL, this, "Connect a token to clear");
  auto* status = new wxFlexGridSizer(2, 4, 8);
  status->AddGrowableCol(1);
  clearingLabel_ = new wxStaticText(box->GetStaticBox(), wxID_ANY, "Clearing USB token:");
  tokenStatus_ = new wxStaticText(box->GetStaticBox(), wxID_ANY, "Please connect a USB token...");
  tokenStatus_->Wrap(FromDIP(kStatusWrapWidth));
  registrationStatus_ = new wxStaticText(box->GetStaticBox(), wxID_ANY, "none");
  registrationStatus_->Wrap(FromDIP(kStatusWrapWidth));
  status->Add(clearingLabel_);
  status->Add(tokenStatus_, 1, wxEXPAND);
  status->Add(new wxStaticText(box->GetStaticBox(), wxID_ANY, "Current Status:"));
  status->Add(registrationStatus_, 1, wxEXPAND);
  box->Add(status, 0, wxEXPAND | wxALL, 5);
  top->Add(box, 0, wxEXPAND | wxALL, 8);

  explanation_ = new wxStaticText(
      this, wxID_ANY,
      "USB security tokens can be recycled and distributed to another user after being cleared.\n\nDuring the "
      "clearing process all secret data and personal information is erased\nfrom the USB security token's "
      "memory. The USB token will no longer be able to\nunlock any files or data that it locked in the past.");
  top->Add(explanation_, 1, wxEXPAND | wxLEFT | wxRIGHT, 8);
  top->Add(new wxStaticLine(this, wxID_ANY), 0, wxEXPAND | wxALL, 8);

  const OperationButtons buttons = MakeOperationButtons(this, {}, {}, "Clear this USB token now");
  menuButton_ = buttons.menu;
  applyButton_ = buttons.apply;
  // Stays disabled until RefreshTokenState has found a target to clear.
  applyButton_->Disable();
  top->Add(buttons.row, 0, wxEXPAND | wxLEFT | wxRIGHT | wxBOTTOM, 8);
  SetMainSizer(top);

  ConnectEvent(this, wxEVT_INIT_DIALOG, &ClearToken::OnInitDialog);
  ConnectEvent(menuButton_, wxEVT_BUTTON, &ClearToken::OnMenuButton);
  ConnectEvent(applyButton_, wxEVT_BUTTON, &ClearToken::OnClear);
}

// The ClearToken base is built first, so the controls exist before poll_ receives its callback.
// Polling itself begins in OnInitDialog.
wxClearToken::wxClearToken(wxWindow* parent, NrUsbToken* masterSession)
    : ClearToken(parent, kTitle), MasterDlg(masterSession), poll_(masterSession, [this] { RefreshTokenState(); }) {
  applyButton_->SetToolTip(Worded(applyButton_->GetToolTipText().utf8_string()));
  FinishLogicLayout({clearingLabel_, explanation_});
}

void wxClearToken::OnInitDialog(wxInitDialogEvent&) { poll_.Begin(); }
void wxClearToken::OnMenuButton(wxCommandEvent&) { Norvane::OnMenuButton(*this); }

void wxClearToken::RefreshTokenState() {
  TokenInfo info;
  // The master session is checked before the target, because clearing goes through it. The poll is
  // stopped first so that no further refresh works on a dialog that is already ending.
  if (!MasterSession()->GetTokenInfo(info, 1).valid) {
    poll_.Stop();
    EndModalFromRefresh(*this, kEndReopen);
    return;
  }
  NrUsbToken& target = Target().Token();
  wxString tokenText, registrationText;
  // Connect is tried only when the target has no valid token yet. A GrandMaster looks for Masters,
  // a Master for user tokens. A failed attempt shows the prompt and disables the button until a
  // later refresh succeeds.
  if (!target.GetTokenInfo(info, 1).valid &&
      target.Connect(IsGrandMaster() ? kTokenTypeMaster : kTokenTypeUser) != kTokenOk) {
    tokenText = Worded("Please connect a USB token...");
    applyButton_->Disable();
    registrationText = "None";
  } else {
    BusyCursorScope busy;
    // Read again, because the earlier query did not ask for description or registration, and if
    // Connect has just run, it predates the connection.
    target.GetTokenInfo(info, 1 | kInfoDescription | kInfoRegistration);
    tokenText = wxString::FromUTF8(info.statusText);
    applyButton_->Enable();
    registrationText = wxString::FromUTF8(RegistrationStatusText(info));
  }
  ShowStatusLine(*this, *tokenStatus_, tokenText);
  ShowStatusLine(*this, *registrationStatus_, registrationText);
  Fit();
}

void wxClearToken::OnClear(wxCommandEvent&) {
  BusyCursorScope busy;
  NrUsbToken& target = Target().Token();
  TokenInfo info;
  // The token may have been exchanged since the last refresh, so the decisions below rest on a new
  // read.
  target.GetTokenInfo(info, kTargetCheck);
  busy.End();
  if (CheckTokenFeatures(info.offlineDisabled, info.typeName, kFeatureClearByMaster, this, false) != 0) return;
  const wxString type = wxString::FromUTF8(info.typeName);
  const wxString anyway = "\n\nWould you like to clear this " + type + " anyway?";
  // At most one question is asked, and the personalized state takes precedence. A token that is
  // not personalized but holds 2 certificates gets the PIV question; one with neither is cleared
  // without asking.
  if (info.personalized) {
    if (!Confirmed(this, "Personalized " + type,
                   "This " + type + " has already been personalized. Continuing to clear it may cause any data it "
                   "secures to be lost forever. Make sure you really want to do this." + anyway))
      return;
  } else if (info.hasPivObjects || info.certificateCount != 0) {
    if (!Confirmed(this, "Provisioned " + type,
                   "This " + type + " has PIV smart card information on it. Continuing will erase any "
                   "certificates stored on the " + type + ". Make sure you really want to do this." + anyway))
      return;
  }

  ProgramTokenRequest request;
  request.operation = kProgramClear;  // with no source id: the token is cleared
  BusyCursorScope programming;
  const TokenResult result = MasterSession()->ProgramToken(request, target);
  if (result != kTokenOk) {
    programming.End();
    (void)ShowMessageBox(this,
                         "There was an error while clearing the " + type + ". If this problem persists, try using "
                         "a different USB port or hub to connect the " + type + ".",
                         "Clearing " + type + " Failed", BoxButtons::Ok, BoxIcon::Error);
    return;
  }
  // Refreshed before the message, so that the dialog behind it already shows the token's state
  // after clearing.
  RefreshTokenState();
  programming.End();
  (void)ShowMessageBox(this, "The " + type + " was successfully cleared.", type + " Cleared", BoxButtons::Ok,
                       BoxIcon::Information);
}

}  // namespace Norvane
