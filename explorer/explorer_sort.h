// The list's sort order by column: the comparators that wxListCtrl::SortItems
// calls with two rows' item data (indexes into the rows being sorted).
#pragma once
#include <cstdint>
#include <vector>

#include "core/net/vault_items.h"
#include "explorer/explorer_views.h"

namespace Norvane {

// Process-wide, as the list's sort callback has only its two rows: +1 or -1,
// surviving list resets.
int SortDirection();
void SetSortDirection(int direction);
// The rows the comparators index; set before each sort. Only one of the two
// is set at a time.
void SetSortData(const std::vector<FileEntry>* rows);
void SetSortData(const std::vector<VaultItem>* items);

using RowComparator = int (*)(intptr_t, intptr_t);
int CompareFileName(intptr_t a, intptr_t b);
int CompareFileSize(intptr_t a, intptr_t b);
int CompareFileType(intptr_t a, intptr_t b);
int CompareFilePath(intptr_t a, intptr_t b);
int CompareFileModified(intptr_t a, intptr_t b);
int CompareItemGroup(intptr_t a, intptr_t b);
int CompareItemName(intptr_t a, intptr_t b);
int CompareItemSize(intptr_t a, intptr_t b);
int CompareItemId(intptr_t a, intptr_t b);

// The comparator a click on a column header picks in a list mode.
RowComparator ColumnComparator(int listMode, int column);
// The comparator a reset list of that mode starts with.
RowComparator DefaultComparator(int listMode);

}  // namespace Norvane
