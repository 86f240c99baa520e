/*
 * Decides which entries the context menu offers for a given selection and view, as a flat list in
 * display order. It only reads the state passed in and touches no window. Entries of the link
 * submenu are flagged and placed just before the entry for the submenu itself, so whoever builds
 * the menu has them ready by then.
 */
#include "explorer/context_menu.h"

#include "explorer/explorer_commands.h"

namespace Norvane {

std::vector<ContextMenuEntry> ContextMenuEntries(const ContextMenuState& s) {
  std::vector<ContextMenuEntry> menu;
  auto add = [&menu](int id, const char* label) { menu.push_back({id, label, false}); };
  auto separator = [&menu] { menu.push_back({kMenuSeparator, "", false}); };
  const int n = s.selected;
  if (n == 1) {
    add(kCmdOpen, "Open");
    separator();
    add(kCmdRename, "Rename");
  }
  // Several rows can be deleted together only in the vault view; elsewhere it takes exactly one.
  if (n == 1 || (n > 1 && s.vaultView)) add(kCmdDelete, "Delete");
  if (s.vaultView && n >= 1) add(kCmdExport, "Export");
  // The kind and the blocked flag describe a single selected item, hence the test for n == 1
  // before they are used.
  if (!s.vaultView && n == 1 && (s.itemKind == 2 || s.itemKind == 4))
    add(kCmdToggleBlock, s.itemBlocked ? "Unblock" : "Block");

  menu.push_back({kCmdLinkOnDesktop, "On the desktop", true});
  menu.push_back({kCmdLinkInEmail, "In an e-mail", true});
  menu.push_back({kCmdLinkAsText, "To be pasted as text", true});
  // Where a synchronisation link of the subject would apply.
  if ((!s.vaultView && n == 1 && s.itemKind == 1) || (s.vaultView && n == 0))
    menu.push_back({kMenuSeparator, "", true});
  add(kLinkSubmenu, "Create link");
  separator();

  if (s.vaultView) {
    if (n >= 1) {
      add(kCmdCut, "Cut");
      add(kCmdCopy, "Copy");
    }
    if (s.pastable) add(kCmdPaste, "Paste");
    if (n == 0) {
      // With nothing selected, Paste is the only entry that can stand above this point, so without
      // it a second separator would directly follow the one after "Create link".
      if (s.pastable) separator();
      add(kCmdProperties, "Vault properties");
      add(kCmdImport, "Import files");
      add(kCmdNewFolder, "New folder");
      separator();
      add(kCmdFindFiles, "Find...");
    }
  } else {
    // The selected item's kind picks one policy entry; no selection, several rows or another kind
    // gives the management policy.
    if (s.masterToken) {
      if (n == 1 && s.itemKind == 2)
        add(kCmdNewDuplicationPolicy, "New duplication policy");
      else if (n == 1 && s.itemKind == 4)
        add(kCmdNewDistributionPolicy, "New distribution policy");
      else
        add(kCmdNewManagementPolicy, "New management policy");
    }
    add(kCmdBuyVault, "Create new vault");
    if (n == 1) add(kCmdProperties, "Properties");
  }
  return menu;
}

}  // namespace Norvane
