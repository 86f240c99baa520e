// The properties sheet of tokens, groups and token groups: its layout
// (General, Management, Duplicates, Access History; OK, Cancel, Apply) and
// its logic class, which saves the item and sends group and
// personalisation changes to the token's duplicates as policies.
#pragma once
#include <wx/button.h>
#include <wx/checkbox.h>
#include <wx/checklst.h>
#include <wx/listctrl.h>
#include <wx/notebook.h>
#include <wx/panel.h>
#include <wx/statline.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>
#include <wx/timer.h>

#include <cstdint>
#include <vector>

#include "core/net/histories.h"
#include "core/net/management_policy.h"
#include "core/net/vault_items.h"
#include "core/token/card/group_entry.h"
#include "ui/admin_frame/admin_layout.h"
#include "ui/console_layouts/history_sort.h"

namespace Norvane {

class NorvaneGui;

class ItemProperties : public AdminLayout {
 public:
  static constexpr int kTextLength = 128;
  enum Page : int { kGeneralPage = 0, kManagementPage = 1, kDuplicatesPage = 2, kHistoryPage = 3 };

  ItemProperties(wxWindow* parent, const wxString& title);

 protected:
  virtual void OnFieldChanged(wxCommandEvent& event) { SkipEvent(event); }
  virtual void OnClearPersonalizationLock(wxCommandEvent& event) { SkipEvent(event); }
  virtual void OnLockPersonalize(wxCommandEvent& event) { SkipEvent(event); }
  virtual void OnGroupToggled(wxCommandEvent& event) { SkipEvent(event); }
  virtual void OnGroupListClick(wxMouseEvent& event) { SkipEvent(event); }
  virtual void OnDuplicateListChar(wxKeyEvent& event) { SkipEvent(event); }
  virtual void OnBlockToggle(wxListEvent& event) { SkipEvent(event); }
  virtual void OnHistoryColumnClick(wxListEvent& event) { SkipEvent(event); }
  virtual void OnHistoryActivated(wxListEvent& event) { SkipEvent(event); }
  virtual void OnOK(wxCommandEvent& event) { SkipEvent(event); }
  virtual void OnApply(wxCommandEvent& event) { SkipEvent(event); }

  wxNotebook* notebook_;
  wxPanel* generalPage_;
  wxPanel* managementPage_;
  wxPanel* duplicatesPage_;
  wxPanel* historyPage_;
  wxStaticText* descriptionLabel_;
  wxTextCtrl* descriptionText_;
  wxStaticText* emailLabel_;
  wxTextCtrl* emailText_;
  wxStaticText* telephoneLabel_;
  wxTextCtrl* telephoneText_;
  wxStaticText* idLabel_;
  wxStaticText* idValue_;
  wxStaticText* blockNote_;
  wxCheckBox* blockCheck_;
  wxButton* resetButton_;
  wxStaticText* resetNote_;
  wxButton* changeButton_;
  wxStaticText* changeNote_;
  wxStaticLine* separator_;
  wxCheckListBox* groupList_;
  wxStaticText* groupNote_;
  wxStaticText* duplicatesLabel_;
  wxStaticText* duplicatesFiller_;
  wxListCtrl* duplicatesList_;
  wxStaticText* duplicatesNote_;
  wxListCtrl* historyList_;
  wxButton* okButton_;
  wxButton* cancelButton_;
  wxButton* applyButton_;
};

class wxItProperties : public ItemProperties {
 public:
  // item: copied. children: the item's children, not owned. listFlags: the
  // flag byte the item listing filled (not 0: the management page). gui:
  // not owned.
  wxItProperties(wxWindow* parent, const VaultItem& item, NorvaneGui& gui, int32_t page,
                 const std::vector<VaultItem>* children, uint8_t listFlags);
  ~wxItProperties() override;

  // 0 when nothing is pending or all of it was saved; else a non-zero code
  // after the user was told (kCancelledReportNothing for an empty
  // description or a cancelled choice of duplicates). A successful save
  // clears the pending state and disables Apply; the modified flag stays.
  [[nodiscard]] int32_t ApplyChanges();

  // The timer's tick: the groups that may not be removed checked again.
  void Notify();

 protected:
  // OK: without a change it ends with kEndCancel and saves nothing; else it
  // applies and ends with kEndOk, or stays open when the apply was refused.
  void OnOK(wxCommandEvent& event) override;
  // Applies; the dialog stays open whatever the outcome.
  void OnApply(wxCommandEvent& event) override;
  void OnFieldChanged(wxCommandEvent& event) override;
  void OnClearPersonalizationLock(wxCommandEvent& event) override;
  void OnLockPersonalize(wxCommandEvent& event) override;
  void OnGroupToggled(wxCommandEvent& event) override;
  void OnGroupListClick(wxMouseEvent& event) override;
  void OnBlockToggle(wxListEvent& event) override;
  void OnHistoryColumnClick(wxListEvent& event) override;
  void OnHistoryActivated(wxListEvent& event) override;

  // A handler changed something: `flag`, modified and pending, Apply
  // enabled.
  void MarkChanged(bool& flag);
  // Saves what is pending on the server: the policy to the chosen
  // duplicates first, then the item. 0, or a code after the user was told.
  [[nodiscard]] virtual int32_t SavePendingChanges();

  class RecheckTimer : public wxTimer {
   public:
    explicit RecheckTimer(wxItProperties& owner) : owner_(owner) {}
    void Notify() override { owner_.Notify(); }

   private:
    wxItProperties& owner_;
  };

  NorvaneGui& gui_;
  const std::vector<VaultItem>* children_;
  uint8_t listFlags_;
  uint8_t modified_ = 0;
  bool pending_ = false;
  bool mayEdit_ = true;
  bool identificationChanged_ = false;
  bool duplicatesChanged_ = false;
  bool managementChanged_ = false;
  bool groupsChanged_ = false;
  // Something was saved by Apply: Cancel and the close box then end with
  // kEndOk, so that the caller shows what was saved.
  bool saved_ = false;
  HistoryComparator current_ = CompareAccessByTime;
  // Released in the reverse order: the history first, the item last.
  VaultItem item_;
  ManagementPolicy policy_;
  std::vector<bool> groupChecks_;  // rows the timer checks again
  std::vector<GroupEntry> groups_;
  std::vector<AccessRecord> history_;
  RecheckTimer timer_{*this};

 private:
  void OnCancelButton(wxCommandEvent& event);
  void FillHistory();
  void FillDuplicates();
  void FillManagement();
  void FillGeneral();
  void DropPage(wxPanel* page);
  void GroupToggled(unsigned int row);
  [[nodiscard]] int32_t SendPolicyToDuplicates(std::vector<TokenId>& groupIds);
};

}  // namespace Norvane
