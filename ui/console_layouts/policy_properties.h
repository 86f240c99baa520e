// The management-policy dialog: its layout, and its logic class that shows,
// edits and saves one policy and hands its link out.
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
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/net/management_policy.h"
#include "core/net/vault_state.h"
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

// How the policy dialog hands a policy's link out: a new e-mail message
// holding it, or the clipboard. The link module installs both once per
// process; until then each answers 50 (not supported).
struct PolicyLinkActions {
  std::function<int32_t(std::string_view subject, std::string_view lead, const VaultUrl& link,
                        std::string_view note)>
      email;
  std::function<int32_t(const VaultUrl& link)> copy;
};
void InstallPolicyLinkActions(PolicyLinkActions actions);

class wxPoProperties : public PolicyProperties {
 public:
  // Command ids on the dialog: save and close, e-mail link, copy link.
  static constexpr int kSaveAndClose = 2001;
  static constexpr int kEmailLink = 2002;
  static constexpr int kCopyLink = 2003;
  // The most groups a policy takes into its request.
  static constexpr size_t kMaxPolicyGroups = 200;

  // A new policy on the server host:port: the id text of the token to
  // duplicate (duplicate set) or of the group to distribute ("" for none),
  // and its name. gui: not owned; its token is the Master's.
  wxPoProperties(wxWindow* parent, NorvaneGui& gui, std::string_view host, int32_t port, std::string_view id,
                 std::string_view name, bool duplicate);
  // The stored policy of that id text.
  wxPoProperties(wxWindow* parent, NorvaneGui& gui, std::string_view host, int32_t port, std::string_view policyId);
  // The pass phrase is emptied; then its own members, then the layout.
  ~wxPoProperties() override;

  // 0 when the dialog may be shown; the caller reports anything else.
  int32_t LoadResult() const { return loadResult_; }
  // The name field, as UTF-8.
  std::string PolicyName() const { return policyNameText_->GetValue().utf8_string(); }
  // 0 saved or nothing to save; -1 refused (a message was shown).
  [[nodiscard]] int32_t SavePolicy();

 protected:
  void InitControls();
  void ShowRows(bool personalization, bool duplicate);

  // Marks the policy changed and lets the control go on with the event.
  void OnFieldChanged(wxCommandEvent& event) override { FieldChanged(event); }
  void OnFieldChanged(wxSpinEvent& event) override { FieldChanged(event); }
  void OnFieldChanged(wxDateEvent& event) override { FieldChanged(event); }
  void OnPurposeChoice(wxCommandEvent& event) override;
  void OnPersonalizationChoice(wxCommandEvent& event) override;
  void OnLockPersonalize(wxCommandEvent& event) override;
  void OnGroupToggled(wxCommandEvent& event) override;
  void OnGroupListClick(wxMouseEvent& event) override;
  void OnEmailLink(wxCommandEvent& event) override;
  void OnCopyLink(wxCommandEvent& event) override;
  void OnOK(wxCommandEvent& event) override;
  void OnClose(wxCommandEvent& event) override;

  void FieldChanged(wxEvent& event);
  // Focuses the name (its edit is committed) and posts `command` to the
  // dialog; false when the event already is that command.
  bool PostAsCommand(const wxCommandEvent& event, int command);
  // Saves, then hands the link out through `send`; without an id the link
  // is not available and the dialog ends.
  void HandOutLink(const std::function<int32_t(const VaultUrl&)>& send, std::string_view operation);
  int EndCode() const { return saved_ ? kEndOk : kEndCancel; }

  NorvaneGui& gui_;
  int32_t port_;
  // Read and cleared when the policy is saved.
  uint8_t policyModified_ = 0;
  bool saved_ = false;
  bool newPolicy_ = true;
  int32_t loadResult_ = 0;
  ManagementPolicy policy_;
  std::vector<GroupEntry> groups_;
  std::string host_;
  std::string idText_;
};

}  // namespace Norvane
