// The layout of the management-policy dialog, and the members of its logic
// class built so far: the change handler and the destructor.
//
// Every control has the id -1: its OK and Cancel get no standard handling,
// so a layout without a logic class is never ended by them.
#pragma once
#include <wx/button.h>
#include <wx/checklst.h>
#include <wx/choice.h>
#include <wx/datectrl.h>
#include <wx/dateevt.h>
#include <wx/spinctrl.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/net/management_policy.h"
#include "core/token/card/group_entry.h"
#include "ui/admin_frame/admin_layout.h"

namespace Norvane {

class NorvaneGui;

class PolicyProperties : public AdminLayout {
 public:
  static constexpr int kNameLength = 200;
  static constexpr int kDuplicateIdLength = 14;  // "00-00-00-00-00"
  static constexpr int kPassPhraseLength = 200;
  static constexpr int kMinimumUses = 1;
  static constexpr int kMaximumUses = 2000000000;

  PolicyProperties(wxWindow* parent, const wxString& title);

 protected:
  // Text, spin and date changes share one name, one slot per event kind.
  virtual void OnFieldChanged(wxCommandEvent& event) { SkipEvent(event); }
  virtual void OnPurposeChoice(wxCommandEvent& event) { SkipEvent(event); }
  virtual void OnPersonalizationChoice(wxCommandEvent& event) { SkipEvent(event); }
  virtual void OnLockPersonalize(wxCommandEvent& event) { SkipEvent(event); }
  virtual void OnFieldChanged(wxSpinEvent& event) { SkipEvent(event); }
  virtual void OnFieldChanged(wxDateEvent& event) { SkipEvent(event); }
  virtual void OnGroupToggled(wxCommandEvent& event) { SkipEvent(event); }
  virtual void OnGroupListClick(wxMouseEvent& event) { SkipEvent(event); }
  virtual void OnEmailLink(wxCommandEvent& event) { SkipEvent(event); }
  virtual void OnCopyLink(wxCommandEvent& event) { SkipEvent(event); }
  virtual void OnOK(wxCommandEvent& event) { SkipEvent(event); }
  virtual void OnClose(wxCommandEvent& event) { SkipEvent(event); }

  wxStaticText* nameLabel_;
  wxStaticText* purposeLabel_;
  wxChoice* purposeChoice_;
  wxStaticText* personalizationLabel_;
  wxChoice* personalizationChoice_;
  wxButton* settingsButton_;
  wxStaticText* duplicateLabel_;
  wxTextCtrl* duplicateIdText_;
  wxStaticText* duplicateNote_;
  wxStaticText* passPhraseLabel_;
  wxTextCtrl* passPhraseText_;
  wxStaticText* usesLabel_;
  wxSpinCtrl* usesSpin_;
  wxStaticText* expiryLabel_;
  wxDatePickerCtrl* expiryDate_;
  wxCheckListBox* groupList_;
  wxStaticText* groupNote_;
  wxButton* emailButton_;
  wxButton* copyButton_;
  wxButton* okButton_;
  wxButton* cancelButton_;
  wxTextCtrl* policyNameText_;
};

class wxPoProperties : public PolicyProperties {
 public:
  // A new policy: the server's host and port, the id text of the token or
  // group it is for ("" for none) and its name. gui: not owned.
  wxPoProperties(wxWindow* parent, NorvaneGui& gui, std::string_view host, int32_t port, std::string_view id,
                 std::string_view name);
  // Empties the pass phrase; then its own members, then the layout.
  ~wxPoProperties() override;

 protected:
  // Marks the policy changed and lets the control go on with the event.
  void OnFieldChanged(wxCommandEvent& event) override { FieldChanged(event); }
  void OnFieldChanged(wxSpinEvent& event) override { FieldChanged(event); }
  void OnFieldChanged(wxDateEvent& event) override { FieldChanged(event); }

  void FieldChanged(wxEvent& event);

  NorvaneGui& gui_;
  int32_t port_;
  // Read and cleared when the policy is saved.
  uint8_t policyModified_ = 0;
  ManagementPolicy policy_;
  std::vector<GroupEntry> groups_;
  std::string host_;
  std::string idText_;
};

}  // namespace Norvane
