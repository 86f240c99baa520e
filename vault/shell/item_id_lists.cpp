/*
 * Compares, shortens and illustrates ID lists by reading each ID as a file or as a server item.
 * The comparison walks two lists in step and passes over extra levels above a vault, and the
 * notification list leaves such levels out, so the route taken to a vault matters to neither. The
 * icon choice stands apart and needs just the item's kind and state. Nothing is kept between
 * calls.
 */
#include "vault/shell/item_id_lists.h"

#include "core/token/codec/token_id.h"
#include "vault/commands/item_commands.h"
#include "vault/items/item_ids.h"

namespace Norvane {
namespace {

constexpr uint32_t kKindVault = 1;

int32_t Sign(bool less) { return less ? -1 : 1; }

int32_t CompareBytes(const std::string& a, const std::string& b) {
  const size_t n = std::min(a.size(), b.size());
  // Bytes are compared unsigned, so UTF-8 bytes from 0x80 up sort after ASCII. "a" against "c"
  // gives 97 - 99 = -2; when one text is the start of the other, the shorter comes first.
  for (size_t i = 0; i < n; ++i)
    if (a[i] != b[i]) return int32_t(uint8_t(a[i])) - int32_t(uint8_t(b[i]));
  return a.size() == b.size() ? 0 : Sign(a.size() < b.size());
}

bool IsLevelKind(std::span<const uint8_t> id) {
  VaultItem item;
  return ReadItemPidl(id, item) && item.kind >= 2 && item.kind <= 4;
}

}  // namespace

int32_t CompareIdLists(std::span<const uint8_t> list1, std::span<const uint8_t> list2, bool allFields) {
  const auto items1 = IdListItems(list1);
  const auto items2 = IdListItems(list2);
  size_t i = 0, j = 0;
  for (;;) {
    const bool end1 = i >= items1.size(), end2 = j >= items2.size();
    if (end1 != end2) return int32_t(end1) - int32_t(end2);
    if (end1) return 0;
    VaultFileInfo f1, f2;
    const bool file1 = ReadFilePidl(items1[i], f1), file2 = ReadFilePidl(items2[j], f2);
    if (file1 != file2) return int32_t(file1) - int32_t(file2);
    if (file1) {
      if (const int32_t d = CompareBytes(f1.name, f2.name)) return d;
      if (allFields) {
        if (f1.size != f2.size) return Sign(uint64_t(f1.size) < uint64_t(f2.size));
        if (f1.modified != f2.modified) return Sign(uint64_t(f1.modified) < uint64_t(f2.modified));
        if (f1.isFolder != f2.isFolder) return int32_t(f1.isFolder) - int32_t(f2.isFolder);
      }
      ++i, ++j;
      continue;
    }
    VaultItem a, b;
    const bool ok1 = ReadItemPidl(items1[i], a), ok2 = ReadItemPidl(items2[j], b);
    if (ok1 != ok2) return int32_t(ok1) - int32_t(ok2);
    if (!ok1) {
      ++i, ++j;
      continue;
    }
    // The vault waits while the other list moves on alone. Vault V against token T, vault V: j
    // steps past T, V then meets V, both lists end together and the result is 0.
    if (a.kind != b.kind && a.kind == kKindVault) {
      ++j;
      continue;
    }
    if (a.kind != b.kind && b.kind == kKindVault) {
      ++i;
      continue;
    }
    if (const int32_t d = CompareBytes(a.id, b.id)) return d;
    if (allFields) {
      if (const int32_t d = CompareBytes(a.name, b.name)) return d;
      if (a.changesPending != b.changesPending) return int32_t(a.changesPending) - int32_t(b.changesPending);
      if (a.subKind != b.subKind) return Sign(int32_t(a.subKind) < int32_t(b.subKind));
      if (a.blocked != b.blocked) return int32_t(a.blocked) - int32_t(b.blocked);
      if (a.kind != b.kind) return Sign(int32_t(a.kind) < int32_t(b.kind));
      if (a.value != b.value) return Sign(a.value < b.value);
    }
    ++i, ++j;
  }
}

IdList NotifyIdList(std::span<const uint8_t> list) {
  const auto items = IdListItems(list);
  size_t first = items.size();
  for (size_t k = 0; k < items.size(); ++k)
    if (IsLevelKind(items[k])) {
      first = k;
      break;
    }
  // With no level found, first is still items.size(), so this also catches that case and the empty
  // list. For root, token, vault first is 1, the test fails and the loop builds root, vault.
  if (first + 1 >= items.size()) return Combine(list, {});
  IdList out{0, 0};
  for (size_t k = 0; k < items.size(); ++k) {
    if (k + 1 < items.size() && IsLevelKind(items[k])) continue;
    out = Combine(out, CloneFirst(items[k]));
  }
  return out;
}

ItemIcon ItemIconIndex(const VaultItem& item) {
  auto pick = [&](int blocked, int pending, int plain) {
    // Blocked wins over pending changes: a master token that is both gets 7, not 8.
    return ItemIcon{false, item.blocked ? blocked : item.changesPending ? pending : plain};
  };
  switch (item.kind) {
    case 1:
      if (item.subKind == 0) return {true, kShareSystemIcon};
      return {false, item.shared ? 14 : 10};
    case 2: {
      const TokenId id = ParseTokenId(item.id);
      const uint8_t role = id[0];
      if (role == kRoleMaster) return pick(7, 8, 6);
      if (role >= 0x40 && role <= 0x4F && !IsNullTokenId(id)) return pick(12, 13, 11);
      return pick(2, 3, 1);
    }
    case 3:
    case 4:
      if (item.id == kSharedVaultsGroupId) return {false, 15};
      return {false, item.blocked ? 5 : 4};
    case 5:
      return {false, 9};
    default:
      return {false, kIconOutsideList};
  }
}

}  // namespace Norvane
