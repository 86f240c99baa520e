// Files dropped on the explorer's list: the effect a drag over it gets.
#pragma once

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

}  // namespace Norvane
