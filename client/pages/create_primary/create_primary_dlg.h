// CCreatePrimaryDrvDlg ("Create Primary Secure Drive"): letter, size,
// location, groups, desktop shortcut and which user folders move into the
// primary drive. Four workers measure the folders while it is open; the
// dialog writes its choices into the caller's record and creates nothing.
#pragma once
#include <wx/dialog.h>

#include <array>
#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "client/pages/create_primary/primary_drive_rules.h"
#include "client/secure_drive/drive_records.h"
#include "core/token/card/group_entry.h"

class wxCheckBox;
class wxChoice;
class wxListCtrl;
class wxListEvent;
class wxStaticText;
class wxTextCtrl;

namespace Norvane {

// What the dialog reads from the system; tests give their own.
struct PrimaryDriveSetup {
  std::vector<GroupEntry> groups;  // the token's, sorted by name
  UserFolders folders;
  std::function<uint64_t(const std::string& path)> freeSpace;
  // A folder's size (GetFolderSize's answers); ends early once `stop` is set.
  std::function<uint64_t(const std::string& folder, const std::atomic<bool>& stop)> measure;
};
// The controller's token's groups, this user's folders, the volume's free
// space and GetFolderSize.
PrimaryDriveSetup SystemPrimaryDriveSetup();

class CCreatePrimaryDrvDlg : public wxDialog {
 public:
  static constexpr int kLetterBox = 1007;
  static constexpr int kSizeValue = 2008;
  static constexpr int kUnitBox = 1008;
  static constexpr int kAvailable = 2027;
  static constexpr int kRequired = 2028;
  static constexpr int kShortcut = 1104;
  static constexpr int kFirstFolderBox = 1100;  // to 1103
  static constexpr int kFirstSizeText = 1020;   // to 1023
  static constexpr int kGroupList = 2011;
  static constexpr int kSpecifyLocation = 2007;

  CCreatePrimaryDrvDlg(wxWindow* parent, SecureDriveRecord& record, PrimaryDriveSetup setup);
  ~CCreatePrimaryDrvDlg() override;

  void EndModal(int code) override;
  void CheckRow(long row, bool checked);

  uint64_t SizeInBytes() const { return sizeBytes_; }
  uint64_t SpaceRequired() const { return required_; }
  const std::array<bool, kPrimaryFolderCount>& FolderChoices() const { return choices_; }
  bool DesktopShortcut() const { return shortcut_; }
  // True once every folder worker has ended.
  bool WorkersDone() const;

 private:
  void StartWorkers();
  void StopWorkers();
  void OnFolderMeasured(size_t folder, uint64_t size);
  void OnFolderBox(wxCommandEvent& event);
  void RecomputeRequired();
  void OnSpecifyLocation(wxCommandEvent& event);
  bool SpecifyLocation();
  void UpdateAvailable();
  void OnOk(wxCommandEvent& event);
  void OnActivated(wxListEvent& event);
  void ShowSize(uint64_t bytes);
  bool Refuse(const char* text, const char* caption, wxWindow* focus);

  SecureDriveRecord& record_;
  PrimaryDriveSetup setup_;
  uint64_t sizeBytes_ = 0;
  uint64_t required_ = 65536;
  uint64_t available_ = 0;
  std::array<uint64_t, kPrimaryFolderCount> sizes_{};
  std::array<bool, kPrimaryFolderCount> measured_{};
  std::array<bool, kPrimaryFolderCount> choices_{};
  std::array<int, kPrimaryFolderCount> nesting_{};
  bool shortcut_ = true;
  std::vector<std::u16string> names_;

  std::atomic<bool> stop_{false};
  std::array<std::atomic<bool>, kPrimaryFolderCount> ended_{};
  std::vector<std::thread> workers_;

  wxChoice* letter_ = nullptr;
  wxTextCtrl* sizeValue_ = nullptr;
  wxChoice* unit_ = nullptr;
  wxStaticText* available_text_ = nullptr;
  wxStaticText* required_text_ = nullptr;
  wxCheckBox* shortcutBox_ = nullptr;
  std::array<wxCheckBox*, kPrimaryFolderCount> boxes_{};
  std::array<wxStaticText*, kPrimaryFolderCount> sizeTexts_{};
  wxListCtrl* list_ = nullptr;
};

}  // namespace Norvane
