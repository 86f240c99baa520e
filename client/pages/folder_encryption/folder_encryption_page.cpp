/*
 * Lists the folders that were moved into the primary Secure Drive and lets the user add, remove or
 * open one. Refresh loads the stored options and the folder entries, then rebuilds the list so
 * that row numbers index entries_. The button and activation handlers first take a PageOperation
 * and give up when it is not held. Adding and removing end in another Refresh, so the list shows
 * the state found afterwards, not an assumed result.
 */
#include "client/pages/folder_encryption/folder_encryption_page.h"

#include <wx/button.h>
#include <wx/checkbox.h>
#include <wx/listctrl.h>
#include <wx/sizer.h>
#include <wx/stattext.h>
#include <wx/utils.h>

#include <algorithm>

#include "client/progress/progress_display.h"
#include "client/secure_drive/drive_engine.h"
#include "client/secure_drive/file_transfer_texts.h"
#include "client/secure_drive/page_guard.h"
#include "client/secure_drive/security_options.h"
#include "platform/program_start.h"
#include "ui/frame/message_box.h"

namespace Norvane {
namespace {

constexpr const char* kExplanations[] = {
    "This list shows folders that reside within the primary Secure Drive but appear to be somewhere else on the "
    "computer.",
    "Some sensitive folders are expected to stay at a predefined location by the system and other applications.",
    "When you secure a folder by adding it to this list, that folder is moved into your Secure Drive and a link is "
    "created pointing to the new location.  So the folder is encrypted in the Secure Drive but it appears to be in "
    "its old location.",
    "However, when the Secure Drive is closed, files in these folders become inaccessible.",
};
constexpr int kColumnWidth = 260;
constexpr int kWrapWidth = 460;

constexpr char kColumn[] = "Secured Folder Locations";
constexpr char kRefreshLabel[] = " Refresh icons when primary Secure Drive is unlocked";
constexpr char kActionFailedCaption[] = "Action Failed";
constexpr char kNoPrimary[] = "Folders cannot be secured until you have set up a primary Secure Drive.";
constexpr char16_t kPickTitle[] = u"Select a folder to be moved into a Norvane Secure Drive.";
constexpr char kProgressCaption[] = "Norvane Encryption";
constexpr char kMovingIn[] = "Moving files into Secure Drive...";
constexpr char kNoSelectionCaption[] = "No Folder Selected";
constexpr char kSelectToRemove[] = "You must select which folder to move out of the Secure Drive.";

}  // namespace

// Both callbacks may be empty and are tested before each call. Refresh comes last because it needs
// the list and the check box.
CFolderEncDlg::CFolderEncDlg(wxWindow* parent, std::function<void()> pageChanged,
                             std::function<void()> requestPrimaryDrive)
    : wxPanel(parent, wxID_ANY),
      pageChanged_(std::move(pageChanged)),
      requestPrimaryDrive_(std::move(requestPrimaryDrive)) {
  auto* top = new wxBoxSizer(wxVERTICAL);
  for (const char* text : kExplanations) {
    auto* line = new wxStaticText(this, wxID_ANY, wxString::FromUTF8(text));
    line->Wrap(FromDIP(kWrapWidth));
    top->Add(line, 0, wxLEFT | wxRIGHT | wxTOP, 8);
  }
  list_ = new wxListCtrl(this, kSecuredFolderListId, wxDefaultPosition, FromDIP(wxSize(kWrapWidth, 140)),
                         wxLC_REPORT | wxLC_SINGLE_SEL);
  list_->InsertColumn(0, kColumn, wxLIST_FORMAT_LEFT, FromDIP(kColumnWidth));
  top->Add(list_, 1, wxEXPAND | wxALL, 8);

  auto* buttons = new wxBoxSizer(wxHORIZONTAL);
  auto* add = new wxButton(this, kAddFolderId, "Add Folder");
  auto* remove = new wxButton(this, kRemoveFolderId, "Remove Folder");
  buttons->Add(add, 0, wxRIGHT, 6);
  buttons->Add(remove, 0);
  top->Add(buttons, 0, wxLEFT | wxRIGHT, 8);
  refreshBox_ = new wxCheckBox(this, kRefreshIconsId, kRefreshLabel);
  top->Add(refreshBox_, 0, wxALL, 8);
  SetSizer(top);

  add->Bind(wxEVT_BUTTON, [this](wxCommandEvent&) { OnAddFolder(); });
  remove->Bind(wxEVT_BUTTON, [this](wxCommandEvent&) { OnRemoveFolder(); });
  list_->Bind(wxEVT_LIST_ITEM_ACTIVATED, [this](wxListEvent&) { OnOpenFolder(); });
  refreshBox_->Bind(wxEVT_CHECKBOX, [this](wxCommandEvent&) { OnRefreshIcons(); });
  Refresh();
}

// Reloads data and rows; it hides the wxWindow method of the same name, which repaints.
void CFolderEncDlg::Refresh() {
  wxBusyCursor wait;
  SecurityOptionsRecord options;
  (void)options.Load();
  refreshIcons_ = options.refreshIcons;
  refreshBox_->SetValue(refreshIcons_ != 0);
  ListSecuredFolders(this, entries_);
  // A refresh that starts while another fills the rows only reloads.
  if (refreshing_) return;
  refreshing_ = true;
  // The selection is kept by row number, not by folder, and is dropped if the new list is too
  // short.
  const long selected = list_->GetNextItem(-1, wxLIST_NEXT_ALL, wxLIST_STATE_SELECTED);
  list_->DeleteAllItems();
  for (size_t i = 0; i < entries_.size(); ++i)
    list_->InsertItem(static_cast<long>(i), wxString::FromUTF8(entries_[i].folderPath));
  // Whole paths: the column grows to its longest, never below its width
  // or that of the list.
  list_->SetColumnWidth(0, wxLIST_AUTOSIZE);
  // With a list 460 wide inside, a column autosized to 300 is widened to 460, while one of 700
  // stays and can be scrolled.
  const int least = std::max(FromDIP(kColumnWidth), list_->GetClientSize().GetWidth());
  if (list_->GetColumnWidth(0) < least) list_->SetColumnWidth(0, least);
  if (selected >= 0 && selected < list_->GetItemCount())
    list_->SetItemState(selected, wxLIST_STATE_SELECTED, wxLIST_STATE_SELECTED);
  refreshing_ = false;
}

// Returns a row that is a valid index into entries_, or -1. A null message makes the missing
// selection silent, as OnOpenFolder wants.
int CFolderEncDlg::SelectedRow(const char* message) {
  const long row = list_->GetNextItem(-1, wxLIST_NEXT_ALL, wxLIST_STATE_SELECTED);
  if (row >= 0 && static_cast<size_t>(row) < entries_.size()) return static_cast<int>(row);
  if (message != nullptr)
    (void)ShowMessageBox(this, message, kNoSelectionCaption, BoxButtons::Ok, BoxIcon::Warning);
  return -1;
}

void CFolderEncDlg::OnAddFolder() {
  // Declared first, so it is destroyed last and covers the whole operation, including the dialogs
  // and the final Refresh.
  PageOperation operation;
  if (!operation.Held()) return;
  SecureDriveRecord primary;
  // This call may unlock the drive. An empty path afterwards means there is no primary drive, and
  // the user is sent to set one up; a path without a mounted drive ends the action quietly.
  GetPrimaryDrive(this, primary, /*noUnlock=*/false);
  if (primary.path.empty()) {
    (void)ShowMessageBox(this, kNoPrimary, kActionFailedCaption, BoxButtons::Ok, BoxIcon::Warning);
    if (requestPrimaryDrive_) requestPrimaryDrive_();
    return;
  }
  if (!primary.mounted) return;
  std::string folder;
  // The folder is chosen before the busy cursor and the progress display start, so neither is up
  // while the user browses, and cancelling shows no progress at all.
  if (!BrowseForFolder(kPickTitle, this, folder)) return;
  wxBusyCursor wait;
  ProgressGuard progress(kMovingIn, kProgressCaption, /*deferred=*/false);
  (void)SecureFolder(this, folder);
  // Runs whatever SecureFolder returned, so a failed move is reflected in the list too.
  Refresh();
}

void CFolderEncDlg::OnRemoveFolder() {
  PageOperation operation;
  if (!operation.Held()) return;
  const int row = SelectedRow(kSelectToRemove);
  if (row < 0) return;
  // A copy, not a reference: Refresh refills entries_, and one that ran during the move would
  // leave a reference dangling.
  const SecuredFolderEntry entry = entries_[static_cast<size_t>(row)];
  wxBusyCursor wait;
  ProgressGuard progress(transfer_text::kMovingOut, kProgressCaption, /*deferred=*/false);
  (void)UnsecureFolder(this, entry);
  Refresh();
}

void CFolderEncDlg::OnOpenFolder() {
  PageOperation operation;
  if (!operation.Held()) return;
  const int row = SelectedRow(nullptr);
  if (row < 0) return;
  // One argument, started directly: no shell sees the path.
  (void)StartDetachedProgram({"xdg-open", entries_[static_cast<size_t>(row)].folderPath});
}

void CFolderEncDlg::OnRefreshIcons() {
  // Only the member changes here and the owner is told through pageChanged_. The next Refresh
  // replaces the value with the one in the stored options.
  refreshIcons_ = refreshBox_->GetValue() ? 1 : 0;
  if (pageChanged_) pageChanged_();
}

}  // namespace Norvane
