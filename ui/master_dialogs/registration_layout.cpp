/*
 * Builds the controls the registration layouts share and places them in the sizer a layout passes
 * in, keeping each pointer in a member. The builders of the options, the security fields and the
 * button row only create; ConnectFields reads their pointers afterwards to attach the handlers, so
 * it has to run last. AddGroups attaches the handlers of its own controls straight away. Once the
 * dialog is up, ShowSecurityFields makes the labels and offline limits follow the state of the
 * security level choice.
 */
#include "ui/master_dialogs/registration_layout.h"

#include <wx/button.h>
#include <wx/gbsizer.h>
#include <wx/renderer.h>
#include <wx/sizer.h>

#include <algorithm>
#include <initializer_list>

#include "ui/master_dialogs/operation_buttons.h"

namespace Norvane {
namespace {

// Both limits count characters, as SetMaxLength does, not the bytes of an encoded string.
constexpr int kMaxDescription = 64;
constexpr int kMaxPin = 8;

}  // namespace

// The created texts go back through the pointer references so the dialog can change them later.
// The sizer is not attached to anything yet; the caller has to add it to its own.
wxSizer* RegistrationLayout::TargetStatusRows(const wxString& label, const wxString& prompt,
                                              wxStaticText*& labelText, wxStaticText*& tokenStatus,
                                              wxStaticText*& registrationStatus) {
  auto* status = new wxFlexGridSizer(2, 4, 8);
  status->AddGrowableCol(1);
  labelText = new wxStaticText(this, wxID_ANY, label);
  status->Add(labelText);
  tokenStatus = new wxStaticText(this, wxID_ANY, prompt);
  status->Add(tokenStatus, 1, wxEXPAND);
  status->Add(new wxStaticText(this, wxID_ANY, "Current Status:"));
  registrationStatus = new wxStaticText(this, wxID_ANY, "none");
  status->Add(registrationStatus, 1, wxEXPAND);
  return status;
}

void RegistrationLayout::AddPersonalization(wxSizer& top, const wxString& caption,
                                            const std::vector<wxString>& options, int sides,
                                            const wxSize& descriptionSize) {
  // One row as the major dimension puts the options side by side. SetSelection sends no event, so
  // the first option is set without running OnPersonalizationChoice, and it needs `options` to
  // hold at least one entry.
  personalizationOptions_ = new wxRadioBox(this, wxID_ANY, caption, wxDefaultPosition, wxDefaultSize,
                                           static_cast<int>(options.size()), options.data(), 1, wxRA_SPECIFY_ROWS);
  personalizationOptions_->SetSelection(0);
  top.Add(personalizationOptions_, 0, wxEXPAND | sides, 8);

  // Three columns: the description spans the last two, while the note stands in the third beside
  // both PIN rows. That third column takes the spare width, so the PIN fields keep their size.
  auto* person = new wxGridBagSizer(4, 8);
  descriptionLabel_ = new wxStaticText(this, wxID_ANY, "Description:");
  description_ = new wxTextCtrl(this, wxID_ANY, "", wxDefaultPosition, descriptionSize);
  description_->SetMaxLength(kMaxDescription);
  pinLabel_ = new wxStaticText(this, wxID_ANY, "New PIN:");
  newPin_ = new wxTextCtrl(this, wxID_ANY, "", wxDefaultPosition, wxDefaultSize, wxTE_PASSWORD);
  newPin_->SetMaxLength(kMaxPin);
  verifyLabel_ = new wxStaticText(this, wxID_ANY, "Verify PIN:");
  verifyPin_ = new wxTextCtrl(this, wxID_ANY, "", wxDefaultPosition, wxDefaultSize, wxTE_PASSWORD);
  verifyPin_->SetMaxLength(kMaxPin);
  personalizationNote_ = new wxStaticText(this, wxID_ANY,
                                          "Personalizing this token now will prevent its\nuser from changing the "
                                          "description or adding\ngroups. These tasks will require the "
                                          "original\nregistered Master or GrandMaster.");
  person->Add(descriptionLabel_, wxGBPosition(0, 0), wxDefaultSpan, wxALIGN_CENTER_VERTICAL);
  person->Add(description_, wxGBPosition(0, 1), wxGBSpan(1, 2), wxEXPAND);
  person->Add(pinLabel_, wxGBPosition(1, 0), wxDefaultSpan, wxALIGN_CENTER_VERTICAL);
  person->Add(newPin_, wxGBPosition(1, 1), wxDefaultSpan, wxALIGN_CENTER_VERTICAL);
  person->Add(personalizationNote_, wxGBPosition(1, 2), wxGBSpan(2, 1), wxALIGN_CENTER_VERTICAL);
  person->Add(verifyLabel_, wxGBPosition(2, 0), wxDefaultSpan, wxALIGN_CENTER_VERTICAL);
  person->Add(verifyPin_, wxGBPosition(2, 1), wxDefaultSpan, wxALIGN_CENTER_VERTICAL);
  person->AddGrowableCol(2);
  top.Add(person, 0, wxEXPAND | wxALL, 8);
  // Has to follow the creation of all seven controls, since PersonalizationControls returns the
  // member pointers as they are at the call.
  for (wxWindow* control : PersonalizationControls()) control->Disable();
}

void RegistrationLayout::AddSecurity(wxSizer& top, bool tips) {
  auto* security = new wxFlexGridSizer(2, 4, 8);
  security->AddGrowableCol(1);
  securityLabel_ = new wxStaticText(this, wxID_ANY, "Security Level:");
  securityLevel_ = new wxChoice(this, wxID_ANY);
  usesLabel_ = new wxStaticText(this, wxID_ANY, "Max Offline Uses:");
  // The range is 1 to 5 and the start value 5.
  maxOfflineUses_ = new wxSpinCtrl(this, wxID_ANY, "", wxDefaultPosition, wxDefaultSize, wxSP_ARROW_KEYS, 1, 5, 5);
  // At least 50 pixels wide, more if the platform's control asks for it: a best width of 42 gives
  // 50, one of 120 stays 120. The -1 leaves the height alone.
  maxOfflineUses_->SetMinSize(wxSize(std::max(50, maxOfflineUses_->GetBestSize().x), -1));
  if (tips) {
    maxOfflineUses_->SetToolTip(
        "The maximum number of times this token can be used without getting approval from the server online.");
  }
  dateLabel_ = new wxStaticText(this, wxID_ANY, "Disable Offline Uses On:");
  offlineDeadline_ = new wxDatePickerCtrl(this, wxID_ANY);
  if (tips) {
    offlineDeadline_->SetToolTip(
        "The date at which approval from the server becomes required every time this token is used.");
  }
  security->Add(securityLabel_, 0, wxALIGN_CENTER_VERTICAL);
  security->Add(securityLevel_, 1, wxEXPAND);
  security->Add(usesLabel_, 0, wxALIGN_CENTER_VERTICAL);
  security->Add(maxOfflineUses_);
  security->Add(dateLabel_, 0, wxALIGN_CENTER_VERTICAL);
  security->Add(offlineDeadline_);
  top.Add(security, 0, wxEXPAND | wxALL, 8);
}

wxBoxSizer* RegistrationLayout::ButtonRow(const wxString& middleLabel, const wxString& middleTip,
                                          const wxString& applyTip, wxButton** middle) {
  const OperationButtons buttons = MakeOperationButtons(this, middleLabel, middleTip, applyTip);
  menuButton_ = buttons.menu;
  applyButton_ = buttons.apply;
  // A caller without a use for the middle button passes no pointer, and nothing is stored.
  if (middle != nullptr) *middle = buttons.middle;
  return buttons.row;
}

void RegistrationLayout::ShowSecurityFields(bool offline, wxWindow& separator) {
  const bool shown = securityLevel_->IsShown(), enabled = securityLevel_->IsEnabled();
  // One control stands for each set: securityLabel_ for shown and enabled, usesLabel_ for the
  // offline limits. This holds because the loops below switch each set together; a control of a
  // set changed on its own elsewhere would go unnoticed here. With the level still shown and
  // `offline` going from true to false, usesLabel_ differs and the update runs.
  if (securityLabel_->IsShown() == shown && usesLabel_->IsShown() == offline && securityLabel_->IsEnabled() == enabled)
    return;
  securityLabel_->Show(shown);
  separator.Show(shown);
  for (wxWindow* w : std::initializer_list<wxWindow*>{securityLabel_, usesLabel_, dateLabel_, offlineDeadline_,
                                                      maxOfflineUses_})
    w->Enable(enabled);
  for (wxWindow* w : std::initializer_list<wxWindow*>{usesLabel_, dateLabel_, offlineDeadline_, maxOfflineUses_})
    w->Show(offline);
  // Hidden controls take no room in a sizer, so Fit shrinks or grows the dialog to the fields now
  // shown.
  Layout();
  Refresh();
  Fit();
}

// The handlers are virtual, so binding the base's members still reaches a dialog's overrides.
// applyButton_ and the middle button are not bound here; a layout connects those itself.
void RegistrationLayout::ConnectFields() {
  using Self = RegistrationLayout;
  ConnectEvent(this, wxEVT_INIT_DIALOG, &Self::OnInitDialog);
  ConnectEvent(personalizationOptions_, wxEVT_RADIOBOX, &Self::OnPersonalizationChoice);
  ConnectEvent(securityLevel_, wxEVT_CHOICE, &Self::OnSecurityLevel);
  ConnectEvent(maxOfflineUses_, wxEVT_SPINCTRL, &Self::OnMaxUsesSpin);
  ConnectEvent(maxOfflineUses_, wxEVT_TEXT, &Self::OnMaxUsesText);
  ConnectEvent(offlineDeadline_, wxEVT_DATE_CHANGED, &Self::OnDisableDateChanged);
  ConnectEvent(menuButton_, wxEVT_BUTTON, &Self::OnMenuButton);
}

void GroupChoiceLayout::AddGroups(wxSizer& top, const wxString& help) {
  auto* groups = new wxBoxSizer(wxHORIZONTAL);
  // The single selection concerns the highlighted row only; any number of boxes can be ticked.
  groupList_ = new wxCheckListBox(this, wxID_ANY, wxDefaultPosition, wxSize(190, 150), 0, nullptr,
                                  wxLB_SINGLE | wxLB_ALWAYS_SB);
  groups->Add(groupList_, 0, wxEXPAND);
  auto* side = new wxBoxSizer(wxVERTICAL);
  groupHelp_ = new wxStaticText(this, wxID_ANY, help);
  side->Add(groupHelp_, 1, wxEXPAND | wxBOTTOM, 8);
  auto* groupButtons = new wxBoxSizer(wxHORIZONTAL);
  selectAllButton_ = new wxButton(this, wxID_ANY, "Select All");
  resetButton_ = new wxButton(this, wxID_ANY, "Reset");
  groupButtons->Add(selectAllButton_, 0, wxRIGHT, 5);
  groupButtons->Add(resetButton_);
  side->Add(groupButtons);
  groups->Add(side, 1, wxEXPAND | wxLEFT, 10);
  top.Add(groups, 0, wxEXPAND | wxALL, 8);

  using Self = GroupChoiceLayout;
  // Mouse events do not travel up to the parent as button events do, so the list itself has to be
  // the source.
  ConnectEvent(groupList_, wxEVT_LEFT_DOWN, &Self::OnGroupListClick);
  ConnectEvent(selectAllButton_, wxEVT_BUTTON, &Self::OnCheckAllGroups);
  ConnectEvent(resetButton_, wxEVT_BUTTON, &Self::OnResetGroups);
}

int GroupChoiceLayout::NameRowAt(const wxMouseEvent& event) const {
  const int row = groupList_->HitTest(event.GetPosition());
  // A box beside the group names on GTK: the toggle's cell with its padding.
  const int box = wxRendererNative::Get().GetCheckBoxSize(groupList_).GetWidth() + groupList_->FromDIP(6);
  // With a box 20 pixels wide and 6 of padding, a click at x = 25 counts as the box and gives
  // wxNOT_FOUND, one at x = 26 gives the row. A click below the last row fails on the first test.
  return row != wxNOT_FOUND && event.GetX() >= box ? row : wxNOT_FOUND;
}

}  // namespace Norvane
