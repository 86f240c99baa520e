// Files dropped on the explorer's list: the effect a drag over it gets, the
// vault links it takes, and the event a drop posts to the panel.
#pragma once
#include <wx/event.h>
#include <wx/gdicmn.h>

#include <string>
#include <vector>

namespace Norvane {

enum class DropEffect { None, Copy, Move };

struct DragState {
  bool accepted = false;     // the data offers vault items or file paths
  bool vaultSource = false;  // vault items (they move by default)
  bool control = false;
  bool shift = false;
  bool copyAllowed = true;
  bool moveAllowed = true;
  bool folderShown = false;  // the list shows a vault folder (not items, not hits)
};

// Files from a vault move by default, local files are copied; Control
// copies, Shift moves; nothing lands on items or search hits.
DropEffect ChooseDropEffect(const DragState& s);

// Any program of the display can offer vault links: only those naming a
// file in a vault of a configured host, whose path stays below the mount
// folder, are taken, in their order.
std::vector<std::string> AcceptedVaultLinks(const std::vector<std::string>& urls);

// A drop (or paste) on the list: its sources (vault links or local paths,
// in the data's order), the point in the list's client coordinates, and
// whether the files move.
class wxFileOperationEvent : public wxEvent {
 public:
  wxFileOperationEvent();
  wxFileOperationEvent(std::vector<std::string> sources, const wxPoint& point, bool move);
  wxFileOperationEvent(const wxFileOperationEvent&) = default;
  wxEvent* Clone() const override { return new wxFileOperationEvent(*this); }

  std::vector<std::string> sources;
  int32_t x = 0;
  int32_t y = 0;
  bool move = false;
  std::string destination;  // empty: the row under the point decides

 private:
  wxDECLARE_DYNAMIC_CLASS_NO_ASSIGN(wxFileOperationEvent);
};

wxDECLARE_EVENT(wxEVT_FILE_OPERATION, wxFileOperationEvent);

}  // namespace Norvane
