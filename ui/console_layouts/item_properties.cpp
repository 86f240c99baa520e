#include "ui/console_layouts/item_properties.h"

#include <wx/sizer.h>
#include <wx/statbox.h>

#include "platform/win32_errors.h"
#include "ui/console_layouts/layout_parts.h"
#include "ui/frame/message_box.h"

namespace Norvane {

ItemProperties::ItemProperties(wxWindow* parent, const wxString& title) : AdminLayout(parent, title) {
  auto* main = new wxBoxSizer(wxVERTICAL);
  main->SetMinSize(FromDIP(wxSize(410, 355)));
  notebook_ = new wxNotebook(this, wxID_ANY);
  const int labelFlags = wxALIGN_RIGHT | wxALIGN_CENTER_VERTICAL;
  auto finishPage = [](wxPanel* page, wxSizer* sizer) {
    page->SetSizer(sizer);
    page->Layout();
    sizer->Fit(page);
  };

  generalPage_ = new wxPanel(notebook_);
  auto* general = new wxBoxSizer(wxVERTICAL);
  general->AddStretchSpacer();
  auto* identification = new wxStaticBoxSizer(wxVERTICAL, generalPage_, "Identification");
  wxWindow* box = identification->GetStaticBox();
  auto* idGrid = new wxFlexGridSizer(2, FromDIP(wxSize(8, 6)));
  auto addField = [&](wxStaticText*& label, wxTextCtrl*& field, const char* caption) {
    label = new wxStaticText(box, wxID_ANY, caption);
    idGrid->Add(label, 0, labelFlags);
    field = NewTextField(box, FromDIP(wxSize(246, -1)), kTextLength);
    idGrid->Add(field, 0, wxALIGN_CENTER_VERTICAL);
  };
  addField(descriptionLabel_, descriptionText_, "Description:");
  addField(emailLabel_, emailText_, "User Email:");
  addField(telephoneLabel_, telephoneText_, "Telephone:");
  idLabel_ = new wxStaticText(box, wxID_ANY, "Duplicate ID:");
  idGrid->Add(idLabel_, 0, labelFlags);
  idValue_ = new wxStaticText(box, wxID_ANY, "UNKNOWN", wxDefaultPosition, FromDIP(wxSize(230, -1)),
                              wxST_NO_AUTORESIZE);
  idGrid->Add(idValue_, 0, wxALIGN_CENTER_VERTICAL);
  identification->Add(idGrid, 0, wxALL, 5);
  general->Add(identification, 0, wxALIGN_CENTER_HORIZONTAL | wxLEFT | wxRIGHT, 10);
  general->AddStretchSpacer();
  auto* block = new wxStaticBoxSizer(wxVERTICAL, generalPage_, "Current Block Status");
  box = block->GetStaticBox();
  blockNote_ = new wxStaticText(box, wxID_ANY,
                                "USB security tokens that are lost or stolen can be blocked by the management "
                                "server. Tokens that are blocked no longer have read or write access to any "
                                "vault.\n\nIf you wish to block only a single token in a set of duplicates, leave "
                                "this option unblocked and see the duplicates tab.\n");
  blockNote_->Wrap(FromDIP(320));
  block->Add(blockNote_, 0, wxALL, 5);
  blockCheck_ = new wxCheckBox(box, wxID_ANY, "Block vault access for all duplicates of this token");
  block->Add(blockCheck_, 0, wxALL, 5);
  general->Add(block, 0, wxALIGN_CENTER_HORIZONTAL | wxLEFT | wxRIGHT, 10);
  general->AddStretchSpacer();
  finishPage(generalPage_, general);
  notebook_->AddPage(generalPage_, "General", false);

  managementPage_ = new wxPanel(notebook_);
  auto* management = new wxBoxSizer(wxVERTICAL);
  management->AddStretchSpacer();
  auto* personalization = new wxStaticBoxSizer(wxVERTICAL, managementPage_, "Token Personalization");
  box = personalization->GetStaticBox();
  auto* lockGrid = new wxFlexGridSizer(2, FromDIP(wxSize(8, 6)));
  resetButton_ = new wxButton(box, wxID_ANY, "Reset");
  lockGrid->Add(resetButton_, 0, labelFlags);
  resetNote_ = new wxStaticText(box, wxID_ANY,
                                "Reset this token's PIN and description. The user\n"
                                "will be prompted to personalize the token again.");
  lockGrid->Add(resetNote_, 0, wxALIGN_CENTER_VERTICAL);
  changeButton_ = new wxButton(box, wxID_ANY, "Change");
  lockGrid->Add(changeButton_, 0, labelFlags);
  changeNote_ = new wxStaticText(box, wxID_ANY,
                                 "Set the PIN and description for this token. The user\n"
                                 "will no longer be able to change the personalization.");
  lockGrid->Add(changeNote_, 0, wxALIGN_CENTER_VERTICAL);
  personalization->Add(lockGrid, 0, wxALL, 5);
  management->Add(personalization, 0, wxEXPAND | wxLEFT | wxRIGHT, 10);
  management->AddStretchSpacer();
  separator_ = new wxStaticLine(managementPage_, wxID_ANY);
  management->Add(separator_, 0, wxEXPAND | wxLEFT | wxRIGHT, 10);
  management->AddStretchSpacer();
  auto* groupRow = new wxBoxSizer(wxHORIZONTAL);
  groupList_ = new wxCheckListBox(managementPage_, wxID_ANY, wxDefaultPosition, FromDIP(wxSize(190, 146)), 0,
                                  nullptr, wxLB_SINGLE | wxLB_ALWAYS_SB);
  groupRow->Add(groupList_, 0);
  groupNote_ = new wxStaticText(managementPage_, wxID_ANY,
                                "Leave a check by every group\nthat this token should have\nmembership access to.\n\n"
                                "Groups that the server believes\nthis token is a member of will\nalready be checked. "
                                "\n\nNote that this list may differ\nfrom the actual group list on\nthe token.");
  groupRow->Add(groupNote_, 0, wxLEFT, 10);
  management->Add(groupRow, 0, wxALIGN_CENTER_HORIZONTAL | wxLEFT | wxRIGHT, 10);
  management->AddStretchSpacer();
  finishPage(managementPage_, management);
  notebook_->AddPage(managementPage_, "Management", false);

  duplicatesPage_ = new wxPanel(notebook_);
  auto* duplicates = new wxBoxSizer(wxVERTICAL);
  duplicates->AddStretchSpacer();
  auto* duplicatesGrid = new wxFlexGridSizer(2, FromDIP(wxSize(10, 4)));
  duplicatesLabel_ = new wxStaticText(duplicatesPage_, wxID_ANY, "USB token Duplicates:");
  duplicatesGrid->Add(duplicatesLabel_, 0);
  duplicatesFiller_ = new wxStaticText(duplicatesPage_, wxID_ANY, wxEmptyString);
  duplicatesGrid->Add(duplicatesFiller_, 0);
  duplicatesList_ = new wxListCtrl(duplicatesPage_, wxID_ANY, wxDefaultPosition, FromDIP(wxSize(230, 260)),
                                   wxLC_REPORT);
  duplicatesGrid->Add(duplicatesList_, 0);
  duplicatesNote_ = new wxStaticText(duplicatesPage_, wxID_ANY,
                                     "This list shows the unique\nID of every known token in\nthis duplicate set. There\n"
                                     "may be other duplicates\nthat have not connected\nto this server.\n\n"
                                     "To change the blocked\nstatus of an ID,\ndouble-click on it in the list\n"
                                     "or select multiple IDs and\nhit enter.\n\nBlocking every ID in this list\n"
                                     "will not block unknown\nduplicates. To block all\nduplicates unconditionally,\n"
                                     "go to the general tab.");
  duplicatesGrid->Add(duplicatesNote_, 0);
  duplicates->Add(duplicatesGrid, 0, wxALIGN_CENTER_HORIZONTAL | wxLEFT | wxRIGHT, 10);
  duplicates->AddStretchSpacer();
  finishPage(duplicatesPage_, duplicates);
  notebook_->AddPage(duplicatesPage_, "Duplicates", false);

  historyPage_ = new wxPanel(notebook_);
  auto* history = new wxBoxSizer(wxVERTICAL);
  historyList_ = new wxListCtrl(historyPage_, wxID_ANY, wxDefaultPosition, wxDefaultSize,
                                wxLC_REPORT | wxLC_SINGLE_SEL);
  historyList_->SetMinSize(FromDIP(wxSize(400, -1)));
  historyList_->SetToolTip("Double-click on an entry to view its session history details.");
  history->Add(historyList_, 1, wxEXPAND | wxTOP, 2);
  finishPage(historyPage_, history);
  notebook_->AddPage(historyPage_, "Access History", true);
  main->Add(notebook_, 1, wxEXPAND | wxALL, 5);

  okButton_ = new wxButton(this, wxID_OK, "OK");
  cancelButton_ = new wxButton(this, wxID_CANCEL, "Cancel");
  applyButton_ = new wxButton(this, wxID_ANY, "Apply");
  applyButton_->Disable();
  main->Add(ButtonRow({okButton_, cancelButton_, applyButton_}), 0, wxEXPAND | wxALL, 5);
  okButton_->SetDefault();
  SetMainSizer(main);

  ConnectEvent(descriptionText_, wxEVT_TEXT, &ItemProperties::OnFieldChanged);
  ConnectEvent(emailText_, wxEVT_TEXT, &ItemProperties::OnFieldChanged);
  ConnectEvent(telephoneText_, wxEVT_TEXT, &ItemProperties::OnFieldChanged);
  ConnectEvent(blockCheck_, wxEVT_CHECKBOX, &ItemProperties::OnFieldChanged);
  ConnectEvent(resetButton_, wxEVT_BUTTON, &ItemProperties::OnClearPersonalizationLock);
  ConnectEvent(changeButton_, wxEVT_BUTTON, &ItemProperties::OnLockPersonalize);
  ConnectEvent(groupList_, wxEVT_CHECKLISTBOX, &ItemProperties::OnGroupToggled);
  ConnectEvent(groupList_, wxEVT_LEFT_DOWN, &ItemProperties::OnGroupListClick);
  ConnectEvent(duplicatesList_, wxEVT_CHAR, &ItemProperties::OnDuplicateListChar);
  ConnectEvent(duplicatesList_, wxEVT_LIST_ITEM_ACTIVATED, &ItemProperties::OnBlockToggle);
  ConnectEvent(historyList_, wxEVT_LIST_COL_CLICK, &ItemProperties::OnHistoryColumnClick);
  ConnectEvent(historyList_, wxEVT_LIST_ITEM_ACTIVATED, &ItemProperties::OnHistoryActivated);
  ConnectEvent(okButton_, wxEVT_BUTTON, &ItemProperties::OnOK);
  ConnectEvent(applyButton_, wxEVT_BUTTON, &ItemProperties::OnApply);
}

wxItProperties::wxItProperties(wxWindow* parent, const VaultItem& item, NorvaneGui& gui, int32_t page,
                               const std::vector<VaultItem>* children, uint8_t listFlags)
    : ItemProperties(parent, "USB security token Properties"),
      gui_(gui),
      children_(children),
      listFlags_(listFlags),
      item_(item) {
  cancelButton_->Bind(wxEVT_BUTTON, &wxItProperties::OnCancelButton, this);
  if (page >= 0 && static_cast<size_t>(page) < notebook_->GetPageCount()) notebook_->SetSelection(page);
  FinishLogicLayout({blockNote_, blockCheck_, resetNote_, changeNote_, groupNote_, duplicatesLabel_, duplicatesNote_});
  modified_ = 0;
}

wxItProperties::~wxItProperties() { cancelButton_->Unbind(wxEVT_BUTTON, &wxItProperties::OnCancelButton, this); }

int32_t wxItProperties::ApplyChanges() {
  if (!pending_) return 0;
  if (descriptionText_->GetValue().empty()) {
    (void)ShowMessageBox(this, "Please provide a name for this item in order to continue.", "Invalid Name",
                         BoxButtons::Ok, BoxIcon::Warning);
    descriptionText_->SetFocus();
    return static_cast<int32_t>(kCancelledReportNothing);
  }
  const int32_t result = SavePendingChanges();
  if (result != 0) return result;
  pending_ = false;
  saved_ = true;
  applyButton_->Disable();
  return 0;
}

void wxItProperties::OnOK(wxCommandEvent&) {
  if (!modified_) {
    EndModal(kEndCancel);
    return;
  }
  if (ApplyChanges() != 0) return;  // the user was told; the values stay for correction
  EndModal(kEndOk);
}

void wxItProperties::OnApply(wxCommandEvent&) { (void)ApplyChanges(); }

void wxItProperties::MarkChanged() {
  modified_ = 1;
  pending_ = true;
  applyButton_->Enable();
}

void wxItProperties::OnCancelButton(wxCommandEvent&) { EndModal(saved_ ? kEndOk : kEndCancel); }

}  // namespace Norvane
