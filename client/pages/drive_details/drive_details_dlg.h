// The drive details ("Norvane Secure Drive Details") and group access
// ("Change Secure Drive Group Access") dialogs of one registered drive.
// Both work on the caller's record in place.
#pragma once
#include <wx/dialog.h>

#include <cstdint>
#include <string>
#include <vector>

#include "client/secure_drive/drive_records.h"
#include "core/token/card/group_entry.h"

class wxCheckBox;
class wxChoice;
class wxListCtrl;
class wxListEvent;
class wxTextCtrl;

namespace Norvane {

struct DriveDetailRow {
  std::u16string label;
  std::u16string value;
};

// The rows of the details list: the record's four, one per group of its
// group text, and, with the driver's volume properties of a mounted drive,
// the eight volume rows.
std::vector<DriveDetailRow> DriveDetailRows(const SecureDriveRecord& record,
                                            const std::vector<uint8_t>* properties);

// True when every character fits the container's one-byte description.
bool IsNarrowDescription(std::u16string_view description);

class CDriveDetailsDlg : public wxDialog {
 public:
  static constexpr int kDetailsList = 1010;
  static constexpr int kReadOnly = 1100;
  static constexpr int kAlwaysUnlock = 1101;
  static constexpr int kLetterBox = 1007;
  static constexpr int kDescription = 1099;
  static constexpr int kChangeAccess = 1098;

  CDriveDetailsDlg(wxWindow* parent, SecureDriveRecord& record);

  // Reads the drive again and fills the controls and rows.
  void FillDetails();

 private:
  // The list as tall as its rows (within the screen).
  void FitListToRows();
  void OnOk(wxCommandEvent& event);
  void OnChangeAccess(wxCommandEvent& event);

  SecureDriveRecord& record_;
  wxListCtrl* list_ = nullptr;
  wxCheckBox* readOnly_ = nullptr;
  wxCheckBox* alwaysUnlock_ = nullptr;
  wxChoice* letter_ = nullptr;
  wxTextCtrl* description_ = nullptr;
};

class CDriveGroupsDlg : public wxDialog {
 public:
  static constexpr int kGroupList = 1102;

  // Reads the drive's groups and the groups of the controller's token.
  CDriveGroupsDlg(wxWindow* parent, SecureDriveRecord& record);

  void CheckRow(long row, bool checked);

 private:
  void OnSave(wxCommandEvent& event);
  void OnActivated(wxListEvent& event);
  // False when the user declined to take over a drive another token made.
  bool ConfirmOwnerChange();

  SecureDriveRecord& record_;
  std::vector<GroupEntry> groups_;
  TokenId masterId_{};
  std::vector<std::u16string> names_;
  wxListCtrl* list_ = nullptr;
};

}  // namespace Norvane
