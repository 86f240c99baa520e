#include "ui/console_layouts/vault_properties.h"

#include <wx/sizer.h>
#include <wx/statbox.h>

#include "ui/console_layouts/layout_parts.h"

namespace Norvane {

VaultProperties::VaultProperties(wxWindow* parent, const wxString& title) : AdminLayout(parent, title) {
  auto* main = new wxBoxSizer(wxVERTICAL);
  main->SetMinSize(FromDIP(wxSize(410, 355)));
  notebook_ = new wxNotebook(this, wxID_ANY);
  const int labelFlags = wxALIGN_RIGHT | wxALIGN_CENTER_VERTICAL;

  generalPage_ = new wxPanel(notebook_);
  auto* general = new wxBoxSizer(wxVERTICAL);
  general->AddStretchSpacer();
  auto* identification = new wxStaticBoxSizer(wxVERTICAL, generalPage_, "Identification");
  wxWindow* box = identification->GetStaticBox();
  auto* idGrid = new wxFlexGridSizer(2, FromDIP(wxSize(8, 6)));
  nameLabel_ = new wxStaticText(box, wxID_ANY, "Label:");
  idGrid->Add(nameLabel_, 0, labelFlags);
  nameText_ = NewTextField(box, FromDIP(wxSize(230, -1)), kNameLength);
  idGrid->Add(nameText_, 0, wxALIGN_CENTER_VERTICAL);
  descriptionLabel_ = new wxStaticText(box, wxID_ANY, "Description:");
  idGrid->Add(descriptionLabel_, 0, labelFlags);
  descriptionText_ = NewTextField(box, FromDIP(wxSize(230, -1)), kDescriptionLength);
  idGrid->Add(descriptionText_, 0, wxALIGN_CENTER_VERTICAL);
  identifierLabel_ = new wxStaticText(box, wxID_ANY, "Identifier:");
  idGrid->Add(identifierLabel_, 0, labelFlags);
  identifierValue_ = new wxStaticText(box, wxID_ANY, "UNKNOWN", wxDefaultPosition, FromDIP(wxSize(230, -1)),
                                      wxST_NO_AUTORESIZE);
  idGrid->Add(identifierValue_, 0, wxALIGN_CENTER_VERTICAL);
  identification->Add(idGrid, 0, wxALL, 5);
  general->Add(identification, 0, wxALIGN_CENTER_HORIZONTAL | wxLEFT | wxRIGHT, 10);
  general->AddStretchSpacer();

  auto* storage = new wxStaticBoxSizer(wxVERTICAL, generalPage_, "Storage Space");
  box = storage->GetStaticBox();
  auto* sizeGrid = new wxFlexGridSizer(3, FromDIP(wxSize(10, 6)));
  auto addSizeRow = [&](wxStaticText*& label, wxStaticText*& bytes, wxStaticText*& shortForm, const char* caption,
                        const char* exact, const char* approximate) {
    label = new wxStaticText(box, wxID_ANY, caption);
    sizeGrid->Add(label, 0, labelFlags);
    bytes = new wxStaticText(box, wxID_ANY, exact);
    sizeGrid->Add(bytes, 0, wxALIGN_CENTER_VERTICAL);
    shortForm = new wxStaticText(box, wxID_ANY, approximate);
    sizeGrid->Add(shortForm, 0, wxALIGN_CENTER_VERTICAL);
  };
  addSizeRow(capacityLabel_, capacityBytes_, capacityShort_, "Capacity:", "100,000,000,000,000 bytes", "100,000 GB");
  capacityBytes_->SetMinSize(FromDIP(wxSize(180, -1)));
  addSizeRow(usedLabel_, usedBytes_, usedShort_, "Used space:", "100,000 bytes", "1 KB");
  addSizeRow(freeLabel_, freeBytes_, freeShort_, "Free space:", "100,000 bytes", "1 KB");
  storage->Add(sizeGrid, 0, wxALL, 5);
  general->Add(storage, 0, wxALIGN_CENTER_HORIZONTAL | wxLEFT | wxRIGHT, 10);
  general->AddStretchSpacer();
  generalNote_ = new wxStaticText(generalPage_, wxID_ANY,
                                  "Note: Properties can only be changed by tokens with management access.");
  general->Add(generalNote_, 0, wxALIGN_CENTER_HORIZONTAL | wxALL, 10);
  generalPage_->SetSizer(general);
  generalPage_->Layout();
  general->Fit(generalPage_);
  notebook_->AddPage(generalPage_, "General", true);

  sharingPage_ = new wxPanel(notebook_);
  auto* sharing = new wxBoxSizer(wxVERTICAL);
  sharing->AddStretchSpacer();
  auto* sharingGrid = new wxFlexGridSizer(2, FromDIP(wxSize(10, 4)));
  privilegesLabel_ = new wxStaticText(sharingPage_, wxID_ANY, "Group Access Privileges:");
  sharingGrid->Add(privilegesLabel_, 0, wxALIGN_CENTER_VERTICAL);
  sharingFiller_ = new wxStaticText(sharingPage_, wxID_ANY, wxEmptyString);
  sharingGrid->Add(sharingFiller_, 0);
  groupList_ = new wxListCtrl(sharingPage_, wxID_ANY, wxDefaultPosition, FromDIP(wxSize(230, 245)), wxLC_REPORT);
  sharingGrid->Add(groupList_, 0);
  auto* noteColumn = new wxBoxSizer(wxVERTICAL);
  sharingNote_ = new wxStaticText(sharingPage_, wxID_ANY,
                                  "This list describes what\ngroup access is available\nfor the vault.\n\n"
                                  "To change a group's access\nprivilege, double-click on\nthe group name in the list\n"
                                  "or select multiple groups\nand hit enter.\n\nThe USB token that\n"
                                  "owns the vault will always\nhave access regardless of\ngroup permissions.");
  noteColumn->Add(sharingNote_, 0);
  ownershipCheck_ = new wxCheckBox(sharingPage_, wxID_ANY, " Take vault ownership");
  ownershipCheck_->SetToolTip("Change ownership of the vault to this USB token");
  noteColumn->Add(ownershipCheck_, 0, wxTOP, 10);
  sharingGrid->Add(noteColumn, 0);
  sharing->Add(sharingGrid, 0, wxALIGN_CENTER_HORIZONTAL | wxLEFT | wxRIGHT, 10);
  sharing->AddStretchSpacer();
  sharingPage_->SetSizer(sharing);
  sharingPage_->Layout();
  sharing->Fit(sharingPage_);
  notebook_->AddPage(sharingPage_, "Group Sharing", false);

  historyPage_ = new wxPanel(notebook_);
  auto* history = new wxBoxSizer(wxVERTICAL);
  historyList_ = new wxListCtrl(historyPage_, wxID_ANY, wxDefaultPosition, wxDefaultSize,
                                wxLC_REPORT | wxLC_SINGLE_SEL);
  historyList_->SetMinSize(FromDIP(wxSize(400, -1)));
  historyList_->SetToolTip("Double-click on an entry to view its session history details.");
  history->Add(historyList_, 1, wxEXPAND | wxTOP, 2);
  historyPage_->SetSizer(history);
  historyPage_->Layout();
  history->Fit(historyPage_);
  notebook_->AddPage(historyPage_, "Access History", false);
  main->Add(notebook_, 1, wxEXPAND | wxALL, 5);

  okButton_ = new wxButton(this, wxID_OK, "OK");
  cancelButton_ = new wxButton(this, wxID_CANCEL, "Cancel");
  applyButton_ = new wxButton(this, wxID_ANY, "Apply");
  applyButton_->Disable();
  main->Add(ButtonRow({okButton_, cancelButton_, applyButton_}), 0, wxEXPAND | wxALL, 5);
  okButton_->SetDefault();
  SetMainSizer(main);

  ConnectEvent(nameText_, wxEVT_TEXT, &VaultProperties::OnNameText);
  ConnectEvent(descriptionText_, wxEVT_TEXT, &VaultProperties::OnNameText);
  ConnectEvent(groupList_, wxEVT_CHAR, &VaultProperties::OnGroupListChar);
  ConnectEvent(groupList_, wxEVT_LIST_ITEM_ACTIVATED, &VaultProperties::OnGroupActivated);
  ConnectEvent(ownershipCheck_, wxEVT_CHECKBOX, &VaultProperties::OnOwnershipCheck);
  ConnectEvent(historyList_, wxEVT_LIST_COL_CLICK, &VaultProperties::OnHistoryColumnClick);
  ConnectEvent(historyList_, wxEVT_LIST_ITEM_ACTIVATED, &VaultProperties::OnHistoryActivated);
  ConnectEvent(okButton_, wxEVT_BUTTON, &VaultProperties::OnOK);
  ConnectEvent(applyButton_, wxEVT_BUTTON, &VaultProperties::OnApply);
}

}  // namespace Norvane
