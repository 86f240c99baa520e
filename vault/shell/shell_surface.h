// The objects the folders hand out beyond themselves: menus, the command
// bar, drop targets, data objects and icon extractors; and the link text of
// an item.
#pragma once
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "core/vault/vault_file_info.h"
#include "vault/shell/shell_object.h"

namespace Norvane {

class NamespaceFolder;

// The link of an nrv:// URL as the user sees it (BuildVaultLink).
std::string VaultLinkText(std::string_view url);

[[nodiscard]] HRESULT CreateVaultContextMenu(uintptr_t owner, std::span<const uint8_t> folderList,
                                             NamespaceFolder* folder, std::span<const IdList> items, bool readOnly,
                                             Iid iid, ShellObject** out);
[[nodiscard]] HRESULT CreateCommandProvider(uintptr_t owner, bool root, Iid iid, ShellObject** out);
[[nodiscard]] HRESULT CreateVaultDropTarget(uintptr_t owner, std::string_view folderUrl,
                                            std::span<const uint8_t> folderList, Iid iid, ShellObject** out);
[[nodiscard]] HRESULT CreateVaultDataObject(std::span<const uint8_t> parentList, std::span<const IdList> items, Iid iid,
                                            ShellObject** out);
[[nodiscard]] HRESULT CreateVaultExtractImage(const VaultFileInfo& entry, std::string_view folderUrl, Iid iid,
                                              ShellObject** out);

}  // namespace Norvane
