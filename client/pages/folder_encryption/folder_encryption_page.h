// "Folder Encryption": the secured folders of the primary drive, with the
// commands that secure and unsecure them, and the refresh-icons choice
// (digit 9 of the options, saved with the others by the main window's
// Apply).
#pragma once
#include <wx/panel.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "client/secure_drive/secured_folders.h"

class wxCheckBox;
class wxListCtrl;
class wxListEvent;

namespace Norvane {

inline constexpr int kAddFolderId = 1015;
inline constexpr int kRemoveFolderId = 1016;
inline constexpr int kSecuredFolderListId = 1018;
inline constexpr int kRefreshIconsId = 1100;

class CFolderEncDlg : public wxPanel {
 public:
  // `pageChanged` is the main window's WMU_PAGE_CHANGED (enables Apply);
  // `requestPrimaryDrive` posts it the request to create the primary drive.
  CFolderEncDlg(wxWindow* parent, std::function<void()> pageChanged, std::function<void()> requestPrimaryDrive);

  // Rebuilds the rows and the check box.
  void Refresh();
  uint8_t RefreshIcons() const { return refreshIcons_; }

  void OnAddFolder();
  void OnRemoveFolder();
  void OnOpenFolder();
  void OnRefreshIcons();

  wxListCtrl* List() const { return list_; }
  wxCheckBox* RefreshIconsBox() const { return refreshBox_; }
  const std::vector<SecuredFolderEntry>& Entries() const { return entries_; }

 private:
  // The selected row; -1 (after the message, when one is given) when none.
  int SelectedRow(const char* message);

  std::function<void()> pageChanged_;
  std::function<void()> requestPrimaryDrive_;
  wxListCtrl* list_ = nullptr;
  wxCheckBox* refreshBox_ = nullptr;
  std::vector<SecuredFolderEntry> entries_;
  uint8_t refreshIcons_ = 1;
  bool refreshing_ = false;
};

}  // namespace Norvane
