// Token clearing: the holder of a Master clears connected user tokens, the
// holder of a GrandMaster clears Masters, so that they can be given to
// someone else. One programming request with the clear operation each,
// after the questions a personalised or provisioned token asks.
#pragma once
#include <wx/stattext.h>

#include "ui/admin_frame/admin_layout.h"
#include "ui/admin_frame/master_dialog.h"
#include "ui/admin_frame/token_presence.h"

class wxButton;

namespace Norvane {

class ClearToken : public AdminLayout {
 public:
  ClearToken(wxWindow* parent, const wxString& title);

  // The controls, in reading order.
  wxStaticText* clearingLabel_;
  wxStaticText* tokenStatus_;
  wxStaticText* registrationStatus_;
  wxStaticText* explanation_;
  wxButton* menuButton_;
  wxButton* applyButton_;

 protected:
  virtual void OnInitDialog(wxInitDialogEvent& event) { SkipEvent(event); }
  virtual void OnMenuButton(wxCommandEvent& event) { SkipEvent(event); }
  virtual void OnClear(wxCommandEvent& event) { SkipEvent(event); }
};

class wxClearToken : public ClearToken, public MasterDlg {
 public:
  // masterSession: the operator's verified session, not owned.
  wxClearToken(wxWindow* parent, NrUsbToken* masterSession);

  void RefreshTokenState();

 private:
  void OnInitDialog(wxInitDialogEvent& event) override;
  void OnMenuButton(wxCommandEvent& event) override;
  void OnClear(wxCommandEvent& event) override;

  TokenPresencePoll poll_;
};

}  // namespace Norvane
