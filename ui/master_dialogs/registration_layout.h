// The parts the registration, modification and duplication layouts share:
// the personalisation fields, the security level with its offline limits,
// the list of groups with its buttons and the button row, each built and
// wired once. Every layout keeps its own texts and the order of its parts.
#pragma once
#include <wx/checklst.h>
#include <wx/choice.h>
#include <wx/datectrl.h>
#include <wx/dateevt.h>
#include <wx/radiobox.h>
#include <wx/spinctrl.h>
#include <wx/statline.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>

#include <array>
#include <vector>

#include "ui/admin_frame/admin_layout.h"

class wxBoxSizer;
class wxButton;
class wxSizer;

namespace Norvane {

class RegistrationLayout : public AdminLayout {
 public:
  wxRadioBox* personalizationOptions_ = nullptr;
  wxStaticText* descriptionLabel_ = nullptr;
  wxTextCtrl* description_ = nullptr;
  wxStaticText* pinLabel_ = nullptr;
  wxTextCtrl* newPin_ = nullptr;
  wxStaticText* verifyLabel_ = nullptr;
  wxTextCtrl* verifyPin_ = nullptr;
  wxStaticText* personalizationNote_ = nullptr;
  wxStaticText* securityLabel_ = nullptr;
  wxChoice* securityLevel_ = nullptr;
  wxStaticText* usesLabel_ = nullptr;
  wxSpinCtrl* maxOfflineUses_ = nullptr;
  wxStaticText* dateLabel_ = nullptr;
  wxDatePickerCtrl* offlineDeadline_ = nullptr;
  wxButton* menuButton_ = nullptr;
  wxButton* applyButton_ = nullptr;

  // The seven controls the personalisation option enables.
  std::array<wxWindow*, 7> PersonalizationControls() const {
    return {descriptionLabel_, description_, pinLabel_, newPin_, verifyLabel_, verifyPin_, personalizationNote_};
  }

 protected:
  RegistrationLayout(wxWindow* parent, const wxString& title) : AdminLayout(parent, title) {}

  // The rows over a single target: `label` with the token's status (first
  // `prompt`) beside it, "Current Status:" with its registration's.
  wxSizer* TargetStatusRows(const wxString& label, const wxString& prompt, wxStaticText*& labelText,
                            wxStaticText*& tokenStatus, wxStaticText*& registrationStatus);
  // The options box (added with wxEXPAND | `sides`, border 8) and under it
  // the description and PIN fields, disabled.
  void AddPersonalization(wxSizer& top, const wxString& caption, const std::vector<wxString>& options,
                          int sides, const wxSize& descriptionSize = wxDefaultSize);
  // The security level, offline uses and deadline; `tips` explains the two
  // offline limits.
  void AddSecurity(wxSizer& top, bool tips);
  // "Different Operation", the optional `middle` button (null label: none),
  // then Apply and Close on the right. Returns the row and the middle button.
  wxBoxSizer* ButtonRow(const wxString& middleLabel, const wxString& middleTip, const wxString& applyTip,
                        wxButton** middle = nullptr);
  // The security label and `separator` shown as the level choice is, the
  // offline limits when `offline`, all enabled as the choice is; lays the
  // dialog out again only on a change.
  void ShowSecurityFields(bool offline, wxWindow& separator);
  // The handlers of the parts above, the initialisation's and the menu's.
  void ConnectFields();

  virtual void OnInitDialog(wxInitDialogEvent& event) { SkipEvent(event); }
  virtual void OnPersonalizationChoice(wxCommandEvent& event) { SkipEvent(event); }
  virtual void OnSecurityLevel(wxCommandEvent& event) { SkipEvent(event); }
  virtual void OnMaxUsesSpin(wxSpinEvent& event) { SkipEvent(event); }
  virtual void OnMaxUsesText(wxCommandEvent& event) { SkipEvent(event); }
  virtual void OnDisableDateChanged(wxDateEvent& event) { SkipEvent(event); }
  virtual void OnMenuButton(wxCommandEvent& event) { SkipEvent(event); }
};

// A registration layout with the operator's groups to tick.
class GroupChoiceLayout : public RegistrationLayout {
 public:
  wxCheckListBox* groupList_ = nullptr;
  wxStaticText* groupHelp_ = nullptr;
  wxButton* selectAllButton_ = nullptr;
  wxButton* resetButton_ = nullptr;

 protected:
  using RegistrationLayout::RegistrationLayout;

  // The list with `help` and the Select All and Reset buttons beside it;
  // wires the list's click and the two buttons.
  void AddGroups(wxSizer& top, const wxString& help);
  // The row whose name (not box) the click hit, or wxNOT_FOUND.
  int NameRowAt(const wxMouseEvent& event) const;

  virtual void OnGroupListClick(wxMouseEvent& event) { SkipEvent(event); }
  virtual void OnCheckAllGroups(wxCommandEvent& event) { SkipEvent(event); }
  virtual void OnResetGroups(wxCommandEvent& event) { SkipEvent(event); }
};

}  // namespace Norvane
