/*
 * Compares two list rows that are known only by their indexes, looking them up through
 * process-wide pointers. SetSortData must be given the vector being sorted first, and that vector
 * has to outlive the sort because only its address is kept. The exported comparators mostly hand a
 * key function to CompareFiles or CompareItems, which fetch both rows, apply grouping and
 * tie-breaking and multiply by the shared direction. ColumnComparator and DefaultComparator choose
 * which of them a list mode uses.
 */
#include "explorer/explorer_sort.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <string>
#include <string_view>

namespace Norvane {
namespace {

// Written and read on the window thread only; atomic so that a worker that
// ever looks at them sees whole values.
std::atomic<int> g_direction{1};
// Both pointers are borrowed. Setting one clears the other, so a file comparator run while items
// are set finds no rows and answers 0.
std::atomic<const std::vector<FileEntry>*> g_rows{nullptr};
std::atomic<const std::vector<VaultItem>*> g_items{nullptr};

// CompareItemGroup finds this one group by its id and places it apart from the order of the kinds.
constexpr std::string_view kSharedVaultsGroup = "00-00-00-00-00";

// Null without rows or for an index outside them; the comparators turn that into 0, meaning equal.
const FileEntry* Row(intptr_t index) {
  const auto* rows = g_rows.load();
  if (rows == nullptr || index < 0 || static_cast<size_t>(index) >= rows->size()) return nullptr;
  return &(*rows)[static_cast<size_t>(index)];
}

const VaultItem* Item(intptr_t index) {
  const auto* items = g_items.load();
  if (items == nullptr || index < 0 || static_cast<size_t>(index) >= items->size()) return nullptr;
  return &(*items)[static_cast<size_t>(index)];
}

// Reduces a 64-bit difference to -1, 0 or 1. A plain cast to int could lose the upper bits: a
// difference of 4294967296 would become 0.
int Sign(int64_t value) { return value < 0 ? -1 : (value > 0 ? 1 : 0); }

// Case-blind, bytes beyond ASCII as they stand.
int CompareNoCase(std::string_view a, std::string_view b) {
  const size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    // tolower is undefined for negative values other than EOF, so a byte beyond ASCII has to pass
    // through unsigned char.
    const int ca = std::tolower(static_cast<unsigned char>(a[i]));
    const int cb = std::tolower(static_cast<unsigned char>(b[i]));
    if (ca != cb) return ca < cb ? -1 : 1;
  }
  // When one text is the start of the other, the shorter comes first: "Report" against "Report 2"
  // gives 6 - 8 = -2, so -1.
  return Sign(static_cast<int64_t>(a.size()) - static_cast<int64_t>(b.size()));
}

std::string_view LastComponent(std::string_view name) {
  const size_t slash = name.rfind('/');
  return slash == std::string_view::npos ? name : name.substr(slash + 1);
}

// Empty for a name without a slash, so in an ascending path sort hits directly in the searched
// folder come before those in subfolders.
std::string_view FolderPart(std::string_view name) {
  const size_t slash = name.rfind('/');
  return slash == std::string_view::npos ? std::string_view{} : name.substr(0, slash);
}

// Looks for the dot in the last component only, so "v1.2/README" has no extension.
std::string_view Extension(std::string_view name) {
  const std::string_view leaf = LastComponent(name);
  const size_t dot = leaf.rfind('.');
  return dot == std::string_view::npos ? std::string_view{} : leaf.substr(dot + 1);
}

int ByName(const FileEntry& a, const FileEntry& b) { return CompareNoCase(LastComponent(a.name), LastComponent(b.name)); }

// Folders before files, then the key, then the name; each times the direction.
template <typename Key>
int CompareFiles(intptr_t ia, intptr_t ib, bool foldersFirst, Key key) {
  const FileEntry* a = Row(ia);
  const FileEntry* b = Row(ib);
  if (a == nullptr || b == nullptr) return 0;
  const int d = g_direction.load();
  // The direction turns this rank round as well: with -1, a folder against a file gives -1 * -1 =
  // 1, and folders end up below the files.
  if (foldersFirst && a->isFolder != b->isFolder) return (a->isFolder ? -1 : 1) * d;
  const int byKey = key(*a, *b);
  if (byKey != 0) return byKey * d;
  return ByName(*a, *b) * d;
}

template <typename Key>
int CompareItems(intptr_t ia, intptr_t ib, Key key, bool tieByName) {
  const VaultItem* a = Item(ia);
  const VaultItem* b = Item(ib);
  if (a == nullptr || b == nullptr) return 0;
  // The group result already carries the direction. Multiplying it again below would cancel that
  // and leave the groups ascending in both directions.
  const int group = CompareItemGroup(ia, ib);
  if (group != 0) return group;
  const int d = g_direction.load();
  const int byKey = key(*a, *b);
  // A comparator whose key is the name itself passes tieByName as false, since a second comparison
  // of the names would give 0 again.
  if (byKey != 0 || !tieByName) return byKey * d;
  return CompareNoCase(a->name, b->name) * d;
}

}  // namespace

int SortDirection() { return g_direction.load(); }
// Any positive value is stored as 1, and zero or a negative one as -1, so the comparators can
// multiply by it without losing a result.
void SetSortDirection(int direction) { g_direction.store(direction > 0 ? 1 : -1); }
void SetSortData(const std::vector<FileEntry>* rows) {
  g_rows.store(rows);
  g_items.store(nullptr);
}
void SetSortData(const std::vector<VaultItem>* items) {
  g_items.store(items);
  g_rows.store(nullptr);
}

int CompareFileName(intptr_t a, intptr_t b) {
  // The key is equal for all rows, which leaves the order to the folder rank and the name
  // tie-break in CompareFiles.
  return CompareFiles(a, b, true, [](const FileEntry&, const FileEntry&) { return 0; });
}
int CompareFileSize(intptr_t a, intptr_t b) {
  return CompareFiles(a, b, true, [](const FileEntry& x, const FileEntry& y) { return Sign(x.size - y.size); });
}
int CompareFileType(intptr_t a, intptr_t b) {
  return CompareFiles(a, b, true,
                      [](const FileEntry& x, const FileEntry& y) { return CompareNoCase(Extension(x.name), Extension(y.name)); });
}
int CompareFilePath(intptr_t a, intptr_t b) {
  // Folders get no rank here, so that rows stay together by the path they lie in: "Specs/a.txt"
  // has the key "Specs", and "b.txt" an empty one.
  return CompareFiles(a, b, false, [](const FileEntry& x, const FileEntry& y) {
    return CompareNoCase(FolderPart(x.name), FolderPart(y.name));
  });
}
int CompareFileModified(intptr_t a, intptr_t b) {
  return CompareFiles(a, b, true,
                      [](const FileEntry& x, const FileEntry& y) { return Sign(x.modified - y.modified); });
}

// Orders by the number of the kind, except that the shared vaults group comes directly after the
// vaults: against a vault it yields 1, against another kind -1. The direction is applied here,
// which CompareItems relies on.
int CompareItemGroup(intptr_t ia, intptr_t ib) {
  const VaultItem* a = Item(ia);
  const VaultItem* b = Item(ib);
  if (a == nullptr || b == nullptr) return 0;
  int result = 0;
  if (a->id == kSharedVaultsGroup)
    result = b->kind == kItemVault ? 1 : -1;
  else if (b->id == kSharedVaultsGroup)
    result = a->kind == kItemVault ? -1 : 1;
  else
    result = Sign(static_cast<int64_t>(a->kind) - static_cast<int64_t>(b->kind));
  return result * g_direction.load();
}
int CompareItemName(intptr_t a, intptr_t b) {
  return CompareItems(a, b, [](const VaultItem& x, const VaultItem& y) { return CompareNoCase(x.name, y.name); }, false);
}
int CompareItemSize(intptr_t a, intptr_t b) {
  // Compares instead of subtracting, so the result does not depend on the difference fitting the
  // type.
  return CompareItems(
      a, b, [](const VaultItem& x, const VaultItem& y) { return x.value < y.value ? -1 : (x.value > y.value ? 1 : 0); },
      true);
}
int CompareItemId(intptr_t a, intptr_t b) {
  return CompareItems(a, b, [](const VaultItem& x, const VaultItem& y) { return Sign(x.id.compare(y.id)); }, true);
}

// In mode 0 the type column has no comparator of its own and sorts by name, within the groups by
// kind. In the file modes column 2 is the relative path for search results and the type otherwise.
// Unknown columns sort by name.
RowComparator ColumnComparator(int listMode, int column) {
  if (listMode == 0) {
    if (column == 1) return CompareItemSize;
    if (column == 3) return CompareItemId;
    return CompareItemName;
  }
  switch (column) {
    case 1: return CompareFileSize;
    case 2: return listMode == 2 ? CompareFilePath : CompareFileType;
    case 3: return CompareFileModified;
    default: return CompareFileName;
  }
}

RowComparator DefaultComparator(int listMode) { return listMode == 0 ? CompareItemName : CompareFileName; }

}  // namespace Norvane
