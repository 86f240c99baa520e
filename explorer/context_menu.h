// The entries of the list's context menu for a selection.
#pragma once
#include <cstdint>
#include <vector>

namespace Norvane {

// What the menu depends on.
struct ContextMenuState {
  int selected = 0;           // rows selected
  bool vaultView = false;     // list mode 1 or 2
  uint32_t itemKind = 0;      // the single selected management item's kind (0: none)
  bool itemBlocked = false;   // its blocked flag
  bool pastable = false;      // the clipboard holds what a paste takes
  bool masterToken = false;   // token information valid, a Master or GrandMaster
};

struct ContextMenuEntry {
  int id;           // command id; kMenuSeparator for a line
  const char* label;
  bool inLinkMenu;  // an entry of the "Create link" submenu
};
inline constexpr int kMenuSeparator = 0;
// The submenu itself: its entries precede it in the list.
inline constexpr int kLinkSubmenu = -1;

std::vector<ContextMenuEntry> ContextMenuEntries(const ContextMenuState& state);

}  // namespace Norvane
