// What the shell asks of the namespace's ID lists: the level-by-level
// comparison, the list a folder view is notified on, and the icon of a
// server-level item in the library's icon list.
#pragma once
#include <cstdint>
#include <span>
#include <string>

#include "core/net/vault_items.h"
#include "vault/shell/shell_object.h"

namespace Norvane {

// Negative, 0 or positive. A list that ends first compares greater; a
// file ID greater than anything else; a vault reached through a token or
// group level equals the same vault reached directly.
int32_t CompareIdLists(std::span<const uint8_t> list1, std::span<const uint8_t> list2, bool allFields);

// The list without its token, group and token-group levels (the last item
// always kept); a copy when there is no such level before the last item.
IdList NotifyIdList(std::span<const uint8_t> list);

// The library's icons by position; a share takes the system's icon.
inline constexpr int kIconOutsideList = 16;
inline constexpr int kShareSystemIcon = 137;
struct ItemIcon {
  bool systemIcon = false;  // the system's icon library, not ours
  int index = 0;
  bool operator==(const ItemIcon&) const = default;
};
ItemIcon ItemIconIndex(const VaultItem& item);

}  // namespace Norvane
