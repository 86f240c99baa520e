/*
 * Asks for a vault server address and hands it on once it passes the name rule. The constructor
 * settles which callback receives the name; OnOk checks the text, runs the callback and only then
 * ends the modal loop, so a refused name stays in the field for correction.
 */
#include "vault/command_bar/add_server_dialog.h"

#include <wx/button.h>
#include <wx/sizer.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>

#include "ui/frame/message_box.h"
#include "vault/command_bar/command_bar.h"
#include "vault/signin/vault_signin.h"

namespace Norvane {

AddServerDialog::AddServerDialog(wxWindow* parent, std::function<void(std::string_view)> accepted)
    : wxDialog(parent, wxID_ANY, "Add Vault Server", wxDefaultPosition, wxDefaultSize,
               wxDEFAULT_DIALOG_STYLE | wxSTAY_ON_TOP),
      accepted_(std::move(accepted)) {
  // Calling an empty std::function would throw, so a missing callback is replaced here and OnOk
  // can call it without a test.
  if (!accepted_) accepted_ = [](std::string_view name) { SetPrimaryVaultServer(0, name); };
  auto* rows = new wxBoxSizer(wxVERTICAL);
  auto* line = new wxBoxSizer(wxHORIZONTAL);
  line->Add(new wxStaticText(this, wxID_ANY, "Server Address:"), 0, wxALIGN_CENTER_VERTICAL | wxRIGHT, 8);
  address_ = new wxTextCtrl(this, kAddServerAddressId, wxEmptyString, wxDefaultPosition, wxSize(280, -1));
  address_->SetMaxLength(kAddServerMaxLength);
  line->Add(address_, 1, wxALIGN_CENTER_VERTICAL);
  rows->Add(line, 0, wxEXPAND | wxALL, 12);
  auto* buttons = new wxBoxSizer(wxHORIZONTAL);
  auto* ok = new wxButton(this, wxID_OK, "OK");
  ok->SetDefault();
  buttons->AddStretchSpacer();
  buttons->Add(ok, 0, wxRIGHT, 8);
  buttons->Add(new wxButton(this, wxID_CANCEL, "Cancel"));
  rows->Add(buttons, 0, wxEXPAND | wxLEFT | wxRIGHT | wxBOTTOM, 12);
  SetSizerAndFit(rows);
  // OnOk does not skip the event, so the dialog's built-in OK handling does not close it on a
  // refused name.
  ok->Bind(wxEVT_BUTTON, &AddServerDialog::OnOk, this);
  address_->SetFocus();
  CentreOnParent();
}

void AddServerDialog::OnOk(wxCommandEvent&) {
  // The rule is applied to UTF-8 bytes. The refused characters are all ASCII and so cannot match
  // inside a multi-byte character.
  const std::string name = address_->GetValue().utf8_string();
  if (!IsValidServerName(name)) {
    (void)ShowMessageBox(this, "The server name is invalid.", "Invalid Server", BoxButtons::Ok, BoxIcon::Warning);
    return;
  }
  // Its questions come while the dialog is still up, as over its window.
  accepted_(name);
  EndModal(wxID_OK);
}

int RunAddServerDialog(wxWindow* owner) {
  AddServerDialog dialog(owner);
  return dialog.ShowModal();
}

}  // namespace Norvane
