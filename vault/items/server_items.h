// The server-level lists (a server's root, a token's or group's folder) as
// any process reads them: the list file on the vault drive that the vault
// process keeps mounted, waited for while the drive fills it.
#pragma once
#include <cstdint>
#include <string_view>
#include <vector>

#include "core/net/vault_items.h"

namespace Norvane {

// The items of a server-level link: its list file ("ROOT" below a server,
// the folder itself for a token or group) is looked up on the drive every
// 500 ms until it has content or `longestWaitMs` has passed (0: once).
// 0; 87 for a link of another kind; 2 when the file stays empty or absent;
// else the error of reading it. `owner` is the window the drive's sign-in
// asks over meanwhile.
[[nodiscard]] uint32_t ListServerItems(uintptr_t owner, std::string_view url, std::vector<VaultItem>& items,
                                       uint32_t longestWaitMs);

// The item a server-level link names, from its parent's list without
// waiting: 0, or 2 when no item has that id.
[[nodiscard]] uint32_t FindServerItem(std::string_view url, VaultItem& item);

}  // namespace Norvane
