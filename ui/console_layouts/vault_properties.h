// The layout of the vault properties sheet: three pages (General, Group
// Sharing, Access History) and OK, Cancel and Apply. Cancel has no
// connection: it ends the sheet with kEndCancel whatever was changed.
#pragma once
#include <wx/button.h>
#include <wx/checkbox.h>
#include <wx/listctrl.h>
#include <wx/notebook.h>
#include <wx/panel.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>

#include "ui/admin_frame/admin_layout.h"

namespace Norvane {

class VaultProperties : public AdminLayout {
 public:
  static constexpr int kNameLength = 64;
  static constexpr int kDescriptionLength = 255;
  enum Page : int { kGeneralPage = 0, kSharingPage = 1, kHistoryPage = 2 };

  VaultProperties(wxWindow* parent, const wxString& title);

 protected:
  virtual void OnNameText(wxCommandEvent& event) { SkipEvent(event); }
  virtual void OnGroupListChar(wxKeyEvent& event) { SkipEvent(event); }
  virtual void OnGroupActivated(wxListEvent& event) { SkipEvent(event); }
  virtual void OnOwnershipCheck(wxCommandEvent& event) { SkipEvent(event); }
  virtual void OnHistoryColumnClick(wxListEvent& event) { SkipEvent(event); }
  virtual void OnHistoryActivated(wxListEvent& event) { SkipEvent(event); }
  virtual void OnOK(wxCommandEvent& event) { SkipEvent(event); }
  virtual void OnApply(wxCommandEvent& event) { SkipEvent(event); }

  wxNotebook* notebook_;
  wxPanel* generalPage_;
  wxPanel* sharingPage_;
  wxPanel* historyPage_;
  wxStaticText* nameLabel_;
  wxTextCtrl* nameText_;
  wxStaticText* descriptionLabel_;
  wxTextCtrl* descriptionText_;
  wxStaticText* identifierLabel_;
  wxStaticText* identifierValue_;
  wxStaticText* capacityLabel_;
  wxStaticText* capacityBytes_;
  wxStaticText* capacityShort_;
  wxStaticText* usedLabel_;
  wxStaticText* usedBytes_;
  wxStaticText* usedShort_;
  wxStaticText* freeLabel_;
  wxStaticText* freeBytes_;
  wxStaticText* freeShort_;
  wxStaticText* generalNote_;
  wxStaticText* privilegesLabel_;
  wxStaticText* sharingFiller_;
  wxListCtrl* groupList_;
  wxStaticText* sharingNote_;
  wxCheckBox* ownershipCheck_;
  wxListCtrl* historyList_;
  wxButton* okButton_;
  wxButton* cancelButton_;
  wxButton* applyButton_;
};

}  // namespace Norvane
