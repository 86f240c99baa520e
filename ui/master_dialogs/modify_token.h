// Token modification: the holder of a Master or GrandMaster changes a token
// in use. A token registered to the operator's token gets its groups,
// personalisation, security level with offline limits and flash writability
// changed; one registered elsewhere only gets groups added, after its
// holder entered its PIN and answers. Each change is one programming
// request from the operator's session; the flash unlock is one of its own,
// with a choice first when the token has a read-only custom startup disk.
#pragma once
#include <wx/choice.h>
#include <wx/statline.h>
#include <wx/stattext.h>

#include <vector>

#include "ui/admin_frame/admin_layout.h"
#include "ui/admin_frame/master_dialog.h"
#include "ui/admin_frame/token_presence.h"
#include "ui/master_dialogs/registration_layout.h"

class wxButton;

namespace Norvane {

class BusyCursorScope;

class ModifyToken : public GroupChoiceLayout {
 public:
  ModifyToken(wxWindow* parent, const wxString& title);

  // The controls of its own; the shared ones are the base's.
  wxStaticText* modifyingLabel_;
  wxStaticText* tokenStatus_;
  wxStaticText* registrationStatus_;
  wxStaticLine* offlineSeparator_;
  wxButton* unlockFlashButton_;

 protected:
  virtual void OnGroupToggled(wxCommandEvent& event) { SkipEvent(event); }
  virtual void OnUnlockFlash(wxCommandEvent& event) { SkipEvent(event); }
  virtual void OnModify(wxCommandEvent& event) { SkipEvent(event); }
};

// The personalisation options of the modification dialog.
inline constexpr int kKeepPersonalization = 0;
inline constexpr int kClearPersonalization = 2;

class wxModifyToken : public ModifyToken, public MasterDlg {
 public:
  // masterSession: the operator's verified session, not owned.
  wxModifyToken(wxWindow* parent, NrUsbToken* masterSession);
  ~wxModifyToken() override;

  void RefreshTokenState();
  void FillGroupList(const std::vector<GroupEntry>& groups);
  bool CheckPersonalizationFields();
  // The groups of the rows, in row order.
  const std::vector<GroupEntry>& ListedGroups() const { return listed_; }

 private:
  void OnInitDialog(wxInitDialogEvent& event) override;
  void OnPersonalizationChoice(wxCommandEvent& event) override;
  void OnSecurityLevel(wxCommandEvent& event) override;
  void OnGroupToggled(wxCommandEvent& event) override;
  void OnGroupListClick(wxMouseEvent& event) override;
  void OnCheckAllGroups(wxCommandEvent& event) override;
  void OnResetGroups(wxCommandEvent& event) override;
  void OnMenuButton(wxCommandEvent& event) override;
  void OnUnlockFlash(wxCommandEvent& event) override;
  void OnModify(wxCommandEvent& event) override;

  void Modify(BusyCursorScope& busy);
  // Shows the target the session is bound to (read anew when `fresh`), or
  // none with `noTarget` (the usual prompt when empty).
  void ShowTarget(bool found, bool fresh, const wxString& noTarget = {});
  // After a write: the same token read anew, never another one.
  void ReadWrittenTarget();

  TokenPresencePoll poll_;
  TokenInfo record_;                    // the target as last read anew
  std::vector<GroupEntry> operatorGroups_;  // without "Everyone"
  std::vector<GroupEntry> listed_;      // one per row
  std::vector<bool> held_;              // the target held the row's group
  bool registered_ = false;
  bool modifyAll_ = false;
  wxString registrationText_;
  wxString typeWord_;
};

class ChooseFlashUnlock : public AdminLayout {
 public:
  ChooseFlashUnlock(wxWindow* parent, const wxString& title);

  wxStaticText* prompt_;
  wxChoice* partition_;
};

// Which flash partition to unlock: item 0 the custom startup disk, item 1
// (preselected) the encrypted storage. Ends with kEndOk or kEndCancel.
class wxChooseFlashUnlock : public ChooseFlashUnlock {
 public:
  explicit wxChooseFlashUnlock(wxWindow* parent);
};

}  // namespace Norvane
