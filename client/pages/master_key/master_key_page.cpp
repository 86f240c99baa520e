/*
 * Lays out two boxes, one button starting the Master menu and the other switching the software
 * lockdown on or off. Both buttons take a PageOperation first and do nothing when another one is
 * running. The switch asks for a Master or GrandMaster token with its PIN, then either makes a new
 * record and hands it to the switcher as hex, or passes the lockdown check and asks the switcher
 * to remove it. The button's text follows LockdownIsOn(), which is read again after each attempt.
 */
#include "client/pages/master_key/master_key_page.h"

#include <wx/button.h>
#include <wx/sizer.h>
#include <wx/statbox.h>
#include <wx/stattext.h>
#include <wx/utils.h>

#include <cstdio>

#include "client/program/process_objects.h"
#include "client/secure_drive/options_texts.h"
#include "client/secure_drive/page_guard.h"
#include "client/secure_drive/software_lockdown.h"
#include "core/token/session/nr_usb_token.h"
#include "platform/secret_buffer.h"
#include "ui/controller/norvane_gui.h"
#include "ui/frame/message_box.h"

namespace Norvane {
namespace {

constexpr int32_t kMasterMenuFirst = -1;
constexpr const char* kMasterText = "Program and manage other Norvane tokens with a Master token.";
constexpr const char* kLockdownText =
    "When the settings are locked, a Master token that can open them is needed before this window is shown.";

void Failed(wxWindow* owner, const char* text) {
  ShowMessageBox(owner, wxString::FromUTF8(text), wxString::FromUTF8(options_text::kOperationFailedCaption),
                 BoxButtons::Ok, BoxIcon::Error);
}

}  // namespace

CMasterKeyDlg::CMasterKeyDlg(wxWindow* parent, LockdownSwitcher switcher)
    : wxPanel(parent, wxID_ANY), switcher_(std::move(switcher)) {
  auto* top = new wxBoxSizer(wxVERTICAL);
  auto* masterBox = new wxStaticBoxSizer(wxVERTICAL, this, "Master Operations");
  auto* master = new wxButton(masterBox->GetStaticBox(), kMasterManagementId, "Master Management");
  masterBox->Add(master, 0, wxALL, 6);
  auto* masterNote = new wxStaticText(masterBox->GetStaticBox(), wxID_ANY, kMasterText);
  masterBox->Add(masterNote, 0, wxALL, 6);
  auto* lockBox = new wxStaticBoxSizer(wxVERTICAL, this, "Software Lockdown");
  lockButton_ = new wxButton(lockBox->GetStaticBox(), kLockSettingsId, kLockSettingsText);
  lockBox->Add(lockButton_, 0, wxALL, 6);
  auto* lockNote = new wxStaticText(lockBox->GetStaticBox(), wxID_ANY, kLockdownText);
  lockNote->Wrap(FromDIP(420));
  lockBox->Add(lockNote, 0, wxALL, 6);
  top->Add(masterBox, 0, wxEXPAND | wxALL, 8);
  top->Add(lockBox, 0, wxEXPAND | wxLEFT | wxRIGHT | wxBOTTOM, 8);
  SetSizer(top);
  // The operation lives until the menu returns, so other page commands are refused while it is
  // open.
  master->Bind(wxEVT_BUTTON, [](wxCommandEvent&) {
    PageOperation operation;
    if (operation.Held()) TheNorvaneGui().RunMasterMenu(kMasterMenuFirst);
  });
  lockButton_->Bind(wxEVT_BUTTON, [this](wxCommandEvent&) { OnLockSettings(); });
  SetLockButtonText();
}

// Asks for the state anew instead of remembering it, so a switch that failed leaves the old text.
void CMasterKeyDlg::SetLockButtonText() {
  lockButton_->SetLabel(LockdownIsOn() ? kUnlockSettingsText : kLockSettingsText);
}

void CMasterKeyDlg::OnLockSettings() {
  NorvaneGui& gui = TheNorvaneGui();
  {
    // The token and PIN are wanted in both directions. The guard covers only this step and is
    // released at the closing brace.
    PageOperation operation;
    if (!operation.Held()) return;
    gui.SetParentWindow(this);
    if (gui.EnsureTokenAndPin(kSessionPin, kTokenTypeMasterOrGrandMaster, true) != 0) return;
  }  // lowered, so that the lockdown check below may run
  wxBusyCursor wait;
  if (!LockdownIsOn()) {
    SecretValue<KeySet> record;
    const std::vector<TokenId> noGroups;
    std::string hex;
    if (gui.Token().CreateKeySet(record.get(), &noGroups) == kTokenOk) {
      // Two hex digits and the terminating zero: the byte 0x0a becomes "0a", so each record byte
      // takes exactly two characters.
      char byte[3];
      for (uint8_t b : record.get()) {
        std::snprintf(byte, sizeof byte, "%02x", b);
        hex += byte;
      }
    }
    // hex stays empty when the token made no record, so that failure, a missing switcher and a
    // switcher that returned false all end in the same message.
    if (hex.empty() || !switcher_ || !switcher_(true, hex)) {
      Failed(this, options_text::kEnableLockdownFailed);
    }
    SecureWipe(hex.data(), hex.size());
  } else {
    // Locked settings must first be opened by the check; leaving here keeps the lockdown on.
    // Removal needs no record, so the switcher gets an empty string.
    if (CheckSoftwareLockdown(this) != kLockdownPasses) return;
    if (!switcher_ || !switcher_(false, {})) Failed(this, options_text::kDisableLockdownFailed);
  }
  SetLockButtonText();
}

}  // namespace Norvane
