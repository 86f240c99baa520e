// The panel's commands on the rows of a vault folder or of search
// results: delete, new folder, rename, open, import and export; and
// delete, cut, copy and paste on the text of the focused editor.
#include <wx/listctrl.h>
#include <wx/textctrl.h>
#include <wx/utils.h>

#include <ctime>

#include "explorer/explorer_commands.h"
#include "explorer/explorer_panel.h"
#include "explorer/sync/transfer_engine.h"
#include "platform/win32_errors.h"
#include "ui/frame/file_picker.h"
#include "ui/frame/folder_picker.h"

namespace Norvane {
namespace {

// Counted in characters and checked when the edit ends; the two limits below cap what can be typed
// into the label editor.
constexpr size_t kLongestLabel = 180;
constexpr int kFileLabelLimit = 128;
constexpr int kVaultLabelLimit = 64;
// The same characters that the message in OnEndLabelEdit lists; change both together.
constexpr char kNameForbidden[] = "\\/:*?\"<>|";
constexpr char kRenameOperation[] = "rename file";

// In these modes the list's item data indexes rows_; in mode 0 it indexes items_.
bool VaultView(int mode) { return mode == 1 || mode == 2; }

// The part after the last dot of the last component; empty without one.
std::string Extension(const std::string& path) {
  const size_t slash = path.find_last_of("/\\");
  const size_t dot = path.rfind('.');
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return {};
  return path.substr(dot + 1);
}

std::string Trimmed(const wxString& text) {
  wxString t = text;
  t.Trim(true).Trim(false);
  return t.utf8_string();
}

// Goes through wxString so that letters beyond ASCII are compared without case too, which a
// comparison of the UTF-8 bytes could not do.
bool SameIgnoringCase(const std::string& a, const std::string& b) {
  return wxString::FromUTF8(a).IsSameAs(wxString::FromUTF8(b), false);
}

}  // namespace

// In search results the name is a path below location_, so the joined address leads into the right
// subfolder.
std::string NrvExplorerPanel::RowUrl(const FileEntry& row) const { return JoinName(location_, row.name); }

// Returns indexes into rows_, in the order shown. They come from the item data because sorting
// moves the items and a list position then no longer matches rows_.
std::vector<size_t> NrvExplorerPanel::SelectedRowIndexes() const {
  std::vector<size_t> out;
  for (long i = list_->GetNextItem(-1, wxLIST_NEXT_ALL, wxLIST_STATE_SELECTED); i != -1;
       i = list_->GetNextItem(i, wxLIST_NEXT_ALL, wxLIST_STATE_SELECTED)) {
    const auto index = static_cast<size_t>(list_->GetItemData(i));
    if (index < rows_.size()) out.push_back(index);
  }
  return out;
}

// The focused text field goes first, then the list's label editor. Null means that no text is
// being edited, and the commands then apply to the rows.
wxTextCtrl* NrvExplorerPanel::Editor() const {
  if (auto* text = dynamic_cast<wxTextCtrl*>(wxWindow::FindFocus())) return text;
  return list_->GetEditControl();
}

void NrvExplorerPanel::OnDeleteSelection(wxCommandEvent& event) {
  // While a name is being edited, Delete must change the text and not remove the selected files.
  if (wxTextCtrl* editor = Editor()) {
    long from = 0, to = 0;
    editor->GetSelection(&from, &to);
    if (from != to) {
      editor->Remove(from, to);
    } else {
      // Without a selection this removes the character after the caret, as the Delete key does in
      // a text field; at the end of the text nothing is removed.
      const long at = editor->GetInsertionPoint();
      if (at < editor->GetLastPosition()) editor->Remove(at, at + 1);
      editor->SetInsertionPoint(at);
    }
    return;
  }
  if (!VaultView(listMode)) return event.Skip();
  // The names are copied, so the loop below does not depend on rows_ staying unchanged while the
  // question is open.
  std::vector<std::string> names;
  for (size_t index : SelectedRowIndexes()) names.push_back(rows_[index].name);
  if (names.empty()) return;
  const wxString question =
      names.size() == 1
          ? wxString::FromUTF8("Are you sure you would like to permanently delete '" + names.front() + "'?")
          : wxString::Format("Are you sure you would like to permanently delete the %d selected files/folders?",
                             static_cast<int>(names.size()));
  if (ExplorerMessageBox(question, "Deleting File or Folder", wxYES_NO | wxICON_EXCLAMATION, nullptr) != wxYES)
    return;
  {
    wxBusyCursor wait;
    for (const std::string& name : names) {
      const uint32_t r = gui_->Delete(JoinName(location_, name), false);
      // The first failure ends the run. Rows before it are already deleted, which is why the list
      // is refreshed after a failure as well.
      if (ReportFailure("delete file '" + name + "'", static_cast<int32_t>(r)) != 0) break;
    }
  }
  RefreshList();
}

void NrvExplorerPanel::OnEditCommand(wxCommandEvent& event) {
  wxTextCtrl* editor = Editor();
  if (editor == nullptr) return event.Skip();  // the vault view's own cut, copy and paste
  switch (event.GetId()) {
    case kCmdCut: editor->Cut(); break;
    case kCmdCopy: editor->Copy(); break;
    case kCmdPaste: editor->Paste(); break;
    default: break;
  }
}

void NrvExplorerPanel::OnCreateFolder(wxCommandEvent&) {
  if (!VaultView(listMode)) return;
  wxBusyCursor wait;
  std::string name = "New folder";
  // Takes the first name not yet in the list: "New folder", then "New folder (2)", "New folder
  // (3)" and so on.
  for (int n = 2; list_->FindItem(-1, wxString::FromUTF8(name)) != wxNOT_FOUND; ++n)
    name = "New folder (" + std::to_string(n) + ")";
  VaultFileInfo entry;
  entry.isFolder = 1;
  entry.modified = static_cast<int64_t>(std::time(nullptr));
  entry.attributes = FILE_ATTRIBUTE_DIRECTORY;
  entry.name = name;
  entry.fromVault = 1;
  int32_t handle = 0;
  // Opening with these flags is what creates the folder; the handle has no further use and is
  // closed right away.
  const uint32_t r = gui_->Open(handle, JoinName(location_, name), kOpenCreate | kOpenFolder, 0, 0);
  if (ReportFailure("create folder", static_cast<int32_t>(r)) != 0) return;
  (void)gui_->Close(handle);
  // The row is added from the values filled in above, without reading the folder again, so that
  // its label can be edited at once.
  AddFileRow(entry);
  // Clears the old selection so that the new folder is the only selected row. Clearing item i does
  // not disturb the walk, as the next search starts after i.
  for (long i = list_->GetNextItem(-1, wxLIST_NEXT_ALL, wxLIST_STATE_SELECTED); i != -1;
       i = list_->GetNextItem(i, wxLIST_NEXT_ALL, wxLIST_STATE_SELECTED))
    list_->SetItemState(i, 0, wxLIST_STATE_SELECTED | wxLIST_STATE_FOCUSED);
  // Relies on AddFileRow putting the new row at the end of the list.
  const long row = list_->GetItemCount() - 1;
  list_->SetItemState(row, wxLIST_STATE_SELECTED | wxLIST_STATE_FOCUSED, wxLIST_STATE_SELECTED | wxLIST_STATE_FOCUSED);
  list_->EnsureVisible(row);
  list_->EditLabel(row);
}

void NrvExplorerPanel::OnOpenSelection(wxCommandEvent& event) {
  if (!VaultView(listMode)) return event.Skip();
  const std::vector<size_t> selected = SelectedRowIndexes();
  // With several rows selected, only the first one in the list is opened.
  if (selected.empty()) return;
  (void)NavigateTo(wxString::FromUTF8(RowUrl(rows_[selected.front()])), kAnyVaultKind);
}

void NrvExplorerPanel::OnItemActivated(wxListEvent& event) {
  // A made-up menu command lets activation take the same path as Open. Skipping that local event
  // would reach nobody, so in the management view the list event itself is skipped below.
  wxCommandEvent open(wxEVT_MENU, kCmdOpen);
  OnOpenSelection(open);
  if (!VaultView(listMode)) event.Skip();
}

// Only starts the label editor, on the first selected row; the file is renamed in OnEndLabelEdit.
void NrvExplorerPanel::OnRenameSelection(wxCommandEvent&) {
  const long first = list_->GetNextItem(-1, wxLIST_NEXT_ALL, wxLIST_STATE_SELECTED);
  if (first != -1) list_->EditLabel(first);
}

void NrvExplorerPanel::OnBeginLabelEdit(wxListEvent& event) {
  const auto index = static_cast<size_t>(event.GetData());
  int limit = kFileLabelLimit;
  // -1 leaves the editor's own selection as it is, which applies to folders and management items.
  long keep = -1;
  if (listMode == 0) {
    if (index < items_.size() && items_[index].kind == kItemVault) limit = kVaultLabelLimit;
  } else if (index < rows_.size() && rows_[index].isFolder == 0) {
    // Typing replaces the name and keeps the extension.
    const wxString label = event.GetLabel();
    // Searches from the end: in "report.final.xlsx" the last dot is at 12, so "report.final" is
    // selected. Without a dot the whole name is.
    const int dot = label.Find('.', true);
    keep = dot == wxNOT_FOUND ? static_cast<long>(label.length()) : dot;
  }
  // The editor comes after this event.
  CallAfter([this, limit, keep] {
    wxTextCtrl* editor = list_->GetEditControl();
    // The edit may already have ended by the time this runs.
    if (editor == nullptr) return;
    editor->SetMaxLength(static_cast<unsigned long>(limit));
    if (keep >= 0) editor->SetSelection(0, keep);
  });
  event.Skip();
}

// Tests the new label step by step and then moves the file to its new name. A refusal vetoes the
// event, so that the list goes back to the old text.
void NrvExplorerPanel::OnEndLabelEdit(wxListEvent& event) {
  if (!VaultView(listMode)) return event.Skip();
  const auto index = static_cast<size_t>(event.GetData());
  const std::string label = Trimmed(event.GetLabel());
  // A cancelled edit, a blank name or an index no longer in rows_ keeps the old name without a
  // message.
  if (event.IsEditCancelled() || label.empty() || index >= rows_.size()) return event.Veto();
  // Measured in characters, not bytes: 100 times "ü" counts as 100, although it takes 200 bytes in
  // UTF-8.
  if (wxString::FromUTF8(label).length() > kLongestLabel) {
    event.Veto();
    (void)ExplorerMessageBox("The file or folder name is too long.", "Invalid File or Folder Name",
                             wxOK | wxICON_ERROR, nullptr);
    return;
  }
  // Searching the bytes is correct for UTF-8, since no byte of a multi-byte character equals an
  // ASCII one.
  if (label.find_first_of(kNameForbidden) != std::string::npos) {
    event.Veto();
    (void)ExplorerMessageBox("A file name cannot contain any of the following characters:\n\t\\ / : * ? \" < > |",
                             "Invalid File or Folder Name", wxOK | wxICON_ERROR, nullptr);
    return;
  }
  for (long i = 0; i < list_->GetItemCount(); ++i) {
    const auto other = static_cast<size_t>(list_->GetItemData(i));
    // The edited row is left out, so that a change of case alone, such as "readme.txt" to
    // "README.txt", is not taken for a duplicate.
    if (other == index || other >= rows_.size()) continue;
    // The stored name has to match as well: a hit stored as "Specs/a.txt" shows "a.txt" but does
    // not block that label.
    if (list_->GetItemText(i).IsSameAs(wxString::FromUTF8(label), false) && SameIgnoringCase(rows_[other].name, label)) {
      event.Veto();
      (void)ExplorerMessageBox(
          "There is already a file with the same name in this location. Please specify a different file name.",
          "Error Renaming File or Folder", wxOK | wxICON_ERROR, nullptr);
      return;
    }
  }
  FileEntry& row = rows_[index];
  // Compared with case, so "a.txt" to "a.TXT" counts as a change.
  const bool extensionChanged = Extension(location_ + label) != Extension(location_ + row.name);
  if (extensionChanged && row.isFolder == 0) {
    // The veto stands even after Yes. The move still goes ahead, and the RefreshList queued at the
    // end brings the new name into the list.
    event.Veto();
    if (ExplorerMessageBox("If you change a file name extension, the file might become unusable.\n\nAre you sure you "
                           "want to change it?",
                           "Rename", wxYES_NO | wxICON_EXCLAMATION, nullptr) != wxYES)
      return;
  }
  wxBusyCursor wait;
  const size_t slash = row.name.rfind('/');
  // Keeps a search hit in its folder: "Specs/a.txt" with the label "b.txt" becomes "Specs/b.txt".
  const std::string newName = slash == std::string::npos ? label : row.name.substr(0, slash) + "/" + label;
  const uint32_t r = gui_->Move(RowUrl(row), JoinName(location_, newName), false);
  if (ReportFailure(kRenameOperation, static_cast<int32_t>(r)) != 0) {
    event.Veto();
    return;
  }
  // Set only after the move has succeeded, so that RowUrl keeps leading to the file when it fails.
  row.name = newName;
  // Queued, because the list is still ending its label edit here and must not be refilled
  // underneath it.
  if (extensionChanged) CallAfter([this] { RefreshList(); });
}

void NrvExplorerPanel::OnImport(wxCommandEvent&) {
  if (!VaultView(listMode)) {
    (void)ExplorerMessageBox("Files can only be imported into a vault. Please open a vault and try again.",
                             "No Vault Selected", wxOK | wxICON_EXCLAMATION, nullptr);
    return;
  }
  std::vector<std::string> files;
  // A closed picker ends the command without a message.
  if (!PickFiles(this, "Files to Import", "All files (*)|*", files)) return;
  StartTransfer(files, location_, "Importing", false);
}

void NrvExplorerPanel::OnExport(wxCommandEvent&) {
  if (!VaultView(listMode)) {
    (void)ExplorerMessageBox(
        "Please select one or more files within a vault that you wish to export to your local machine, then try "
        "again.",
        "No Vault Selected", wxOK | wxICON_EXCLAMATION, nullptr);
    return;
  }
  std::vector<std::string> urls;
  // Builds full addresses here, so the transfer does not depend on the rows or the selection
  // afterwards.
  for (size_t index : SelectedRowIndexes()) urls.push_back(RowUrl(rows_[index]));
  if (urls.empty()) {
    (void)ExplorerMessageBox(
        "Please select one or more files in the file view that you wish to export to your local machine, then try "
        "again.",
        "No Files Selected", wxOK | wxICON_EXCLAMATION, nullptr);
    return;
  }
  std::string folder;
  // The test for an empty folder is also needed by the next step, as back() on an empty string is
  // undefined.
  if (!PickFolder(this, "Choose a folder that the selected files will be exported to.", folder) || folder.empty())
    return;
  // Either kind of trailing separator is kept; otherwise a slash is added, so "/tmp/out" becomes
  // "/tmp/out/".
  if (folder.back() != '/' && folder.back() != '\\') folder += '/';
  StartTransfer(urls, folder, "Exporting", false);
}

}  // namespace Norvane
