/*
 * Answers interface queries from each object's own table and walks ID lists held as plain bytes.
 * IdListItems makes the bounds checks: the other list functions go through it, so the counts they
 * read belong to items that fit, and a malformed tail is dropped.
 */
#include "vault/shell/shell_object.h"

#include <algorithm>

namespace Norvane {

HRESULT ShellObject::QueryInterface(Iid iid, ShellObject** out) {
  *out = nullptr;
  const std::span<const Iid> table = Interfaces();
  if (iid != Iid::kUnknown && std::find(table.begin(), table.end(), iid) == table.end()) return E_NOINTERFACE;
  // The reference is taken for the caller, who must Release it; a refusal leaves the count
  // unchanged.
  AddRef();
  *out = this;
  return S_OK;
}

namespace {

uint16_t Count(std::span<const uint8_t> at) { return uint16_t(at[0] | (at[1] << 8)); }

}  // namespace

std::vector<std::span<const uint8_t>> IdListItems(std::span<const uint8_t> list) {
  std::vector<std::span<const uint8_t>> items;
  size_t at = 0;
  while (at + 2 <= list.size()) {
    const uint16_t cb = Count(list.subspan(at));
    // A count below 2 is the terminator or cannot cover its own field; with 0 the walk would never
    // move on.
    if (cb < 2 || at + cb > list.size()) break;
    items.push_back(list.subspan(at));
    at += cb;
  }
  return items;
}

std::span<const uint8_t> LastId(std::span<const uint8_t> list) {
  const auto items = IdListItems(list);
  return items.empty() ? std::span<const uint8_t>{} : items.back();
}

IdList CloneFirst(std::span<const uint8_t> list) {
  const auto items = IdListItems(list);
  if (items.empty()) return IdList{0, 0};
  IdList out(items[0].begin(), items[0].begin() + Count(items[0]));
  out.insert(out.end(), {0, 0});
  return out;
}

IdList Combine(std::span<const uint8_t> a, std::span<const uint8_t> b) {
  IdList out;
  for (std::span<const uint8_t> list : {a, b})
    for (std::span<const uint8_t> item : IdListItems(list)) out.insert(out.end(), item.begin(), item.begin() + Count(item));
  out.insert(out.end(), {0, 0});
  return out;
}

size_t IdListSize(std::span<const uint8_t> list) {
  size_t size = 2;
  for (std::span<const uint8_t> item : IdListItems(list)) size += Count(item);
  return size;
}

}  // namespace Norvane
