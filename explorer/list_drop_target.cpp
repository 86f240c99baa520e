// The list's drop target: it marks the folder row under a drag and answers
// the effect; the drop itself is refused until transfers are carried out.
#include <wx/dataobj.h>
#include <wx/dnd.h>
#include <wx/listctrl.h>
#include <wx/utils.h>

#include "explorer/explorer_panel.h"
#include "explorer/list_drop.h"

namespace Norvane {

// The private format of vault items on the clipboard and in drags.
inline constexpr char kVaultFilesFormat[] = "QuilloVaultFiles";

ListDropTarget::ListDropTarget(NrvExplorerPanel& panel) : panel_(panel) {
  auto* data = new wxDataObjectComposite;
  vaultFiles_ = new wxCustomDataObject(wxDataFormat(kVaultFilesFormat));
  data->Add(vaultFiles_, true);
  data->Add(new wxFileDataObject);
  SetDataObject(data);
}

wxDragResult ListDropTarget::OnDragOver(wxCoord x, wxCoord y, wxDragResult suggested) {
  DragState s;
  s.accepted = suggested != wxDragNone && suggested != wxDragError;
  s.vaultSource = GetMatchingPair() == wxDataFormat(kVaultFilesFormat);
  s.control = wxGetKeyState(WXK_CONTROL);
  s.shift = wxGetKeyState(WXK_SHIFT);
  s.folderShown = panel_.listMode == 1;
  const DropEffect effect = ChooseDropEffect(s);
  MarkRow(effect == DropEffect::None ? wxPoint(-1, -1) : wxPoint(x, y));
  switch (effect) {
    case DropEffect::Copy: return wxDragCopy;
    case DropEffect::Move: return wxDragMove;
    default: return wxDragNone;
  }
}

void ListDropTarget::OnLeave() { MarkRow(wxPoint(-1, -1)); }

wxDragResult ListDropTarget::OnData(wxCoord, wxCoord, wxDragResult) {
  MarkRow(wxPoint(-1, -1));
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
