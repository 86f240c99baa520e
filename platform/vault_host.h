// The vault process (norvane-vaultd) as the file manager's extension
// reaches it: text requests through its single-instance socket, which only
// this user's processes may reach. The extension asks for the vault items
// of a selection or a folder's background and hands Properties over; the
// vault process owns the drive, the sessions and the dialogs.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace Norvane {

inline constexpr std::string_view kVaultHostProgram = "norvane-vaultd";
inline constexpr uint32_t kVaultHostTag = 0x4E525644;  // "NRVD"

// What a text request asks.
enum class VaultHostRequest : uint32_t {
  MenuItems = 1,   // the menu of a selection or a background
  Properties = 2,  // the properties of an open vault's folder
};

// The commands the file manager lacks, by their numbers in the namespace's
// menu.
enum class VaultMenuCommand : uint8_t { Properties = 2, CopyLink = 7, ResetTiles = 12 };
const char* VaultMenuCommandText(VaultMenuCommand command);

// The vault items offered, in the menu's order, with what they act on: the
// link text to copy, the tile file to delete.
struct VaultMenu {
  std::vector<VaultMenuCommand> commands;
  std::string link;
  std::string tileFile;
  bool operator==(const VaultMenu&) const = default;
};

// The request's text: 'b' (a folder's background) or 's' (a selection),
// then each path ended by a NUL.
std::string EncodeVaultMenuQuery(bool background, const std::vector<std::string>& paths);
[[nodiscard]] bool DecodeVaultMenuQuery(std::string_view text, bool& background, std::vector<std::string>& paths);
// The reply's text: the command numbers, a NUL, the link, a NUL, the tile file.
std::string EncodeVaultMenu(const VaultMenu& menu);
std::optional<VaultMenu> DecodeVaultMenu(std::string_view text);

// The vault items for the paths; nothing when no vault process of this
// user answers within the menu's wait.
std::optional<VaultMenu> AskVaultMenu(bool background, const std::vector<std::string>& paths);
// Hands Properties of the folder to the vault process: its answer (0 when
// the dialog is on its way), or nothing when none answers.
std::optional<int64_t> AskVaultProperties(std::string_view path);

}  // namespace Norvane
