// CRightClickEncDlg ("Create an Encrypted File"): the token's groups with
// check boxes, to choose who besides the token may open a new per-file
// drive. OK fills the record's group list and its text.
#pragma once
#include <wx/dialog.h>

#include <string>
#include <vector>

#include "client/secure_drive/drive_records.h"
#include "core/token/card/group_entry.h"

class wxListCtrl;
class wxListEvent;

namespace Norvane {

inline constexpr char kEveryoneGroupName[] = "Everyone";

// The checked rows of a group list (row i is names[i]) into the record's
// group text and group entries (entries for the token's own groups only),
// asking once Everyone is met whether to keep it. False, with the record
// half filled, when the answer is No or more than kMaxDriveGroups groups
// are checked (the user was told).
bool TakeCheckedGroups(wxWindow* owner, const wxListCtrl& list, const std::vector<std::u16string>& names,
                       const std::vector<GroupEntry>& groups, SecureDriveRecord& record);

class CRightClickEncDlg : public wxDialog {
 public:
  static constexpr int kGroupList = 1102;

  // `groups`: the token's groups, in the token's order.
  CRightClickEncDlg(wxWindow* owner, SecureDriveRecord& record, std::vector<GroupEntry> groups);

  // Checks or unchecks row `row` (as a click on its box does).
  void CheckRow(long row, bool checked);

 private:
  void OnOk(wxCommandEvent& event);
  void OnActivated(wxListEvent& event);

  SecureDriveRecord& record_;
  std::vector<GroupEntry> groups_;
  std::vector<std::u16string> names_;
  wxListCtrl* list_ = nullptr;
};

// Reads the controller's token's groups and runs the dialog on `record`:
// wxID_OK or wxID_CANCEL.
int RunRightClickEncDialog(wxWindow* owner, SecureDriveRecord& record);

}  // namespace Norvane
