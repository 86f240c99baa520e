// Token registration: the holder of a Master registers connected user
// tokens to it, the holder of a GrandMaster registers Masters, one after
// another, with their groups, security level, offline limits, an optional
// personalisation locked to the operator and the flash layout. Each
// registration is one programming request from the operator's session.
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
#include "ui/admin_frame/master_dialog.h"
#include "ui/admin_frame/shared_handlers.h"
#include "ui/admin_frame/token_presence.h"

class wxButton;

namespace Norvane {

class RegisterToken : public AdminLayout {
 public:
  RegisterToken(wxWindow* parent, const wxString& title);

  // The controls, in reading order.
  wxStaticText* registeringLabel_;
  wxStaticText* tokenStatus_;
  wxStaticText* registrationStatus_;
  wxRadioBox* personalizationOptions_;
  wxStaticText* descriptionLabel_;
  wxTextCtrl* description_;
  wxStaticText* pinLabel_;
  wxTextCtrl* newPin_;
  wxStaticText* verifyLabel_;
  wxTextCtrl* verifyPin_;
  wxStaticText* personalizationNote_;
  wxStaticLine* securitySeparator_;
  wxStaticText* securityLabel_;
  wxChoice* securityLevel_;
  wxStaticText* usesLabel_;
  wxSpinCtrl* maxOfflineUses_;
  wxStaticText* dateLabel_;
  wxDatePickerCtrl* offlineDeadline_;
  wxCheckListBox* groupList_;
  wxStaticText* groupHelp_;
  wxButton* selectAllButton_;
  wxButton* resetButton_;
  wxButton* menuButton_;
  wxButton* massStorageButton_;
  wxButton* applyButton_;

  // The seven controls the personalisation option enables.
  std::array<wxWindow*, 7> PersonalizationControls() const {
    return {descriptionLabel_, description_, pinLabel_, newPin_, verifyLabel_, verifyPin_, personalizationNote_};
  }

 protected:
  virtual void OnInitDialog(wxInitDialogEvent& event) { SkipEvent(event); }
  virtual void OnPersonalizationChoice(wxCommandEvent& event) { SkipEvent(event); }
  virtual void OnSecurityLevel(wxCommandEvent& event) { SkipEvent(event); }
  virtual void OnMaxUsesSpin(wxSpinEvent& event) { SkipEvent(event); }
  virtual void OnMaxUsesText(wxCommandEvent& event) { SkipEvent(event); }
  virtual void OnDisableDateChanged(wxDateEvent& event) { SkipEvent(event); }
  virtual void OnGroupListClick(wxMouseEvent& event) { SkipEvent(event); }
  virtual void OnCheckAllGroups(wxCommandEvent& event) { SkipEvent(event); }
  virtual void OnResetGroups(wxCommandEvent& event) { SkipEvent(event); }
  virtual void OnMenuButton(wxCommandEvent& event) { SkipEvent(event); }
  virtual void OnMassStorage(wxCommandEvent& event) { SkipEvent(event); }
  virtual void OnRegister(wxCommandEvent& event) { SkipEvent(event); }
};

// The description and PIN fields of a personalisation locked to the
// operator, checked in order; each refusal is a warning over `dialog` and
// puts the focus on the field to correct. Shared with the modification
// dialog, whose layout holds the same three fields.
bool CheckPersonalizationFields(wxWindow& dialog, wxTextCtrl& description, wxTextCtrl& newPin,
                                wxTextCtrl& verifyPin);

class wxRegisterToken : public RegisterToken, public MasterDlg {
 public:
  // masterSession: the operator's verified session, not owned.
  wxRegisterToken(wxWindow* parent, NrUsbToken* masterSession);
  ~wxRegisterToken() override;

  void RefreshTokenState(bool force);
  void FillGroupList();
  bool CheckPersonalizationFields();

  // The flash-disk choices kept for the next registration.
  int StartupChoice() const { return startupChoice_; }
  int EncryptedChoice() const { return encryptedChoice_; }
  int Allocation() const { return allocation_; }

 private:
  void OnInitDialog(wxInitDialogEvent& event) override;
  void OnPersonalizationChoice(wxCommandEvent& event) override;
  void OnSecurityLevel(wxCommandEvent& event) override;
  void OnGroupListClick(wxMouseEvent& event) override;
  void OnCheckAllGroups(wxCommandEvent& event) override;
  void OnResetGroups(wxCommandEvent& event) override;
  void OnMenuButton(wxCommandEvent& event) override;
  void OnMassStorage(wxCommandEvent& event) override;
  void OnRegister(wxCommandEvent& event) override;

  // OnRegister after the busy cursor is on; every message ends it first.
  void Register(class BusyCursorScope& busy);

  TokenPresencePoll poll_;
  // The two status lines as read, before they are wrapped.
  wxString tokenStatusText_;
  wxString registrationStatusText_;
  std::vector<GroupEntry> groups_;
  bool registered_ = false;
  int startupChoice_ = 0;
  int encryptedChoice_ = 0;
  int allocation_ = 0;
};

}  // namespace Norvane
