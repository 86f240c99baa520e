// The work behind the rename, delete and new-folder commands of the vault
// namespace: server-level items (vaults and shares, tokens, groups, token
// groups, policies) renamed, saved and removed under the controller, files
// renamed inside a vault, a folder made with a free "New Folder" name, and
// the affected server-level folder fetched again. Every command answers a
// Win32 code: 0, 87 for a refused name, 0x8010006E when the user said no or
// the kind has no such command (callers show nothing for it).
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

#include "core/net/vault_items.h"
#include "core/vault/vault_file_info.h"

namespace Norvane {

// The pseudo group of the vaults the user shares.
inline constexpr std::string_view kSharedVaultsGroupId = "00-00-00-00-00";
inline constexpr size_t kMaxVaultNameBytes = 64;
inline constexpr size_t kMaxItemNameBytes = 128;
// A file or folder name of this many bytes is too long.
inline constexpr size_t kTooLongFileNameBytes = 181;
inline constexpr int kLastNewFolderNumber = 99;

[[nodiscard]] uint32_t RenameVaultItem(uintptr_t owner, VaultItem& item, std::string_view url,
                                       std::string_view newName);
[[nodiscard]] uint32_t SaveVaultItem(uintptr_t owner, VaultItem& item, std::string_view url,
                                     std::string_view operation);
[[nodiscard]] uint32_t RemoveVaultItem(uintptr_t owner, VaultItem& item, std::string_view url);
[[nodiscard]] uint32_t ShowVaultItemProperties(uintptr_t owner, VaultItem& item, std::string_view url);
[[nodiscard]] uint32_t RefreshVaultFolder(std::string_view url);
[[nodiscard]] uint32_t RenameVaultFile(const VaultFileInfo& entry, std::string_view oldUrl, std::string_view newName);
[[nodiscard]] uint32_t CreateNewVaultFolder(std::string_view folderUrl, std::string& name);

}  // namespace Norvane
