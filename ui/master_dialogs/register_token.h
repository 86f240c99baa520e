// Token registration: the holder of a Master registers connected user
// tokens to it, the holder of a GrandMaster registers Masters, one after
// another, with their groups, security level, offline limits, an optional
// personalisation locked to the operator and the flash layout. Each
// registration is one programming request from the operator's session.
#pragma once
#include <wx/statline.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>

#include <vector>

#include "ui/admin_frame/master_dialog.h"
#include "ui/admin_frame/shared_handlers.h"
#include "ui/admin_frame/token_presence.h"
#include "ui/master_dialogs/registration_layout.h"

class wxButton;

namespace Norvane {

class RegisterToken : public GroupChoiceLayout {
 public:
  RegisterToken(wxWindow* parent, const wxString& title);

  // The controls of its own; the shared ones are the base's.
  wxStaticText* registeringLabel_;
  wxStaticText* tokenStatus_;
  wxStaticText* registrationStatus_;
  wxStaticLine* securitySeparator_;
  wxButton* massStorageButton_;

 protected:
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
