// The layouts of the remote-management dialogs: the client side of a
// policy request, the Master's remote manager and the chooser of the
// duplicates that receive management changes. All three have a caption
// alone: no system menu and no close box (GTK makes them not deletable),
// so their Cancel or Close button is the only way out.
#pragma once
#include <wx/button.h>
#include <wx/checklst.h>
#include <wx/choice.h>
#include <wx/statbmp.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>

#include "ui/admin_frame/admin_layout.h"

namespace Norvane {

class PolicyRequestClient : public AdminLayout {
 public:
  PolicyRequestClient(wxWindow* parent, const wxString& title);

 protected:
  virtual void OnOK(wxCommandEvent& event) { SkipEvent(event); }
  virtual void OnCancel(wxCommandEvent& event) { SkipEvent(event); }

  wxStaticBitmap* picture_;
  wxStaticText* passwordLabel_;
  wxTextCtrl* passwordText_;
  wxButton* continueButton_;
  wxButton* cancelButton_;
  wxStaticText* statusText_;
};

class RemoteMgr : public AdminLayout {
 public:
  // The approval choice's entries; the layout selects kApprovePolicies.
  enum Approval : int { kApproveAll = 0, kApprovePolicies = 1, kApproveNothing = 2 };

  RemoteMgr(wxWindow* parent, const wxString& title);

 protected:
  virtual void OnNewPolicy(wxCommandEvent& event) { SkipEvent(event); }
  virtual void OnCancel(wxCommandEvent& event) { SkipEvent(event); }

  wxStaticBitmap* picture_;
  wxChoice* approvalChoice_;
  wxButton* newPolicyButton_;
  wxButton* closeButton_;
  wxStaticText* statusText_;
};

class DuplicateSelector : public AdminLayout {
 public:
  DuplicateSelector(wxWindow* parent, const wxString& title);

 protected:
  virtual void OnTokenListClick(wxMouseEvent& event) { SkipEvent(event); }
  virtual void OnCancel(wxCommandEvent& event) { SkipEvent(event); }

  wxCheckListBox* tokenList_;
  wxStaticText* explanationText_;
  wxButton* okButton_;
  wxButton* cancelButton_;
};

}  // namespace Norvane
