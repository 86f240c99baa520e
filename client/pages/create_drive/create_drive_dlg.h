// CCreateDriveDlg ("Create a Secure Drive"): what a new secure drive needs
// (short name, description, letter, size, always-unlock, the container's
// location and the groups that may open it), checked on OK and written
// into the caller's record. It creates nothing itself.
#pragma once
#include <wx/dialog.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "client/pages/create_drive/create_drive_rules.h"
#include "client/secure_drive/drive_records.h"
#include "core/token/card/group_entry.h"

class wxCheckBox;
class wxChoice;
class wxListCtrl;
class wxListEvent;
class wxStaticText;
class wxTextCtrl;

namespace Norvane {

class CCreateDriveDlg : public wxDialog {
 public:
  enum : int {
    kShortName = 2028,
    kLetter = 1007,
    kDescription = 1099,
    kSize = 2008,
    kUnit = 1008,
    kAvailable = 2027,
    kAlwaysUnlock = 2030,
    kGroupList = 2011,
    kSpecifyLocation = 1014,
  };
  // Free bytes of the volume that holds a path; 0 when unknown.
  using FreeSpace = std::function<uint64_t(const std::string& path)>;

  // `groups`: the token's groups. A record with a path has that file as
  // its location (an empty container to make the drive in).
  CCreateDriveDlg(wxWindow* owner, SecureDriveRecord& record, std::vector<GroupEntry> groups,
                  FreeSpace freeSpace = GetFreeSpaceOfVolume);

  uint64_t SizeInBytes() const { return sizeBytes_; }
  uint64_t AvailableBytes() const { return available_; }
  const std::string& Location() const { return location_; }
  // The container when no location is chosen: the data folder, the short
  // name and ".nrv"; empty without a data folder.
  std::string DefaultPath() const;
  // Checks or unchecks a row (as a click on its box does).
  void CheckRow(long row, bool checked);

 private:
  void UpdateAvailableSpace();
  void OnShortNameChanged(wxCommandEvent& event);
  void OnSpecifyLocation(wxCommandEvent& event);
  void OnOk(wxCommandEvent& event);
  void OnActivated(wxListEvent& event);
  bool Refuse(const char* text, const char* caption, wxWindow* focus);

  SecureDriveRecord& record_;
  std::vector<GroupEntry> groups_;
  std::vector<std::u16string> names_;  // row texts, in row order
  FreeSpace freeSpace_;
  uint64_t sizeBytes_ = kDefaultDriveSize;
  uint64_t available_ = 0;
  std::string location_;
  bool filtering_ = false;

  wxTextCtrl* shortName_ = nullptr;
  wxChoice* letter_ = nullptr;
  wxTextCtrl* description_ = nullptr;
  wxTextCtrl* size_ = nullptr;
  wxChoice* unit_ = nullptr;
  wxStaticText* availableText_ = nullptr;
  wxCheckBox* alwaysUnlock_ = nullptr;
  wxListCtrl* list_ = nullptr;
};

// Reads the controller's token's groups and runs the dialog on `record`:
// true on OK, with the size in `size`.
bool RunCreateDriveDialog(wxWindow* owner, SecureDriveRecord& record, uint64_t& size);

}  // namespace Norvane
