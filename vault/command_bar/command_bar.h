// The vault view's commands: the command list of a folder view (Choose
// Server with its server entries, Token Management, Sign Out), the add-server
// dialog's name rule, and the handlers. The file manager's sidebar account
// shows these lists; a shell surface can enumerate the same records.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace Norvane {

// The library's own string table of the commands.
inline constexpr uint32_t kTextSignOut = 111;
inline constexpr uint32_t kTextChooseServer = 130;
inline constexpr uint32_t kTextChooseServerTip = 131;
inline constexpr uint32_t kTextTokenManagement = 136;
inline constexpr uint32_t kTextSignOutTip = 137;
inline constexpr uint32_t kTextServerEntryTip = 138;
inline constexpr uint32_t kTextAddServer = 139;

// The command's string, empty when the table lacks the id.
std::string_view CommandBarString(uint32_t id);

// Command flags: the command has a drop-down of sub-commands.
inline constexpr uint32_t kCommandHasSubCommands = 1;

inline constexpr std::string_view kChooseServerIcon = "shell32.dll,-16710";
inline constexpr std::string_view kCommandIcon = "shell32.dll,-42";
inline constexpr std::string_view kPrimaryServerIcon = "shell32.dll,18";

enum class VaultCommandKind { kChooseServer, kTokenManagement, kSignOut, kServerEntry, kAddServer };

// One command of a list, copied into whatever shows it.
struct VaultCommand {
  VaultCommandKind kind = VaultCommandKind::kSignOut;
  std::string_view canonicalName;  // a GUID; all server entries share one
  uint32_t titleId = 0;            // 0: a record without content
  uint32_t tooltipId = 0;
  std::string icon;  // may be empty
  std::string text;  // the server name of a server entry, else empty
  uint32_t flags = 0;
};

// The record's title: its text, else its title string (empty when missing).
std::string CommandTitle(const VaultCommand& command);
// The server entry of the present primary server (a text and an icon):
// invoking it does nothing.
bool IsPresentPrimary(const VaultCommand& command);

// The view's bar: at the root Choose Server, then Token Management while a
// Master or GrandMaster is signed in; always Sign Out.
std::vector<VaultCommand> FolderViewCommands(bool isRoot, bool masterSignedIn);

// A listed server and its "Primary" value, in the list's order.
using VaultServerEntry = std::pair<std::string, std::string>;

// Choose Server's drop-down: the default host, the listed servers in order
// without one spelled exactly like the default host, then Add Server. The
// primary server carries the icon; the default host when none is listed
// as primary.
std::vector<VaultCommand> ServerEntryCommands(std::string_view defaultHost, const std::vector<VaultServerEntry>& servers);
// The same from the setting and the registry's server list.
std::vector<VaultCommand> CurrentServerEntryCommands();
// The text of the entry that carries the primary icon (empty when none).
std::string PrimaryEntryText(const std::vector<VaultCommand>& entries);

// The add-server dialog's rule: not empty, and none of \ / @ * ? " < > |
// or a space.
bool IsValidServerName(std::string_view name);

// Runs the command's handler on the calling thread (the window thread):
// Sign Out signs everything out, a server entry becomes the primary server
// (the present primary: nothing), Add Server runs the dialog, Token
// Management the remote manager for the home server. Always 0 (S_OK).
int32_t InvokeVaultCommand(const VaultCommand& command, uintptr_t owner);

}  // namespace Norvane
