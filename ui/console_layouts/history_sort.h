// The sorting shared by the console's history lists (the access histories
// of the vault and item properties, the action list of a session history):
// comparison functions for the list control's sort, one process-wide
// pointer to the records being sorted and a sort direction per family.
// Every row carries its record's index as item data. Window thread only;
// the state is valid only during one sort call. No window needed here.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "core/net/histories.h"

namespace Norvane {

// The list control's comparison callback: the two rows' item data and the
// sort data (always 0, not read).
using HistoryComparator = int (*)(intptr_t a, intptr_t b, intptr_t sortData);

struct HistorySortState {
  // The records being sorted: one of the two is set, by whoever sorts,
  // right before the sort.
  const std::vector<AccessRecord>* accessRecords = nullptr;
  const std::vector<SessionHistoryEntry>* actions = nullptr;
  int8_t accessDirection = 1;
  int8_t actionDirection = 1;
};
// The process's one state.
HistorySortState& HistorySort();

// Access lists: by the key times the access direction; a tie is resolved
// by CompareAccessByTime. Texts compare bytewise (case-sensitive).
int CompareAccessByPrivilege(intptr_t a, intptr_t b, intptr_t sortData);
int CompareAccessByTokenName(intptr_t a, intptr_t b, intptr_t sortData);
int CompareAccessByVaultName(intptr_t a, intptr_t b, intptr_t sortData);
int CompareAccessByClientAddress(intptr_t a, intptr_t b, intptr_t sortData);
int CompareAccessByTokenId(intptr_t a, intptr_t b, intptr_t sortData);
// Newest first at +1; equal times compare equal.
int CompareAccessByTime(intptr_t a, intptr_t b, intptr_t sortData);

// Action lists: a "To" entry reads as the move or copy before it; a tie is
// resolved by CompareActionByTime. Texts compare case-blind; paths are the
// server's, split at '\'.
int CompareActionByText(intptr_t a, intptr_t b, intptr_t sortData);
int CompareActionByFileName(intptr_t a, intptr_t b, intptr_t sortData);
int CompareActionByFolder(intptr_t a, intptr_t b, intptr_t sortData);
// Oldest first at +1, then log order.
int CompareActionByTime(intptr_t a, intptr_t b, intptr_t sortData);

// The parts of a vault path of the server's, split at its last '\': the
// file name, and the folder with its trailing '\' ("" without one).
std::string VaultPathFileName(const std::string& path);
std::string VaultPathFolder(const std::string& path);

// A server time (seconds since 1970) as the console shows it, in local
// time: "%m/%d/%Y %I:%M %p".
std::string FormatConsoleTime(uint64_t seconds);

}  // namespace Norvane
