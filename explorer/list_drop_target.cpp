// The list's drop target: it marks the folder row under a drag, answers the
// effect, and turns a drop into a file operation posted to the panel.
#include <wx/dataobj.h>
#include <wx/dnd.h>
#include <wx/listctrl.h>
#include <wx/utils.h>

#include "explorer/explorer_panel.h"
#include "explorer/list_clipboard.h"
#include "explorer/list_drop.h"
#include "vault/formats/transfer_formats.h"

namespace Norvane {

ListDropTarget::ListDropTarget(NrvExplorerPanel& panel) : panel_(panel) {
  auto* data = new wxDataObjectComposite;
  vaultFiles_ = new wxCustomDataObject(VaultFilesFormat());
  files_ = new wxFileDataObject;
  data->Add(vaultFiles_, true);
  data->Add(files_);
  SetDataObject(data);
}

DropEffect ListDropTarget::Evaluate(wxCoord x, wxCoord y) {
  DragState s;
  s.accepted = GetMatchingPair() != wxFormatInvalid;
  s.vaultSource = GetMatchingPair() == VaultFilesFormat();
  s.control = wxGetKeyState(WXK_CONTROL);
  s.shift = wxGetKeyState(WXK_SHIFT);
  s.folderShown = panel_.listMode == 1;
  const DropEffect effect = ChooseDropEffect(s);
  // Refused: no row is marked; off a folder row the mark goes.
  if (effect != DropEffect::None) MarkRow(wxPoint(x, y));
  return effect;
}

wxDragResult ListDropTarget::OnDragOver(wxCoord x, wxCoord y, wxDragResult) {
  switch (Evaluate(x, y)) {
    case DropEffect::Copy: return wxDragCopy;
    case DropEffect::Move: return wxDragMove;
    default: return wxDragNone;
  }
}

// Leaving the window keeps the last marked row.
void ListDropTarget::OnLeave() {}

wxDragResult ListDropTarget::OnData(wxCoord x, wxCoord y, wxDragResult) {
  const DropEffect effect = Evaluate(x, y);
  if (effect == DropEffect::None || !GetData()) return wxDragNone;
  std::vector<std::string> sources;
  auto* composite = static_cast<wxDataObjectComposite*>(GetDataObject());
  if (composite->GetReceivedFormat() == VaultFilesFormat()) {
    const auto* bytes = static_cast<const uint8_t*>(vaultFiles_->GetData());
    sources = AcceptedVaultLinks(ReadVaultFilesBlock(std::span<const uint8_t>(bytes, vaultFiles_->GetSize())));
  } else {
    for (const wxString& path : files_->GetFilenames()) sources.push_back(path.utf8_string());
  }
  panel_.PostFileOperation(std::move(sources), wxPoint(x, y), effect == DropEffect::Move);
  // The explorer carries a move out itself: the source never deletes.
  return wxDragNone;
}

void ListDropTarget::MarkRow(const wxPoint& point) {
  wxListCtrl* list = panel_.List();
  int flags = 0;
  long row = point.x < 0 ? wxNOT_FOUND : list->HitTest(point, flags);
  if (row != wxNOT_FOUND) {
    const size_t index = static_cast<size_t>(list->GetItemData(row));
    if (index >= panel_.Rows().size() || panel_.Rows()[index].isFolder == 0) row = wxNOT_FOUND;
  }
  if (row == panel_.dropHighlight) return;
  if (panel_.dropHighlight != -1 && panel_.dropHighlight < list->GetItemCount())
    list->SetItemState(panel_.dropHighlight, 0, wxLIST_STATE_SELECTED);
  panel_.dropHighlight = row == wxNOT_FOUND ? -1 : row;
  if (panel_.dropHighlight != -1) list->SetItemState(panel_.dropHighlight, wxLIST_STATE_SELECTED, wxLIST_STATE_SELECTED);
}

}  // namespace Norvane
