/*
 * Builds the controls of three dialogs and ties their events to virtual handlers. Each constructor
 * creates the controls as children of the dialog, arranges them in a vertical sizer, hands that to
 * SetMainSizer and connects the events last. The handlers here pass the event on through
 * SkipEvent, so a derived class gives a dialog its behaviour by overriding them and by writing to
 * the protected control pointers. The status text and the empty token list are starting states for
 * such a class to change.
 */
#include "ui/console_layouts/remote_layouts.h"

#include <wx/sizer.h>

#include "ui/console_layouts/layout_parts.h"
#include "ui/frame/pictures.h"

namespace Norvane {
namespace {

// The server connection's picture: the shield.
constexpr int kConnectionPicture = 3208;

// The parent must be a created window by now, since its scale and background colour go into the
// picture. Where FromDIP scales, 48 logical pixels become 96 at 200 %.
wxStaticBitmap* ConnectionPicture(wxWindow* parent) {
  return new wxStaticBitmap(parent, wxID_ANY, DrawPicture(kConnectionPicture, parent->FromDIP(wxSize(48, 48)), parent->GetBackgroundColour()));
}

}  // namespace

PolicyRequestClient::PolicyRequestClient(wxWindow* parent, const wxString& title)
    : AdminLayout(parent, title, wxDefaultSize, kCaptionOnlyStyle) {
  auto* main = new wxBoxSizer(wxVERTICAL);
  main->SetMinSize(FromDIP(wxSize(400, 135)));
  // The three spacers of this sizer have the proportions 2, 1 and 3 and share the height that the
  // fixed rows leave: 60 pixels become 20 above the status, 10 below it and 30 under the password.
  main->Add(0, FromDIP(9), 2, wxEXPAND);

  auto* status = new wxBoxSizer(wxHORIZONTAL);
  picture_ = ConnectionPicture(this);
  status->Add(picture_, 0, wxALIGN_CENTER_VERTICAL);
  statusText_ = new wxStaticText(this, wxID_ANY, "Connecting to server...");
  // The border is at the bottom but not at the top, so centring lifts the text 5 pixels above the
  // middle of the picture.
  status->Add(statusText_, 0, wxALIGN_CENTER_VERTICAL | wxLEFT | wxBOTTOM, 10);
  main->Add(status, 0, wxTOP | wxLEFT | wxRIGHT, 15);
  main->AddStretchSpacer(1);

  auto* password = new wxBoxSizer(wxHORIZONTAL);
  passwordLabel_ = new wxStaticText(this, wxID_ANY, "Password:", wxDefaultPosition, wxDefaultSize, wxALIGN_RIGHT);
  password->Add(passwordLabel_, 0, wxALIGN_CENTER_VERTICAL | wxRIGHT, 8);
  passwordText_ = new wxTextCtrl(this, wxID_ANY, wxEmptyString, wxDefaultPosition, wxDefaultSize, wxTE_PASSWORD);
  passwordText_->SetMinSize(FromDIP(wxSize(300, -1)));
  password->Add(passwordText_, 1, wxALIGN_CENTER_VERTICAL);
  main->Add(password, 0, wxEXPAND | wxTOP | wxLEFT | wxRIGHT, 15);
  main->Add(0, FromDIP(10), 3, wxEXPAND);

  // Without a standard id this button does not set off wxDialog's own closing on wxID_OK; what a
  // press does is up to OnOK. Cancel has its standard id, which wxDialog also uses for Escape.
  continueButton_ = new wxButton(this, wxID_ANY, "Continue");
  cancelButton_ = new wxButton(this, wxID_CANCEL, "Cancel");
  main->Add(ButtonRow({continueButton_, cancelButton_}), 0, wxEXPAND | wxALL, 15);
  continueButton_->SetDefault();
  SetMainSizer(main);

  // The pointers name virtual methods, so a press reaches the override of a derived class.
  ConnectEvent(continueButton_, wxEVT_BUTTON, &PolicyRequestClient::OnOK);
  ConnectEvent(cancelButton_, wxEVT_BUTTON, &PolicyRequestClient::OnCancel);
}

RemoteMgr::RemoteMgr(wxWindow* parent, const wxString& title)
    : AdminLayout(parent, title, wxDefaultSize, kCaptionOnlyStyle) {
  auto* main = new wxBoxSizer(wxVERTICAL);
  main->SetMinSize(FromDIP(wxSize(470, 106)));
  main->Add(0, FromDIP(10), 1, wxEXPAND);

  auto* status = new wxBoxSizer(wxHORIZONTAL);
  picture_ = ConnectionPicture(this);
  status->Add(picture_, 0, wxALIGN_CENTER_VERTICAL);
  statusText_ = new wxStaticText(this, wxID_ANY, "Connecting to server...");
  status->Add(statusText_, 0, wxALIGN_CENTER_VERTICAL | wxLEFT | wxBOTTOM, 10);
  main->Add(status, 0, wxTOP | wxLEFT | wxRIGHT, 15);
  main->Add(0, FromDIP(10), 1, wxEXPAND);

  auto* controls = new wxBoxSizer(wxHORIZONTAL);
  // The order must follow RemoteMgr::Approval, whose values serve as indexes: kApprovePolicies is
  // 1 and so selects the second entry. A new entry also needs the count passed to wxChoice raised.
  const wxString approvals[] = {" Manually approve all management operations",
                                " Manually approve use of management policies",
                                " Automatically process all management requests"};
  approvalChoice_ = new wxChoice(this, wxID_ANY, wxDefaultPosition, wxDefaultSize, 3, approvals);
  approvalChoice_->SetSelection(kApprovePolicies);
  controls->Add(approvalChoice_, 0, wxALIGN_CENTER_VERTICAL);
  controls->AddStretchSpacer();
  newPolicyButton_ = new wxButton(this, wxID_ANY, "New Policy");
  newPolicyButton_->SetToolTip("Create a new management policy");
  controls->Add(newPolicyButton_, 0, wxALIGN_CENTER_VERTICAL | wxLEFT, 10);
  closeButton_ = new wxButton(this, wxID_CANCEL, "Close");
  controls->Add(closeButton_, 0, wxALIGN_CENTER_VERTICAL | wxLEFT, 5);
  main->Add(controls, 0, wxEXPAND | wxALL, 15);
  SetMainSizer(main);

  ConnectEvent(newPolicyButton_, wxEVT_BUTTON, &RemoteMgr::OnNewPolicy);
  ConnectEvent(closeButton_, wxEVT_BUTTON, &RemoteMgr::OnCancel);
}

DuplicateSelector::DuplicateSelector(wxWindow* parent, const wxString& title)
    : AdminLayout(parent, title, wxDefaultSize, kCaptionOnlyStyle) {
  auto* main = new wxBoxSizer(wxVERTICAL);
  main->SetMinSize(FromDIP(wxSize(390, 160)));
  // Spacers of 3 and 1 put three quarters of the free height above the list.
  main->AddStretchSpacer(3);

  auto* list = new wxBoxSizer(wxHORIZONTAL);
  tokenList_ = new wxCheckListBox(this, wxID_ANY, wxDefaultPosition, FromDIP(wxSize(150, 100)), 0, nullptr,
                                  wxLB_ALWAYS_SB);
  list->Add(tokenList_, 0);
  // The line breaks set the width of the text, as wxStaticText does not wrap by itself.
  explanationText_ = new wxStaticText(this, wxID_ANY,
                                      "Please select which USB tokens in this\nUSB token duplicate set should receive\n"
                                      "the new management changes.\n\nThese changes will be applied to the\n"
                                      "selected USB tokens during the next\npossible remote management session.");
  list->Add(explanationText_, 0, wxTOP | wxLEFT, 10);
  main->Add(list, 0, wxTOP | wxLEFT | wxRIGHT, 15);
  main->AddStretchSpacer(1);

  // OK has no handler connected here; its standard id leaves the press to wxDialog.
  okButton_ = new wxButton(this, wxID_OK, "OK");
  cancelButton_ = new wxButton(this, wxID_CANCEL, "Cancel");
  main->Add(ButtonRow({okButton_, cancelButton_}), 0, wxEXPAND | wxALL, 15);
  okButton_->SetDefault();
  SetMainSizer(main);

  // Mouse events do not travel up to parent windows, so the handler is connected to the list
  // itself. An override that does not skip the event keeps the click from the list.
  ConnectEvent(tokenList_, wxEVT_LEFT_DOWN, &DuplicateSelector::OnTokenListClick);
  ConnectEvent(cancelButton_, wxEVT_BUTTON, &DuplicateSelector::OnCancel);
}

}  // namespace Norvane
