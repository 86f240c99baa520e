// The layouts of the management log and of one vault session's history:
// a list each (columns come from the logic classes) and a stock button
// that ends the dialog by its id.
#pragma once
#include <wx/button.h>
#include <wx/listctrl.h>
#include <wx/stattext.h>

#include <array>

#include "ui/admin_frame/admin_layout.h"

namespace Norvane {

class ManageLogs : public AdminLayout {
 public:
  ManageLogs(wxWindow* parent, const wxString& title);

 protected:
  virtual void OnColumnClick(wxListEvent& event) { SkipEvent(event); }

  wxStaticText* headingText_;
  wxListCtrl* logList_;
  wxButton* okButton_;
};

class SessionHistory : public AdminLayout {
 public:
  // The details box's texts, label and value, row by row.
  enum Detail : int {
    kTokenLabel, kTokenValue, kVaultLabel, kVaultValue, kPrivilegeLabel, kPrivilegeValue, kTimeLabel, kTimeValue,
    kVersionLabel, kVersionValue, kAddressLabel, kAddressValue, kIdLabel, kIdValue, kDetailCount
  };

  SessionHistory(wxWindow* parent, const wxString& title);

 protected:
  virtual void OnColumnClick(wxListEvent& event) { SkipEvent(event); }

  std::array<wxStaticText*, kDetailCount> details_{};
  wxListCtrl* actionList_;
  wxButton* closeButton_;
};

}  // namespace Norvane
