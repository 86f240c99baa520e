/*
 * Builds the editor window for one group and, on OK, writes its name and verification requirement
 * back into the group list's data. The base class lays out the controls and connects OK to a
 * virtual handler; the derived class fills them from the entry at its position and overrides that
 * handler. The entry is looked up again on OK through the list dialog. The end code tells that
 * dialog the outcome: kEndOk after a change was stored, kEndCancel otherwise.
 */
#include "ui/master_dialogs/edit_group.h"

#include <wx/button.h>
#include <wx/sizer.h>

#include "ui/frame/message_box.h"
#include "ui/frame/wx_text.h"
#include "ui/master_dialogs/create_groups.h"
#include "ui/master_dialogs/dialog_support.h"

namespace Norvane {
namespace {

constexpr char kTitle[] = "Edit USB token Group";
// These are entry positions in the choice; the first two also equal the stored requirement values
// 0 and 1, while entry 2 stands for the stored 5.
constexpr int kNoVerification = 0, kPinVerification = 1, kKeptEntry = 2;

void Warn(wxWindow* parent, const wxString& text) {
  (void)ShowMessageBox(parent, text, "Invalid Group Name", BoxButtons::Ok, BoxIcon::Warning);
}

}  // namespace

EditGroup::EditGroup(wxWindow* parent, const wxString& title) : AdminLayout(parent, title) {
  auto* top = new wxBoxSizer(wxVERTICAL);
  top->SetMinSize(FromDIP(wxSize(366, 180)));
  auto* grid = new wxFlexGridSizer(2, 8, 8);
  grid->AddGrowableCol(1);
  idLabel_ = new wxStaticText(this, wxID_ANY, "USB token Group ID:");
  idValue_ = new wxStaticText(this, wxID_ANY, "00-00-00-00-00");
  nameLabel_ = new wxStaticText(this, wxID_ANY, "USB token Group Name:");
  name_ = new wxTextCtrl(this, wxID_ANY);
  name_->SetMaxLength(wxCreateGroups::kMaxNameUnits);
  name_->SetToolTip("A user-friendly name for this group");
  verificationLabel_ = new wxStaticText(this, wxID_ANY, "Verification Requirement:");
  const wxString entries[] = {" No user verification is required", " User must enter USB token PIN"};
  verification_ = new wxChoice(this, wxID_ANY, wxDefaultPosition, wxDefaultSize, 2, entries);
  verification_->SetSelection(kNoVerification);
  verification_->SetToolTip("Verification USB tokens will require before using this group");
  // The grid fills left to right in two columns, so this order puts each label beside its value.
  for (wxWindow* w : {static_cast<wxWindow*>(idLabel_), static_cast<wxWindow*>(idValue_),
                      static_cast<wxWindow*>(nameLabel_), static_cast<wxWindow*>(name_),
                      static_cast<wxWindow*>(verificationLabel_), static_cast<wxWindow*>(verification_)})
    grid->Add(w, 0, (w == name_ || w == verification_ ? wxEXPAND : 0) | wxALIGN_CENTER_VERTICAL);
  top->Add(grid, 0, wxEXPAND | wxALL, 10);
  notice_ = new wxStaticText(this, wxID_ANY, "Notice: The verification requirement does not apply to this Master.");
  top->Add(notice_, 0, wxEXPAND | wxLEFT | wxRIGHT, 10);
  top->AddStretchSpacer();
  auto* bottom = new wxBoxSizer(wxHORIZONTAL);
  bottom->AddStretchSpacer();
  okButton_ = new wxButton(this, wxID_ANY, "OK");
  okButton_->SetDefault();
  cancelButton_ = new wxButton(this, kEndCancel, "Cancel");
  bottom->Add(okButton_, 0, wxRIGHT, 5);
  bottom->Add(cancelButton_);
  top->Add(bottom, 0, wxEXPAND | wxALL, 10);
  SetMainSizer(top);

  // OnOK is virtual, so the pointer reaches the derived class's override.
  ConnectEvent(okButton_, wxEVT_BUTTON, &EditGroup::OnOK);
}

wxEditGroup::wxEditGroup(wxCreateGroups* groups, size_t position)
    : EditGroup(groups, kTitle), groups_(groups), position_(position) {
  verification_->SetToolTip(Worded(verification_->GetToolTipText().utf8_string()));
  FinishLogicLayout({idLabel_, nameLabel_});
  const std::vector<GroupEntry>& list = groups_->Master().groups;
  // A position past the end leaves the placeholder id, and OnOK then only cancels.
  if (position_ >= list.size()) return;
  const GroupEntry& group = list[position_];
  idValue_->SetLabel(FormatTokenId(group.id));
  name_->ChangeValue(wxString::FromUTF8(group.name));
  if (group.flag == kPinVerification) {
    verification_->SetSelection(kPinVerification);
  } else if (group.flag == kKeptRequirement) {
    // Neither entry may change it unasked.
    verification_->SetSelection(verification_->Append(" Keep the current verification requirement"));
  }
  Layout();
  Fit();
}

void wxEditGroup::OnOK(wxCommandEvent&) {
  std::vector<GroupEntry>& list = groups_->Master().groups;
  if (position_ >= list.size()) {
    EndModal(kEndCancel);
    return;
  }
  GroupEntry& group = list[position_];
  const wxString name = name_->GetValue();
  const int entry = verification_->GetSelection();
  const uint8_t requirement = entry == kKeptEntry ? kKeptRequirement : entry == kPinVerification ? 1 : 0;
  const std::string utf8 = name.utf8_string();
  // Checked before the name rules, so an untouched group closes without a message, and kEndCancel
  // keeps the caller from counting it as changed.
  if (utf8 == group.name && requirement == group.flag) {
    EndModal(kEndCancel);
    return;
  }
  if (name.empty()) return Warn(this, "The group name cannot be empty.");
  if (FromWx(name).size() > wxCreateGroups::kMaxNameUnits)
    return Warn(this, "The group name cannot exceed 64 characters.");
  // The group's own row is skipped, so Vault may become VAULT, but r&D is refused beside R&D.
  if (utf8 != group.name && groups_->FindOtherRow(name, groups_->RowOf(group.id)) >= 0)
    return Warn(this, "This group name is already used by another group.");
  // Nothing was stored before this point, so a refused name leaves the entry as it was.
  group.name = utf8;
  group.flag = requirement;
  EndModal(kEndOk);
}

}  // namespace Norvane
