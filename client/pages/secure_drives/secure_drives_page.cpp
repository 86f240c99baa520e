/*
 * Lists the known Secure Drives with their lock state and runs the commands on them from a
 * toolbar, a context menu or an activated row. All three ways lead to RunCommand, which allows one
 * page operation at a time and picks the handler. A handler finds its drive through the selected
 * row, which is also the index into drives_, lets the drive functions do the work and then calls
 * RefreshList. That rebuilds rows and drives_ together, so the two must never be changed
 * separately.
 */
#include "client/pages/secure_drives/secure_drives_page.h"

#include <sys/stat.h>
#include <wx/artprov.h>
#include <wx/imaglist.h>
#include <wx/listctrl.h>
#include <wx/menu.h>
#include <wx/sizer.h>
#include <wx/toolbar.h>
#include <wx/utils.h>

#include <algorithm>

#include "client/pages/create_drive/create_drive_dlg.h"
#include "client/pages/drive_details/drive_details_dlg.h"
#include "client/progress/progress_display.h"
#include "client/secure_drive/container_search.h"
#include "client/secure_drive/create_drive.h"
#include "client/secure_drive/drive_engine.h"
#include "client/secure_drive/engine_services.h"
#include "client/secure_drive/file_transfer_texts.h"
#include "client/secure_drive/page_guard.h"
#include "client/secure_drive/per_file_encryption.h"
#include "client/secure_drive/secure_drive_results.h"
#include "client/secure_drive/secured_folders.h"
#include "core/token/codec/text.h"
#include "ui/frame/message_box.h"

namespace Norvane {
namespace {

constexpr char kTokenCaption[] = "USB token Encryption";
constexpr char kNoSelectionCaption[] = "No Secure Drive Selected";
constexpr char kSelectLock[] = "You must select which Secure Drive to lock from the list.";
constexpr char kSelectUnlock[] = "You must select which Secure Drive to unlock from the list.";
constexpr char kSelectOpen[] = "You must select which Secure Drive to explore from the list.";
constexpr char kSelectDetails[] = "You must select which Secure Drive to view details of from the list.";
constexpr char kSelectRemove[] = "You must select which Secure Drive to remove from the list.";
constexpr char kSelectDelete[] = "You must select which Secure Drive to delete from the list.";

constexpr char kCreating[] = "Creating Secure Drive. Please wait...";
constexpr char kCreatedCaption[] = "Secure Drive Created";
constexpr char kCreated[] =
    "The Secure Drive has been created successfully.\r\n\r\nImportant Notice:\r\nYour USB token will be required to "
    "access any files within this Secure Drive. If your USB token is ever lost or stolen the data within this Secure "
    "Drive may become unrecoverable. As with all electronic storage, you should keep backups of all important "
    "documents on at least one other media such as a CD or DVD.";
constexpr char16_t kSearchTitle[] = u"Select a location you would like to search for USB token Secure Drives in.";
constexpr char kSearching[] = "Searching for Secure Drives. Please wait...";
constexpr char kUnlocking[] = "Unlocking Secure Drive. Please wait...";
constexpr char kOpening[] = "Opening Secure Drive in the file manager...";
constexpr char kNotConfiguredCaption[] = "Secure Drive Not Configured";
constexpr char kNotConfigured[] = "This Secure Drive has not yet been configured. You may configure it right now.";
constexpr char kCannotRemoveCaption[] = "Cannot Remove Secure Drive";
constexpr char kCannotRemove[] =
    "The primary Secure Drive cannot be removed from the drive list. If you no longer want the primary Secure Drive "
    "you may delete it.";
constexpr char kDeletingCaption[] = "Deleting Secure Drive";
constexpr char kDeleteQuestion[] =
    "You are about to permanently delete this Secure Drive. All data stored in this Secure Drive will be lost.\n\n"
    "Are you sure you want to continue?";
constexpr char kMoveFoldersOutQuestion[] =
    "The primary Secure Drive is getting deleted and there are still some secured folders located within the "
    "Secure Drive.\n\nWould you like to move these folders out of the Secure Drive before it is deleted?";
constexpr char kDeleteAnywayQuestion[] =
    "Some or all of the folders could not be moved out of the Secure Drive.\n\nDo you still want to delete the "
    "Secure Drive?";

// The % at index 2 is replaced by the drive's letter in RefreshList, so the position matters.
constexpr char16_t kMountedSuffix[] = u" (%:)";
constexpr int32_t kCreateDriveNumber = 18;  // S:
constexpr int kRowIconSize = 16;
constexpr int kToolImageSize = 32;

struct Column {
  const char* header;
  int width;
};
constexpr Column kColumns[] = {{"Short Name", 148}, {"Description", 230}, {"Status", 55}, {"Size", 60}};
// A column whose width must fit its widest text, header included; column is an index into
// kColumns.
struct FitColumn {
  int column;
  const char* texts[3];
};
constexpr FitColumn kFitColumns[] = {{2, {"Status", "Unlocked", "Locked"}}, {3, {"Size", "999.9 MB", "0 MB"}}};
// Room beside a cell's text: GTK's cell margins and the header's sort arrow.
constexpr int kColumnPadding = 28;

// A toolbar button; an entry with id 0 is a separator and has no tooltip.
struct Tool {
  int id;
  const char* tooltip;
};
const Tool kTools[] = {
    {CSecureDriveDlg::kCreate, "Create a new Secure Drive."},
    {CSecureDriveDlg::kSearch, "Search for Secure Drives on this system."},
    {CSecureDriveDlg::kLockAll, "Lock every Secure Drive on the system."},
    {0, nullptr},
    {CSecureDriveDlg::kLock, "Lock the selected Secure Drive."},
    {CSecureDriveDlg::kUnlock, "Unlock the selected Secure Drive."},
    {CSecureDriveDlg::kDetails, "View details for the selected Secure Drive."},
    {CSecureDriveDlg::kOpen, "Open selected Secure Drive in the file manager."},
    {CSecureDriveDlg::kRemove, "Remove the selected Secure Drive from the list."},
    {CSecureDriveDlg::kDelete, "Delete the selected Secure Drive."},
    {0, nullptr},
};

wxString Wide(const std::u16string& text) { return wxString(std::wstring(text.begin(), text.end())); }
wxString TokenCaption() { return wxString::FromUTF8(ApplyTokenWording(kTokenCaption)); }

// Two padlocks side by side: every drive.
wxBitmap TwoPadlocks(int size) {
  // Each padlock takes two thirds of the side and is moved by one third. At 32 pixels that is 21
  // pixels moved by 10, so the pair just fits.
  wxImage one = DrivePadlock(false, size * 2 / 3).ConvertToImage();
  wxImage both(size, size);
  both.InitAlpha();
  // InitAlpha makes the image opaque, so it is cleared to leave the background see-through.
  std::fill(both.GetAlpha(), both.GetAlpha() + size * size, 0);
  both.Paste(one, 0, size / 3);
  // Blended with compose, because a plain paste would let the transparent parts of the second
  // padlock wipe out the first where they overlap.
  both.Paste(one, size / 3, 0, wxIMAGE_ALPHA_BLEND_COMPOSE);
  return wxBitmap(both);
}

wxBitmap ToolImage(int id, wxSize size) {
  switch (id) {
    case CSecureDriveDlg::kCreate: return wxArtProvider::GetBitmap(wxART_NEW, wxART_TOOLBAR, size);
    case CSecureDriveDlg::kSearch: return wxArtProvider::GetBitmap(wxART_FIND, wxART_TOOLBAR, size);
    case CSecureDriveDlg::kLockAll: return TwoPadlocks(size.GetWidth());
    case CSecureDriveDlg::kLock: return DrivePadlock(false, size.GetWidth());
    case CSecureDriveDlg::kUnlock: return DrivePadlock(true, size.GetWidth());
    case CSecureDriveDlg::kDetails: return wxArtProvider::GetBitmap(wxART_INFORMATION, wxART_TOOLBAR, size);
    case CSecureDriveDlg::kOpen: return wxArtProvider::GetBitmap(wxART_FOLDER_OPEN, wxART_TOOLBAR, size);
    case CSecureDriveDlg::kRemove: return wxArtProvider::GetBitmap(wxART_MINUS, wxART_TOOLBAR, size);
    case CSecureDriveDlg::kDelete: return wxArtProvider::GetBitmap(wxART_DELETE, wxART_TOOLBAR, size);
  }
  return wxNullBitmap;
}

}  // namespace

// Draws the padlock pixel by pixel at the size asked for, so that row icons and toolbar images
// share one shape. Pixels left unpainted stay transparent.
wxBitmap DrivePadlock(bool open, int size) {
  wxImage image(size, size);
  image.InitAlpha();
  std::fill(image.GetAlpha(), image.GetAlpha() + size * size, 0);
  auto paint = [&](int x, int y, unsigned char r, unsigned char g, unsigned char b) {
    if (x < 0 || y < 0 || x >= size || y >= size) return;
    image.SetRGB(x, y, r, g, b);
    image.SetAlpha(x, y, 255);
  };
  const double s = size;
  // The shackle: a half ring over the body, lifted and set aside when open.
  const double cx = open ? s * 0.68 : s * 0.5, cy = open ? s * 0.36 : s * 0.46;
  // All measures are parts of the side. At 100 pixels the ring lies between radius 18 and 30,
  // around (50, 46) when closed and (68, 36) when open.
  const double outer = s * 0.30, inner = s * 0.18;
  for (int y = 0; y < size; ++y)
    for (int x = 0; x < size; ++x) {
      // The half measures from the centre of the pixel and not from its corner, which keeps the
      // ring even on both sides.
      const double dx = x + 0.5 - cx, dy = y + 0.5 - cy;
      const double d2 = dx * dx + dy * dy;
      const bool ring = d2 <= outer * outer && d2 >= inner * inner && dy <= 0;
      // Short straight ends below the half ring. At 100 pixels the open shackle's ends reach from
      // 36 to 48 and so still touch the body, which starts at 46.
      const bool legs = dy > 0 && dy < s * 0.12 && std::abs(dx) >= inner && std::abs(dx) <= outer;
      if (ring || legs) paint(x, y, 0x70, 0x70, 0x78);
    }
  // Cut down to whole pixels, with bottom and right exclusive: at 16 pixels the body covers rows 7
  // to 14 and columns 1 to 13.
  const int top = int(s * 0.46), bottom = int(s * 0.94), left = int(s * 0.12), right = int(s * 0.88);
  // Painted after the shackle, so the body covers the ends that reach into it.
  for (int y = top; y < bottom; ++y)
    for (int x = left; x < right; ++x) {
      const bool edge = y == top || y == bottom - 1 || x == left || x == right - 1;
      if (edge) paint(x, y, 0x8a, 0x60, 0x00);
      else paint(x, y, open ? 0x5c : 0xe0, open ? 0xb8 : 0xa8, open ? 0x5c : 0x20);
    }
  return wxBitmap(image);
}

CSecureDriveDlg::CSecureDriveDlg(wxWindow* parent, std::function<void(bool)> showCreatePrimary)
    : wxPanel(parent, wxID_ANY), showCreatePrimary_(std::move(showCreatePrimary)) {
  auto* top = new wxBoxSizer(wxVERTICAL);
  list_ = new wxListCtrl(this, kDriveList, wxDefaultPosition, wxDefaultSize,
                         wxLC_REPORT | wxLC_SINGLE_SEL | wxBORDER_SUNKEN);
  for (const Column& c : kColumns) list_->AppendColumn(c.header, wxLIST_FORMAT_LEFT, FromDIP(c.width));
  // The state and size columns hold their longest texts whole, in this font.
  const int padding = FromDIP(kColumnPadding);
  for (const FitColumn& fit : kFitColumns) {
    // Starts from the width in kColumns and only grows, so a small font does not make the column
    // narrower.
    int width = list_->GetColumnWidth(fit.column);
    for (const char* text : fit.texts) width = std::max(width, list_->GetTextExtent(text).GetWidth() + padding);
    list_->SetColumnWidth(fit.column, width);
  }
  const int iconSize = FromDIP(kRowIconSize);
  icons_ = std::make_unique<wxImageList>(iconSize, iconSize, true);
  // The order sets the image numbers that RefreshList uses: 0 is locked, 1 is unlocked.
  icons_->Add(DrivePadlock(false, iconSize));
  icons_->Add(DrivePadlock(true, iconSize));
  // SetImageList leaves ownership with the page, which is why the destructor has to detach the
  // images.
  list_->SetImageList(icons_.get(), wxIMAGE_LIST_SMALL);
  top->Add(list_, 1, wxEXPAND | wxALL, FromDIP(6));

  // Without a toolbar the page goes on: the context menu has the commands.
  toolbar_ = new wxToolBar(this, wxID_ANY, wxDefaultPosition, wxDefaultSize,
                           wxTB_FLAT | wxTB_HORIZONTAL | wxTB_NODIVIDER);
  if (toolbar_) {
    const wxSize imageSize = FromDIP(wxSize(kToolImageSize, kToolImageSize));
    toolbar_->SetToolBitmapSize(imageSize);
    for (const Tool& t : kTools) {
      if (t.id == 0) {
        toolbar_->AddSeparator();
        continue;
      }
      toolbar_->AddTool(t.id, wxEmptyString, ToolImage(t.id, imageSize), wxString(t.tooltip).Left(80));
    }
    // Needed after the last tool is added; without it the toolbar does not show its tools
    // properly.
    toolbar_->Realize();
    top->Add(toolbar_, 0, wxEXPAND | wxLEFT | wxRIGHT | wxBOTTOM, FromDIP(6));
    toolbar_->Bind(wxEVT_TOOL, [this](wxCommandEvent& e) { RunCommand(e.GetId()); });
  }
  SetSizer(top);

  list_->Bind(wxEVT_LIST_ITEM_RIGHT_CLICK, &CSecureDriveDlg::OnRightClick, this);
  list_->Bind(wxEVT_LIST_ITEM_ACTIVATED, &CSecureDriveDlg::OnActivated, this);
  // Skipped after the handler, so the list still gets the double click and can select and activate
  // the row.
  list_->Bind(wxEVT_LEFT_DCLICK, [this](wxMouseEvent& e) {
    OnDoubleClick();
    e.Skip();
  });
}

// icons_ is destroyed before the base class destroys the child windows, so the list would be left
// with a pointer to freed images if it were not detached here.
CSecureDriveDlg::~CSecureDriveDlg() { list_->SetImageList(nullptr, wxIMAGE_LIST_SMALL); }

void CSecureDriveDlg::RefreshList() {
  wxBusyCursor busy;
  std::vector<SecureDriveRecord> records;
  // A list that cannot be read leaves no rows, so that no command reaches a
  // record that is gone or another. Without the daemon the records still
  // stand, all locked (nothing is mounted without it). Refreshes run on
  // timers: they tell nobody (the drive commands do).
  const int read = RefreshDriveList(nullptr, records);
  if (read != kRefreshDriveListOk && read != kRefreshDriveListNoMountedList) records.clear();
  // Read before the rows are deleted, which loses the selection. It is put back below by row
  // number if the new list is still long enough.
  const long selected = list_->GetNextItem(-1, wxLIST_NEXT_ALL, wxLIST_STATE_SELECTED);
  list_->DeleteAllItems();
  // Row i shows drives_[i]; the handlers rely on this to get from the selection to the record.
  drives_ = std::move(records);
  bool primary = false;
  for (size_t i = 0; i < drives_.size(); ++i) {
    const SecureDriveRecord& r = drives_[i];
    primary = primary || r.primaryDrive;
    std::u16string name = r.shortName;
    if (r.mounted) {
      std::u16string suffix = kMountedSuffix;
      // Drive number 0 is A, so 18 turns the suffix into " (S:)".
      suffix[2] = char16_t(u'A' + r.driveNumber);
      name += suffix;
    }
    const long row = list_->InsertItem(long(i), Wide(name), r.mounted ? 1 : 0);
    list_->SetItem(row, 1, Wide(r.description));
    list_->SetItem(row, 2, r.mounted ? "Unlocked" : "Locked");
    list_->SetItem(row, 3, Wide(r.sizeText));
  }
  if (selected >= 0 && selected < list_->GetItemCount())
    list_->SetItemState(selected, wxLIST_STATE_SELECTED, wxLIST_STATE_SELECTED);
  // Told after each refresh whether a primary drive is missing; a list emptied after a failed read
  // counts as having none.
  if (showCreatePrimary_) showCreatePrimary_(!primary);
}

// Returns an index that is valid for drives_ until the next refresh, or -1. An empty message makes
// it a silent question, as the context menu needs.
int CSecureDriveDlg::GetSelectedDrive(const char* message) {
  const long row = list_->GetNextItem(-1, wxLIST_NEXT_ALL, wxLIST_STATE_SELECTED);
  if (row >= 0 && size_t(row) < drives_.size()) return int(row);
  if (message && *message)
    (void)ShowMessageBox(this, message, kNoSelectionCaption, BoxButtons::Ok, BoxIcon::Warning);
  return -1;
}

void CSecureDriveDlg::RunCommand(int id) {
  // Details refreshes first, outside the guard.
  if (id == kDetails) return OnDetails();
  // Held until the chosen handler returns, since each is called inside the switch. If another
  // operation is running, the command is dropped without a message.
  PageOperation operation;
  if (!operation.Held()) return;
  switch (id) {
    case kCreate: return OnCreate();
    case kSearch: return OnSearch();
    case kLockAll: return OnLockAll();
    case kLock: return OnLock();
    case kUnlock: return OnUnlockOrOpen(false);
    case kOpen: return OnUnlockOrOpen(true);
    case kRemove: return OnRemove();
    case kDelete: return OnDelete();
  }
}

// Returns null when no row is selected. The caller owns the menu, and its ids are those of the
// toolbar, so RunCommand serves both.
std::unique_ptr<wxMenu> CSecureDriveDlg::ContextMenu() {
  const int row = GetSelectedDrive("");
  if (row < 0) return nullptr;
  const bool mounted = drives_[size_t(row)].mounted;
  auto menu = std::make_unique<wxMenu>();
  // Lock and Unlock are never enabled together: a mounted drive can only be locked, one that is
  // not mounted only unlocked.
  menu->Append(kLock, "Lock Drive")->Enable(mounted);
  menu->Append(kUnlock, "Unlock Drive")->Enable(!mounted);
  menu->Append(kOpen, "Open in File Manager");
  menu->AppendSeparator();
  menu->Append(kDetails, "Drive Details");
  menu->Append(kRemove, "Remove Drive");
  menu->Append(kDelete, "Delete Drive");
  return menu;
}

void CSecureDriveDlg::OnRightClick(wxListEvent&) {
  int chosen = wxID_NONE;
  {
    // Held while the menu is open and released at the closing brace. Still held, it would make
    // RunCommand refuse the chosen command.
    PageOperation operation;
    if (!operation.Held()) return;
    std::unique_ptr<wxMenu> menu = ContextMenu();
    if (!menu) return;
    // Blocks until the menu closes and gives wxID_NONE when nothing was picked.
    chosen = GetPopupMenuSelectionFromUser(*menu);
  }
  // The command runs once the menu has closed, as a command of its own.
  if (chosen != wxID_NONE) RunCommand(chosen);
}

// Opening goes through RunCommand like a toolbar click, so it is under the same guard.
void CSecureDriveDlg::OnActivated(wxListEvent&) { RunCommand(kOpen); }

void CSecureDriveDlg::OnDoubleClick() {
  // Only sets the idle count back to zero, and only for a selected row with no operation running.
  // The drive itself is opened by the activation event.
  if (g_pageBusy == 0 && GetSelectedDrive("") >= 0) g_idleSeconds = 0;
}

void CSecureDriveDlg::OnCreate() {
  // The token comes first, so that nobody fills in the dialog only to fail afterwards.
  if (EnsureDriveToken(this) != 0) return;
  SecureDriveRecord record;
  record.shortName = u"ENCRYPTED";
  record.driveNumber = kCreateDriveNumber;
  (void)ChooseDriveLetter(this, record.driveNumber, true, false);
  // Copied after the letter has been chosen, so both numbers agree when the dialog opens.
  record.preferredDriveNumber = record.driveNumber;
  uint64_t size = 0;
  // Cancelling ends here, before anything has been created.
  if (!RunCreateDriveDialog(this, record, size)) return;

  wxBusyCursor busy;
  ProgressGuard progress(kCreating, TokenCaption().utf8_string(), false);
  const bool created = CreateSecureDrive(this, record, size) == kCreateDriveOk;
  // The new row (or none after a failure) before anything else is said.
  RefreshList();
  if (!created) return;
  // The progress display is ended by hand so that it is gone before the message comes up; the
  // guard would end it only when the function returns.
  StopProgress();
  (void)ShowMessageBox(this, wxString::FromUTF8(ApplyTokenWording(kCreated)), kCreatedCaption, BoxButtons::Ok,
                       BoxIcon::Information);
}

void CSecureDriveDlg::OnSearch() {
  std::string folder;
  // Cancelling the folder choice leaves the list as it is.
  if (!BrowseForFolder(ApplyTokenWordingW(kSearchTitle), this, folder)) return;
  wxBusyCursor busy;
  ProgressGuard progress(kSearching, TokenCaption().utf8_string(), false);
  SearchContainers(this, folder);
  RefreshList();
}

void CSecureDriveDlg::OnLockAll() {
  wxBusyCursor busy;
  (void)LockAllDrives(this, false, false);
  // Refreshed whatever the result was, since some drives may have been locked and others not.
  RefreshList();
}

void CSecureDriveDlg::OnLock() {
  wxBusyCursor busy;
  // The row is checked before anything is locked; without one the user has been told and nothing
  // more happens.
  const int row = GetSelectedDrive(kSelectLock);
  if (row < 0) return;
  (void)LockDrive(this, false, drives_[size_t(row)].path);
  RefreshList();
}

// Unlock and Open share the selection, the progress display and the handling of an empty file;
// they differ in their texts and in the call made.
void CSecureDriveDlg::OnUnlockOrOpen(bool open) {
  wxBusyCursor busy;
  const int row = GetSelectedDrive(open ? kSelectOpen : kSelectUnlock);
  if (row < 0) return;
  // Shown once the token step of the unlock is over.
  ProgressGuard progress(open ? kOpening : kUnlocking, TokenCaption().utf8_string(), true);
  // A copy, so what the unlock does to the record stays out of drives_ until the refresh reads the
  // list again.
  SecureDriveRecord record = drives_[size_t(row)];
  const int result = open ? OpenDriveInExplorer(this, record.path) : UnlockDrive(this, record, false);
  // The container file is empty and has no drive in it yet. The user is told, and the same dialog
  // as for a new drive then sets it up in that file.
  if (result == kUnlockEmptyFile) {
    (void)ShowMessageBox(this, kNotConfigured, kNotConfiguredCaption, BoxButtons::Ok, BoxIcon::Information);
    (void)CreateDriveInEmptyFile(this, record.path, RunCreateDriveDialog);
  }
  RefreshList();
}

// The list is refreshed first, so the dialog shows the current state and not the one of the last
// refresh. The row is looked up only afterwards, because the refresh replaces drives_.
void CSecureDriveDlg::OnDetails() {
  {
    // Limited to the refresh, so the busy cursor is gone by the time a message or the dialog is
    // shown.
    wxBusyCursor busy;
    RefreshList();
  }
  const int row = GetSelectedDrive(kSelectDetails);
  if (row < 0) return;
  // Taken here because RunCommand sends this command past its own guard; one held there would keep
  // this one from being granted.
  PageOperation operation;
  if (!operation.Held()) return;
  ShowDriveDetails(drives_[size_t(row)]);
  RefreshList();
}

void CSecureDriveDlg::ShowDriveDetails(SecureDriveRecord& record) {
  CDriveDetailsDlg dialog(this, record);
  (void)dialog.ShowModal();
}

void CSecureDriveDlg::OnRemove() {
  const int row = GetSelectedDrive(kSelectRemove);
  if (row < 0) return;
  const SecureDriveRecord& record = drives_[size_t(row)];
  // A primary drive can leave the list only through OnDelete. Other drives lose just their record
  // here, without a question.
  if (record.primaryDrive) {
    (void)ShowMessageBox(this, kCannotRemove, kCannotRemoveCaption, BoxButtons::Ok, BoxIcon::Warning);
    return;
  }
  (void)DeleteDriveRecord(record.path);
  RefreshList();
}

// True means that the deletion may go on: there were no folders, the user chose not to move them,
// they were all moved out, or the user wants to delete in spite of a failed move. False comes only
// when the move failed and the last question was not answered Yes.
bool CSecureDriveDlg::MoveSecuredFoldersOut() {
  std::vector<SecuredFolderEntry> folders;
  (void)LoadSecuredFolders(folders);
  if (folders.empty()) return true;
  if (ShowMessageBox(this, kMoveFoldersOutQuestion, kDeletingCaption, BoxButtons::YesNo, BoxIcon::Warning) !=
      BoxAnswer::Yes)
    return true;
  ProgressGuard progress(transfer_text::kMovingOut, TokenCaption().utf8_string(), false);
  // Zero means that every folder was moved; any other result leads to the second question.
  if (UnsecureAllFolders(this) == 0) return true;
  return ShowMessageBox(this, kDeleteAnywayQuestion, kDeletingCaption, BoxButtons::YesNo, BoxIcon::Warning) ==
         BoxAnswer::Yes;
}

void CSecureDriveDlg::OnDelete() {
  const int row = GetSelectedDrive(kSelectDelete);
  if (row < 0) return;
  // Copied because the record is needed across several questions and calls, while any refresh
  // replaces drives_.
  const SecureDriveRecord record = drives_[size_t(row)];
  struct stat st {};
  // When the file cannot be found by its path, only the record is dropped, and no question is
  // asked.
  if (::stat(record.path.c_str(), &st) != 0) {
    (void)DeleteDriveRecord(record.path);
    RefreshList();
    return;
  }
  // The deletion is confirmed before any folder is moved, so a No here leaves the secured folders
  // where they are.
  if (ShowMessageBox(this, kDeleteQuestion, kDeletingCaption, BoxButtons::YesNo, BoxIcon::Warning) != BoxAnswer::Yes)
    return;
  // Runs before the deletion, since the folders lie inside the drive and would be lost with it.
  if (record.primaryDrive && !MoveSecuredFoldersOut()) return;
  // Set only after the last question, so the user does not have to answer under a busy cursor.
  wxBusyCursor busy;
  (void)DeleteSecureDrive(this, record.path, record.primaryDrive);
  RefreshList();
}

}  // namespace Norvane
