// The vault properties sheet: its layout (three pages: General, Group
// Sharing, Access History; OK, Cancel and Apply) and its logic class on the
// vault the controller's connection has open. Cancel has no connection: it
// ends the sheet with kEndCancel whatever was changed.
#pragma once
#include <wx/button.h>
#include <wx/checkbox.h>
#include <wx/listctrl.h>
#include <wx/notebook.h>
#include <wx/panel.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>

#include <cstdint>
#include <string>
#include <vector>

#include "core/net/histories.h"
#include "core/token/card/group_entry.h"
#include "ui/admin_frame/admin_layout.h"
#include "ui/console_layouts/history_sort.h"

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

class NorvaneGui;

class wxRvProperties : public VaultProperties {
 public:
  // Reads the vault from the server (gui: not owned). A failed vault
  // information request leaves PopulateResult() non-zero: the sheet is
  // then not to be shown.
  wxRvProperties(wxWindow* parent, NorvaneGui& gui, int32_t page);

  int32_t PopulateResult() const { return populateResult_; }

  // Saves what is pending: 0 (also with nothing pending); 123 an invalid
  // name; 0x8010006E a question declined; else the server's code, reported.
  [[nodiscard]] int32_t Apply();

 protected:
  void OnNameText(wxCommandEvent& event) override;
  void OnGroupActivated(wxListEvent& event) override;
  void OnOwnershipCheck(wxCommandEvent& event) override;
  void OnHistoryColumnClick(wxListEvent& event) override;
  void OnHistoryActivated(wxListEvent& event) override;
  void OnOK(wxCommandEvent& event) override;
  void OnApply(wxCommandEvent& event) override;

  NorvaneGui& gui_;
  int32_t populateResult_ = 0;
  bool identificationChanged_ = false;
  bool privilegesChanged_ = false;
  bool mayEdit_ = false;
  bool modified_ = false;  // never cleared by Apply
  bool owner_ = false;
  HistoryComparator current_ = CompareAccessByTime;
  std::string nameAsRead_;
  std::vector<GroupEntry> tokenGroups_;
  std::vector<uint8_t> groupPrivileges_;  // one per token group
  std::vector<AccessRecord> history_;

 private:
  void FillHistory();
  void FillSharing();
  void FillGeneral();
  void DropPage(wxPanel* page);
  void MarkChanged(bool& pending);
};

}  // namespace Norvane
