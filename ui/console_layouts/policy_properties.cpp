/*
 * Builds the controls of the policy dialog and routes their events to virtual handlers. Three
 * titled boxes are stacked in a column that takes the spare height, with the button row below, and
 * the events are connected once the layout is set. The handlers of this class only skip the event;
 * a derived class overrides them and fills the choices and the group list, which start empty. The
 * control pointers are the state both classes share.
 */
#include "ui/console_layouts/policy_properties.h"

#include <wx/sizer.h>
#include <wx/statbox.h>

#include <algorithm>

#include "ui/console_layouts/layout_parts.h"

namespace Norvane {

// The control pointers have no initial values, so each must be assigned here before a derived
// constructor uses it. The windows belong to their wxWidgets parents and are not deleted by hand.
PolicyProperties::PolicyProperties(wxWindow* parent, const wxString& title) : AdminLayout(parent, title) {
  auto* main = new wxBoxSizer(wxVERTICAL);
  // FromDIP scales the size to the display: at 150% the minimum becomes 705 by 570 pixels.
  main->SetMinSize(FromDIP(wxSize(470, 380)));
  auto* column = new wxBoxSizer(wxVERTICAL);
  const int labelFlags = wxALIGN_RIGHT | wxALIGN_CENTER_VERTICAL;

  auto* general = new wxStaticBoxSizer(wxVERTICAL, this, "General Settings");
  // The controls of a titled box are children of the box, not of the dialog. The variable is
  // pointed at the next box before each later section; otherwise controls would get the wrong
  // parent.
  wxWindow* box = general->GetStaticBox();
  // Two columns, filled from left to right, so every label must be followed by exactly one field
  // or row; one extra or missing Add shifts all that follows.
  auto* generalGrid = new wxFlexGridSizer(2, FromDIP(wxSize(8, 6)));
  nameLabel_ = new wxStaticText(box, wxID_ANY, "Policy Name:");
  generalGrid->Add(nameLabel_, 0, labelFlags);
  policyNameText_ = NewTextField(box, FromDIP(wxSize(300, -1)), kNameLength);
  generalGrid->Add(policyNameText_, 0, wxALIGN_CENTER_VERTICAL);
  purposeLabel_ = new wxStaticText(box, wxID_ANY, "Policy Purpose:");
  generalGrid->Add(purposeLabel_, 0, labelFlags);
  // The choices are empty until the logic class fills and selects them.
  purposeChoice_ = new wxChoice(box, wxID_ANY);
  generalGrid->Add(purposeChoice_, 0, wxALIGN_CENTER_VERTICAL);
  personalizationLabel_ = new wxStaticText(box, wxID_ANY, "Personalization:");
  generalGrid->Add(personalizationLabel_, 0, labelFlags);
  // The choice and its button share one grid cell, so they need a sizer of their own.
  auto* personalizationRow = new wxBoxSizer(wxHORIZONTAL);
  personalizationChoice_ = new wxChoice(box, wxID_ANY);
  personalizationRow->Add(personalizationChoice_, 0, wxALIGN_CENTER_VERTICAL);
  settingsButton_ = new wxButton(box, wxID_ANY, "Settings");
  personalizationRow->Add(settingsButton_, 0, wxALIGN_CENTER_VERTICAL | wxLEFT, 5);
  generalGrid->Add(personalizationRow, 0, wxALIGN_CENTER_VERTICAL);
  duplicateLabel_ = new wxStaticText(box, wxID_ANY, "Duplicate ID:");
  generalGrid->Add(duplicateLabel_, 0, labelFlags);
  auto* duplicateRow = new wxBoxSizer(wxHORIZONTAL);
  duplicateIdText_ = NewTextField(box, wxDefaultSize, kDuplicateIdLength);
  // ChangeValue sends no text event, so the initial text never counts as an edit. Five pairs and
  // four dashes fill kDuplicateIdLength, 14.
  duplicateIdText_->ChangeValue("00-00-00-00-00");
  duplicateRow->Add(duplicateIdText_, 0, wxALIGN_CENTER_VERTICAL);
  duplicateNote_ = new wxStaticText(box, wxID_ANY, "(ID of the USB token to be duplicated)");
  duplicateRow->Add(duplicateNote_, 0, wxALIGN_CENTER_VERTICAL | wxLEFT, 5);
  generalGrid->Add(duplicateRow, 0, wxALIGN_CENTER_VERTICAL);
  general->Add(generalGrid, 0, wxALL, 5);
  column->Add(general, 0, wxEXPAND);
  // The spacers between the boxes share the height left over when the dialog is taller than its
  // contents.
  column->AddStretchSpacer();

  auto* requirements = new wxStaticBoxSizer(wxVERTICAL, this, "Policy Requirements");
  box = requirements->GetStaticBox();
  auto* requirementsGrid = new wxFlexGridSizer(2, FromDIP(wxSize(8, 6)));
  passPhraseLabel_ = new wxStaticText(box, wxID_ANY, "Pass Phrase:");
  requirementsGrid->Add(passPhraseLabel_, 0, labelFlags);
  passPhraseText_ = NewTextField(box, FromDIP(wxSize(300, -1)), kPassPhraseLength, wxTE_PASSWORD);
  requirementsGrid->Add(passPhraseText_, 0, wxALIGN_CENTER_VERTICAL);
  usesLabel_ = new wxStaticText(box, wxID_ANY, "Maximum Uses:");
  requirementsGrid->Add(usesLabel_, 0, labelFlags);
  auto* usesRow = new wxBoxSizer(wxHORIZONTAL);
  // The last three numbers are the minimum, the maximum and the start value, so the control opens
  // at 1. The maximum of 2000000000 still fits a 32-bit int.
  usesSpin_ = new wxSpinCtrl(box, wxID_ANY, wxEmptyString, wxDefaultPosition, wxDefaultSize, wxSP_ARROW_KEYS,
                             kMinimumUses, kMaximumUses, kMinimumUses);
  // GTK's spin button with its two buttons needs more than 100 pixels.
  usesSpin_->SetMinSize(wxSize(std::max(FromDIP(100), usesSpin_->GetBestSize().x), -1));
  usesRow->Add(usesSpin_, 0, wxALIGN_CENTER_VERTICAL);
  usesRow->AddStretchSpacer();
  expiryLabel_ = new wxStaticText(box, wxID_ANY, "Usable Until:");
  usesRow->Add(expiryLabel_, 0, wxALIGN_CENTER_VERTICAL | wxLEFT, 10);
  // Without a date given, the control starts at today.
  expiryDate_ = new wxDatePickerCtrl(box, wxID_ANY);
  usesRow->Add(expiryDate_, 0, wxALIGN_CENTER_VERTICAL | wxLEFT, 5);
  requirementsGrid->Add(usesRow, 0, wxEXPAND);
  // Column 1 holds the fields. Only because it grows, and the row above expands into it, does the
  // spacer in that row have room to push the date to the right edge.
  requirementsGrid->AddGrowableCol(1);
  requirements->Add(requirementsGrid, 0, wxEXPAND | wxALL, 5);
  column->Add(requirements, 0, wxEXPAND);
  column->AddStretchSpacer();

  auto* groups = new wxStaticBoxSizer(wxVERTICAL, this, "Groups to Distribute");
  box = groups->GetStaticBox();
  auto* groupRow = new wxBoxSizer(wxHORIZONTAL);
  // The count 0 with a null array makes an empty list; the scroll bar is shown even then.
  groupList_ = new wxCheckListBox(box, wxID_ANY, wxDefaultPosition, FromDIP(wxSize(190, 100)), 0, nullptr,
                                  wxLB_SINGLE | wxLB_ALWAYS_SB);
  groupRow->Add(groupList_, 0);
  groupNote_ = new wxStaticText(box, wxID_ANY,
                                "Leave a check by every group\nthat this policy should distribute\n"
                                "to one or more remote USB tokens.\n\nA USB token can open any vault\n"
                                "that gives access to a group that\nthe USB token is a member of.");
  groupRow->Add(groupNote_, 0, wxLEFT, 10);
  groups->Add(groupRow, 0, wxALL, 5);
  column->Add(groups, 0, wxEXPAND);
  // Proportion 1 gives the column all spare height, while the button row, added with 0, keeps its
  // own.
  main->Add(column, 1, wxEXPAND | wxLEFT | wxRIGHT | wxTOP, 15);

  auto* buttons = new wxBoxSizer(wxHORIZONTAL);
  // The four buttons are children of the dialog itself, unlike the controls in the boxes.
  emailButton_ = new wxButton(this, wxID_ANY, "Send Policy E-mail");
  emailButton_->SetToolTip("Send a link to this policy in an e-mail");
  buttons->Add(emailButton_, 0);
  copyButton_ = new wxButton(this, wxID_ANY, "Copy Policy Link");
  copyButton_->SetToolTip("Copy a link to this policy to be pasted as text");
  buttons->Add(copyButton_, 0, wxLEFT, 5);
  buttons->AddStretchSpacer();
  okButton_ = new wxButton(this, wxID_ANY, "OK");
  buttons->Add(okButton_, 0, wxLEFT, 10);
  cancelButton_ = new wxButton(this, wxID_ANY, "Cancel");
  buttons->Add(cancelButton_, 0, wxLEFT, 5);
  main->Add(buttons, 0, wxEXPAND | wxALL, 15);
  // Makes Enter press OK.
  okButton_->SetDefault();
  SetMainSizer(main);

  // OnFieldChanged is one name for three event kinds: pick the slot.
  const auto textChanged = static_cast<void (PolicyProperties::*)(wxCommandEvent&)>(&PolicyProperties::OnFieldChanged);
  const auto spinChanged = static_cast<void (PolicyProperties::*)(wxSpinEvent&)>(&PolicyProperties::OnFieldChanged);
  const auto dateChanged = static_cast<void (PolicyProperties::*)(wxDateEvent&)>(&PolicyProperties::OnFieldChanged);
  // A pointer to a virtual member calls the override, so these connections reach the derived class
  // without being repeated there.
  ConnectEvent(policyNameText_, wxEVT_TEXT, textChanged);
  ConnectEvent(purposeChoice_, wxEVT_CHOICE, &PolicyProperties::OnPurposeChoice);
  ConnectEvent(personalizationChoice_, wxEVT_CHOICE, &PolicyProperties::OnPersonalizationChoice);
  ConnectEvent(settingsButton_, wxEVT_BUTTON, &PolicyProperties::OnLockPersonalize);
  ConnectEvent(duplicateIdText_, wxEVT_TEXT, textChanged);
  ConnectEvent(passPhraseText_, wxEVT_TEXT, textChanged);
  ConnectEvent(usesSpin_, wxEVT_SPINCTRL, spinChanged);
  // The arrows send a spin event and typing sends a text event, so both are connected. One change
  // may arrive twice, which does no harm to a handler that only marks the policy changed.
  ConnectEvent(usesSpin_, wxEVT_TEXT, textChanged);
  ConnectEvent(expiryDate_, wxEVT_DATE_CHANGED, dateChanged);
  ConnectEvent(groupList_, wxEVT_CHECKLISTBOX, &PolicyProperties::OnGroupToggled);
  // Comes before the list handles the click itself; unless the handler skips the event, the list
  // does not get it.
  ConnectEvent(groupList_, wxEVT_LEFT_DOWN, &PolicyProperties::OnGroupListClick);
  ConnectEvent(emailButton_, wxEVT_BUTTON, &PolicyProperties::OnEmailLink);
  ConnectEvent(copyButton_, wxEVT_BUTTON, &PolicyProperties::OnCopyLink);
  ConnectEvent(okButton_, wxEVT_BUTTON, &PolicyProperties::OnOK);
  ConnectEvent(cancelButton_, wxEVT_BUTTON, &PolicyProperties::OnClose);
}

}  // namespace Norvane
