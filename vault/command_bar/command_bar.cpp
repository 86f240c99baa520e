/*
 * Builds the vault view's commands as plain records and runs the one chosen. Each list is a
 * snapshot: the primary server is marked by the icon in its record, and the handlers trust that
 * mark instead of reading the setting again. After the primary server changes, the lists have to
 * be built anew for the mark to be right.
 */
#include "vault/command_bar/command_bar.h"

#include <array>

#include "core/vault/vault_url.h"
#include "ui/controller/norvane_gui.h"
#include "ui/controller/wx_library.h"
#include "ui/links/link_dialogs.h"
#include "vault/command_bar/add_server_dialog.h"
#include "vault/servers/vault_servers.h"
#include "vault/signin/vault_signin.h"
#include "vault/state/vault_module_state.h"

namespace Norvane {
namespace {

struct StringEntry {
  uint32_t id;
  std::string_view text;
};
constexpr std::array<StringEntry, 7> kStrings{{
    {kTextSignOut, "Sign Out"},
    {kTextChooseServer, "Choose Server"},
    {kTextChooseServerTip, "Connect to a Server from the List"},
    {kTextTokenManagement, "Token Management"},
    {kTextSignOutTip, "Close all vaults and windows for the current session"},
    {kTextServerEntryTip, "Server Entry"},
    {kTextAddServer, "Add Server"},
}};

constexpr std::string_view kChooseServerName = "{6F0B3C1E-4A52-4D8B-9E27-1C5D2A7F8B01}";
constexpr std::string_view kTokenManagementName = "{6F0B3C1E-4A52-4D8B-9E27-1C5D2A7F8B02}";
constexpr std::string_view kSignOutName = "{6F0B3C1E-4A52-4D8B-9E27-1C5D2A7F8B03}";
constexpr std::string_view kServerEntryName = "{6F0B3C1E-4A52-4D8B-9E27-1C5D2A7F8B04}";
constexpr std::string_view kAddServerName = "{6F0B3C1E-4A52-4D8B-9E27-1C5D2A7F8B05}";

constexpr std::string_view kRefusedNameCharacters = "\\/@*?\"<>| ";

// The title id is 0 because the server name itself is the title. The icon doubles as the primary
// mark, so an ordinary entry must keep it empty.
VaultCommand ServerEntry(std::string name, bool primary) {
  return {VaultCommandKind::kServerEntry, kServerEntryName,     0,
          kTextServerEntryTip,            primary ? std::string(kPrimaryServerIcon) : std::string(),
          std::move(name),                0};
}

void RunTokenManagement(uintptr_t owner) {
  // Declared before the controller so that it is destroyed after it, keeping the library reference
  // for as long as the controller lives.
  WxLibraryReference wx;
  if (!wx.Running()) return;  // no display: no window to show
  // A controller of its own for the remote manager, as the command's.
  NorvaneGui gui;
  if (owner != 0) gui.SetParentWindow(static_cast<NativeWindowId>(owner));
  const VaultUrl home = ParseVaultUrl(VaultState().homeUrl);
  // An unset remote manager is skipped, and its result is dropped because the command reports
  // none.
  if (auto run = CurrentLinkDialogs().remoteManager) (void)run(gui, home.host, home.port);
  gui.SetParentWindow(NativeWindowId{0});
}

}  // namespace

// The view points into the static table, so it stays valid after the call.
std::string_view CommandBarString(uint32_t id) {
  for (const StringEntry& entry : kStrings)
    if (entry.id == id) return entry.text;
  return {};
}

std::string CommandTitle(const VaultCommand& command) {
  if (command.titleId == 0 && command.text.empty()) return {};
  if (!command.text.empty()) return command.text;
  return std::string(CommandBarString(command.titleId));
}

// Both parts are needed: Sign Out has an icon but no text, and an ordinary server entry has a text
// but no icon.
bool IsPresentPrimary(const VaultCommand& command) { return !command.text.empty() && !command.icon.empty(); }

std::vector<VaultCommand> FolderViewCommands(bool isRoot, bool masterSignedIn) {
  std::vector<VaultCommand> commands;
  if (isRoot) {
    commands.push_back({VaultCommandKind::kChooseServer, kChooseServerName, kTextChooseServer, kTextChooseServerTip,
                        std::string(kChooseServerIcon), {}, kCommandHasSubCommands});
    if (masterSignedIn)
      commands.push_back({VaultCommandKind::kTokenManagement, kTokenManagementName, kTextTokenManagement,
                          kTextTokenManagement, std::string(kCommandIcon), {}, 0});
  }
  commands.push_back(
      {VaultCommandKind::kSignOut, kSignOutName, kTextSignOut, kTextSignOutTip, std::string(kCommandIcon), {}, 0});
  return commands;
}

// With default host "a" and a list of ("a", "1") and ("b", ""), the result is "a" with the icon,
// "b" without, then Add Server. With only ("b", "0") listed, nothing is primary and "a" gets the
// icon. The default host must stay the first entry, as the code marks it through front().
std::vector<VaultCommand> ServerEntryCommands(std::string_view defaultHost, const std::vector<VaultServerEntry>& servers) {
  std::vector<VaultCommand> entries;
  entries.push_back(ServerEntry(std::string(defaultHost), false));
  bool anyPrimary = false;
  for (const auto& [name, primary] : servers) {
    // Only the exact text "1" counts. Several servers may carry it, and then each is marked.
    const bool isPrimary = primary == "1";
    anyPrimary = anyPrimary || isPrimary;
    // The default host listed as primary is marked on the default host's
    // own entry: the list's copy is not shown.
    if (name == defaultHost) {
      if (isPrimary) entries.front().icon = kPrimaryServerIcon;
      continue;
    }
    entries.push_back(ServerEntry(name, isPrimary));
  }
  if (!anyPrimary) entries.front().icon = kPrimaryServerIcon;
  entries.push_back({VaultCommandKind::kAddServer, kAddServerName, kTextAddServer, kTextAddServer, {}, {}, 0});
  return entries;
}

std::vector<VaultCommand> CurrentServerEntryCommands() {
  std::vector<VaultServerEntry> servers;
  uint32_t index = 0;
  // The loop has no step of its own: it relies on ReadVaultServerEntry to move index on and to
  // return false at the end of the list.
  for (std::string name, value; ReadVaultServerEntry(index, name, value);) servers.emplace_back(name, value);
  return ServerEntryCommands(DefaultVaultServer(), servers);
}

// If several entries are marked, the first in list order wins.
std::string PrimaryEntryText(const std::vector<VaultCommand>& entries) {
  for (const VaultCommand& entry : entries)
    if (entry.kind == VaultCommandKind::kServerEntry && IsPresentPrimary(entry)) return entry.text;
  return {};
}

// This checks characters, not whether the address is well formed: "vault.example:8443" passes
// because a colon is allowed, while "a b" fails on the space.
bool IsValidServerName(std::string_view name) {
  return !name.empty() && name.find_first_of(kRefusedNameCharacters) == std::string_view::npos;
}

int32_t InvokeVaultCommand(const VaultCommand& command, uintptr_t owner) {
  switch (command.kind) {
    // Nothing to run: this command only opens its drop-down, whose entries are commands
    // themselves.
    case VaultCommandKind::kChooseServer:
      break;
    case VaultCommandKind::kSignOut:
      (void)SessionWatchdog(true);
      break;
    case VaultCommandKind::kServerEntry:
      // The record's own mark decides, so an entry from an older list is judged by what was
      // primary when it was built.
      if (!IsPresentPrimary(command)) SetPrimaryVaultServer(owner, command.text);
      break;
    case VaultCommandKind::kAddServer: {
      WxLibraryReference wx;
      // The dialog is created only once the library is known to be running, and without an owner
      // window; the owner passed in is not used here.
      if (wx.Running()) (void)RunAddServerDialog(nullptr);
      break;
    }
    case VaultCommandKind::kTokenManagement:
      RunTokenManagement(owner);
      break;
  }
  return 0;
}

}  // namespace Norvane
