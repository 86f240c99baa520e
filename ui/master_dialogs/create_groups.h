// The Master group list: the holder of a Master or GrandMaster names new
// groups from the token's free group ids and renames its groups (in place,
// in the group editor, or by copying names from another Master). Nothing
// reaches the token before OK, which writes the names in one session.
#pragma once
#include <wx/listctrl.h>
#include <wx/stattext.h>

#include "core/token/session/nr_usb_token.h"
#include "core/token/session/token_info.h"
#include "ui/admin_frame/admin_layout.h"

class wxButton;

namespace Norvane {

class CreateGroups : public AdminLayout {
 public:
  CreateGroups(wxWindow* parent, const wxString& title);

  // The controls, in reading order.
  wxStaticText* status_;
  wxListCtrl* groupList_;
  wxStaticText* help_;
  wxButton* newGroupButton_;
  wxButton* editGroupButton_;
  wxButton* syncButton_;
  wxButton* okButton_;
  wxButton* cancelButton_;

 protected:
  virtual void OnInitDialog(wxInitDialogEvent& event) { SkipEvent(event); }
  virtual void OnGroupRenamed(wxListEvent& event) { SkipEvent(event); }
  virtual void OnGroupActivated(wxListEvent& event) { SkipEvent(event); }
  virtual void OnAddGroup(wxCommandEvent& event) { SkipEvent(event); }
  virtual void OnEditGroup(wxCommandEvent& event) { SkipEvent(event); }
  virtual void OnSyncGroups(wxCommandEvent& event) { SkipEvent(event); }
  virtual void OnSave(wxCommandEvent& event) { SkipEvent(event); }
  virtual void OnClose(wxCommandEvent& event) { SkipEvent(event); }
};

class wxCreateGroups : public CreateGroups {
 public:
  // The longest group name, in UTF-16 units.
  static constexpr size_t kMaxNameUnits = 64;

  // masterSession: the operator's verified session, not owned.
  wxCreateGroups(wxWindow* parent, NrUsbToken* masterSession);

  // Rebuilds the rows from the groups, read from the token first when
  // `reread`; clears the modified flag. The number of groups.
  size_t RefreshGroupList(bool reread);
  // "New Group", else the first free "New Group <n>".
  wxString NewGroupName() const;
  // Checks `name` for the group in `row` and applies it; true when applied.
  bool ApplyGroupRename(const wxString& name, long row, bool fromLabelEdit);

  // What the group editor and the synchronisation work on.
  TokenInfo& Master() { return master_; }
  NrUsbToken* MasterSession() const { return session_; }
  bool Modified() const { return modified_; }
  // The row other than `skipRow` whose name is `name` ignoring case; -1.
  long FindOtherRow(const wxString& name, long skipRow) const;
  // The row showing the group `id`; -1.
  long RowOf(const TokenId& id) const;

 private:
  void OnInitDialog(wxInitDialogEvent& event) override;
  void OnGroupRenamed(wxListEvent& event) override;
  void OnGroupActivated(wxListEvent& event) override;
  void OnAddGroup(wxCommandEvent& event) override;
  void OnEditGroup(wxCommandEvent& event) override;
  void OnSyncGroups(wxCommandEvent& event) override;
  void OnSave(wxCommandEvent& event) override;
  void OnClose(wxCommandEvent& event) override;
  void OnCloseBox(wxCloseEvent& event);

  long SelectedRow() const;
  // Applies an open editor's text to its row first; false (editor kept,
  // focused, its text selected) when refused. The editor stays open.
  bool ApplyOpenEditor();
  void Select(long row);
  // Starts editing `row`, its editor limited to the longest name.
  void EditRow(long row);
  // Whether leaving without saving is confirmed (asked only when modified).
  bool MayLeave();
  void Save();

  NrUsbToken* session_;
  TokenInfo master_;
  bool modified_ = false;
};

}  // namespace Norvane
