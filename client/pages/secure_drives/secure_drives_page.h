// "Secure Drives", the first page of the main window: the registered
// drives with their state, and the drive commands (create, search, lock
// all, lock, unlock, details, open, remove from the list, delete). The
// work is the drive engine's; the page asks it and rebuilds its rows.
// Every command runs inside the page-operation guard and does nothing
// while another page operation is under way.
#pragma once
#include <wx/panel.h>

#include <functional>
#include <memory>
#include <vector>

#include "client/secure_drive/drive_records.h"

class wxImageList;
class wxListCtrl;
class wxListEvent;
class wxMenu;
class wxToolBar;

namespace Norvane {

class CSecureDriveDlg : public wxPanel {
 public:
  enum : int {
    kDriveList = 1008,
    kCreate = 4001,
    kRemove = 1032,
    kDelete = 4002,
    kSearch = 4003,
    kLock = 4004,
    kUnlock = 4005,
    kLockAll = 4006,
    kDetails = 4007,
    kOpen = 4008,
  };
  // `showCreatePrimary(true)` shows and enables the main window's "Create
  // Primary Drive", false hides and disables it.
  explicit CSecureDriveDlg(wxWindow* parent, std::function<void(bool)> showCreatePrimary = {});
  ~CSecureDriveDlg() override;

  // Reads the drives again and rebuilds the rows; a list that cannot be
  // read leaves none.
  void RefreshList();
  std::vector<SecureDriveRecord>& Drives() { return drives_; }
  // The selected row, or -1 after `message` (when not empty) in the "No
  // Secure Drive Selected" box.
  int GetSelectedDrive(const char* message);

  // One command of the toolbar or the context menu.
  void RunCommand(int id);
  // The context menu of the selected row; none without one.
  std::unique_ptr<wxMenu> ContextMenu();
  // The details dialog of the record.
  void ShowDriveDetails(SecureDriveRecord& record);
  // Before the primary drive is deleted: offers to move its secured folders
  // out. False when the user stops the deletion.
  bool MoveSecuredFoldersOut();

  wxListCtrl* List() const { return list_; }
  wxToolBar* ToolBar() const { return toolbar_; }

 private:
  void OnCreate();
  void OnSearch();
  void OnLockAll();
  void OnLock();
  void OnUnlockOrOpen(bool open);
  void OnDetails();
  void OnRemove();
  void OnDelete();
  void OnRightClick(wxListEvent& event);
  void OnActivated(wxListEvent& event);
  void OnDoubleClick();

  std::function<void(bool)> showCreatePrimary_;
  std::vector<SecureDriveRecord> drives_;
  wxListCtrl* list_ = nullptr;
  wxToolBar* toolbar_ = nullptr;
  std::unique_ptr<wxImageList> icons_;
};

// The row icons: image 0 a locked drive, image 1 an unlocked one.
wxBitmap DrivePadlock(bool open, int size);

}  // namespace Norvane
