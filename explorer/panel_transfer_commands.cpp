// The vault view's ways of moving files: drops and pastes on the list turn
// into file operations, the selection goes onto the clipboard or into a
// drag, and each operation runs as a background transfer.
#include <wx/clipbrd.h>
#include <wx/dnd.h>
#include <wx/listctrl.h>
#include <wx/textctrl.h>

#include "core/token/codec/text.h"
#include "explorer/explorer_commands.h"
#include "explorer/explorer_panel.h"
#include "explorer/list_clipboard.h"
#include "explorer/transfer.h"
#include "vault/paths/shell_paths.h"

namespace Norvane {

void NrvExplorerPanel::BindTransferCommands() {
  Bind(wxEVT_FILE_OPERATION, &NrvExplorerPanel::OnFileOperation, this);
  Bind(wxEVT_MENU, &NrvExplorerPanel::OnClipboardCommand, this, kCmdPaste, kCmdCut);
  list_->Bind(wxEVT_LIST_BEGIN_DRAG, &NrvExplorerPanel::OnBeginDrag, this);
  list_->Bind(wxEVT_LIST_BEGIN_RDRAG, &NrvExplorerPanel::OnBeginDrag, this);
}

std::vector<std::string> NrvExplorerPanel::SelectedUrls() const {
  std::vector<std::string> urls;
  for (long i = list_->GetNextItem(-1, wxLIST_NEXT_ALL, wxLIST_STATE_SELECTED); i != -1;
       i = list_->GetNextItem(i, wxLIST_NEXT_ALL, wxLIST_STATE_SELECTED)) {
    const size_t index = static_cast<size_t>(list_->GetItemData(i));
    if (index < rows_.size()) urls.push_back(location_ + rows_[index].name);
  }
  return urls;
}

void NrvExplorerPanel::PostFileOperation(std::vector<std::string> sources, const wxPoint& point, bool move) {
  if (sources.empty()) return;
  // Handled later on the window thread, once the drop itself has ended.
  wxQueueEvent(this, new wxFileOperationEvent(std::move(sources), point, move));
}

void NrvExplorerPanel::OnFileOperation(wxFileOperationEvent& event) {
  OnFileOperation(event.sources, event.destination, wxPoint(event.x, event.y), event.move);
}

void NrvExplorerPanel::CopySelection(bool cut) {
  if (listMode != 1 && listMode != 2) return;
  (void)PutFilesOnClipboard(SelectedUrls(), *this, cut);
}

void NrvExplorerPanel::PasteFromClipboard() {
  if (listMode != 1 && listMode != 2) return;
  const OfferedFiles offered = ReadClipboardFiles();
  if (!offered.offered) return;
  // Cut data allows a move only, copied data a copy only.
  DragState s;
  s.accepted = true;
  s.vaultSource = offered.vaultSource;
  s.copyAllowed = !offered.cut;
  s.moveAllowed = offered.cut;
  s.folderShown = listMode == 1;
  const DropEffect effect = ChooseDropEffect(s);
  if (effect == DropEffect::None || offered.sources.empty()) return;
  PostFileOperation(offered.sources, wxPoint(-1, -1), effect == DropEffect::Move);
  if (effect == DropEffect::Move) {
    wxClipboardLocker open;
    if (!!open) wxTheClipboard->Clear();
  }
}

void NrvExplorerPanel::OnClipboardCommand(wxCommandEvent& event) {
  // A text editor with the focus edits its own text.
  if (dynamic_cast<wxTextCtrl*>(FindFocus()) != nullptr || list_->GetEditControl() != nullptr ||
      (listMode != 1 && listMode != 2))
    return event.Skip();
  if (event.GetId() == kCmdPaste) PasteFromClipboard();
  else if (event.GetId() == kCmdCopy) CopySelection(false);
  else if (event.GetId() == kCmdCut) CopySelection(true);
  else event.Skip();
}

void NrvExplorerPanel::OnBeginDrag(wxListEvent&) {
  if (listMode != 1 && listMode != 2) return;
  std::vector<std::string> urls = SelectedUrls();
  if (urls.empty()) return;
  VaultFilesData data(std::make_shared<CDropFileDataObject>(std::move(urls), *gui_, false));
  wxDropSource source(data, list_);
  // Other programs only ever copy: the explorer moves vault files itself.
  (void)source.DoDragDrop(wxDrag_CopyOnly);
}

}  // namespace Norvane
