// Where a vault location lies: its path below the mounted vault folder,
// its shell parsing name in the namespace, and the splitting of paths and
// links into parent and name.
#pragma once
#include <string>
#include <string_view>

#include "core/net/vault_state.h"

namespace Norvane {

// $XDG_DATA_HOME/nrv, else ~/.local/share/nrv: the folder the vault's
// virtual drive is mounted on. Made once per process; "/" (and nothing
// kept) while neither variable names a folder.
std::string GetVaultMountFolder();

// "nrv://" + host, "/" + vault for a vault path, then the path: no port,
// query or session flags.
std::string VaultUrlToText(const VaultUrl& url);

// The mount folder followed by /host/vault/path. Empty when a host, vault
// or path component is "." or "..", or the link holds a NUL: such a link
// would lead out of the mount folder.
std::string VaultUrlToDrivePath(std::string_view url);

// "shell:::{class id}" + the link's components after the host, joined by
// backslashes, as UTF-16. The class id is the setting
// "vault.shell_class_id". Empty for the links VaultUrlToDrivePath refuses.
std::u16string VaultUrlToShellPath(std::string_view url);

// The last name of a path or link, a trailing separator ignored once;
// empty when there is no separator.
std::string LastPathComponent(std::string_view text);

// The parent of a path or link ("/" separators, no trailing one) and, when
// asked for, the name after it; no separator gives an empty parent.
std::string SplitParentPath(std::string_view text, std::string* name = nullptr);

}  // namespace Norvane
