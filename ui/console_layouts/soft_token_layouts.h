// The layouts of the soft-token dialog (user name and PIN change) and of
// the personalisation-lock editor (the description and PIN a Master locks
// on a remote token).
#pragma once
#include <wx/button.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>

#include "ui/admin_frame/admin_layout.h"

namespace Norvane {

class ChangeSoftToken : public AdminLayout {
 public:
  static constexpr int kUserNameLength = 128;
  static constexpr int kPinLength = 256;

  ChangeSoftToken(wxWindow* parent, const wxString& title);

 protected:
  virtual void OnOK(wxCommandEvent& event) { SkipEvent(event); }

  wxStaticText* userNameLabel_;
  wxTextCtrl* userNameText_;
  wxStaticText* oldPinLabel_;
  wxTextCtrl* oldPinText_;
  wxStaticText* newPinLabel_;
  wxTextCtrl* newPinText_;
  wxStaticText* verifyLabel_;
  wxTextCtrl* verifyText_;
  wxButton* okButton_;
  wxButton* cancelButton_;
};

class LockPersonalize : public AdminLayout {
 public:
  static constexpr int kDescriptionLength = 64;
  static constexpr int kPinLength = 8;

  LockPersonalize(wxWindow* parent, const wxString& title);

 protected:
  virtual void OnOK(wxCommandEvent& event) { SkipEvent(event); }

  wxStaticText* descriptionLabel_;
  wxTextCtrl* descriptionText_;
  wxStaticText* newPinLabel_;
  wxTextCtrl* newPinText_;
  wxStaticText* verifyLabel_;
  wxTextCtrl* verifyText_;
  wxStaticText* noteText_;
  wxButton* okButton_;
  wxButton* cancelButton_;
};

}  // namespace Norvane
