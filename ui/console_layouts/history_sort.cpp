/*
 * Orders the rows of two histories, access records and session actions, and formats their times. A
 * comparator by key hands its key comparison to a shared template, which falls back on time when
 * the keys tie. Records and directions come from the one state that HistorySort returns, so the
 * caller fills it before sorting and keeps the vectors unchanged meanwhile. A row index outside
 * its vector makes the comparison 0, which counts as equal.
 */
#include "ui/console_layouts/history_sort.h"

#include <cwctype>
#include <ctime>
#include <string_view>

#include "core/token/codec/text.h"

namespace Norvane {
namespace {

template <typename Record>
const Record* At(const std::vector<Record>* records, intptr_t index) {
  if (records == nullptr || index < 0 || static_cast<size_t>(index) >= records->size()) return nullptr;
  return &(*records)[static_cast<size_t>(index)];
}

int Sign(int value) { return (value > 0) - (value < 0); }

// Bytewise, the shorter first on an equal common prefix.
int CompareBytes(std::string_view a, std::string_view b) { return Sign(a.compare(b)); }

// Folds case one UTF-16 unit at a time, by the C locale in force. On an equal prefix the shorter
// comes first: "ab" against "ABC" gives 2 - 3, thus -1.
int CompareNoCase(const std::string& a, const std::string& b) {
  const std::u16string wa = Utf8ToWide(a), wb = Utf8ToWide(b);
  const size_t n = std::min(wa.size(), wb.size());
  for (size_t i = 0; i < n; ++i) {
    const auto ca = std::towlower(static_cast<wint_t>(wa[i]));
    const auto cb = std::towlower(static_cast<wint_t>(wb[i]));
    if (ca != cb) return ca < cb ? -1 : 1;
  }
  return Sign(static_cast<int>(wa.size()) - static_cast<int>(wb.size()));
}

// Subtracts the low 32 bits with wraparound, so the order holds across a wrap: 5 against
// 0xFFFFFFFF gives 6 and counts as later. The sign is right for times less than 2^31 apart.
int32_t LowDifference(uint64_t a, uint64_t b) {
  return static_cast<int32_t>(static_cast<uint32_t>(a) - static_cast<uint32_t>(b));
}
int SignOf(int32_t value) { return (value > 0) - (value < 0); }

// The access comparators: key, then time.
template <typename Key>
int CompareAccess(intptr_t a, intptr_t b, Key key) {
  const HistorySortState& state = HistorySort();
  const AccessRecord* ra = At(state.accessRecords, a);
  const AccessRecord* rb = At(state.accessRecords, b);
  if (ra == nullptr || rb == nullptr) return 0;
  // The tie-break applies the direction itself, so its result is not multiplied again.
  const int result = key(*ra, *rb) * state.accessDirection;
  return result != 0 ? result : CompareAccessByTime(a, b, 0);
}

// A "To" entry stands for the move or copy before it.
intptr_t Adjusted(const std::vector<SessionHistoryEntry>& actions, intptr_t index) {
  // With a move at 4 and its "To" at 5, both give 4, so the pair compares equal and sorts by the
  // move's key. At index 0 nothing comes before, and the entry stands for itself.
  if (index > 0 && actions[static_cast<size_t>(index)].actionCode == kActionTo) return index - 1;
  return index;
}

template <typename Key>
int CompareAction(intptr_t a, intptr_t b, Key key) {
  const HistorySortState& state = HistorySort();
  if (At(state.actions, a) == nullptr || At(state.actions, b) == nullptr) return 0;
  const auto& actions = *state.actions;
  // Both indexes were checked above and Adjusted lowers only those above 0, so the subscripts stay
  // in range.
  const int result = key(actions[static_cast<size_t>(Adjusted(actions, a))],
                         actions[static_cast<size_t>(Adjusted(actions, b))]) *
                     state.actionDirection;
  return result != 0 ? result : CompareActionByTime(a, b, 0);
}

}  // namespace

// The server's paths are separated by '\', whatever the local rules.
std::string VaultPathFileName(const std::string& path) {
  const size_t slash = path.rfind('\\');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}
// Keeps the trailing backslash, so folder and file name together give back the path; without a
// backslash the folder is empty.
std::string VaultPathFolder(const std::string& path) {
  const size_t slash = path.rfind('\\');
  return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

HistorySortState& HistorySort() {
  static HistorySortState state;
  return state;
}

int CompareAccessByPrivilege(intptr_t a, intptr_t b, intptr_t) {
  return CompareAccess(a, b, [](const AccessRecord& x, const AccessRecord& y) {
    return Sign(static_cast<uint8_t>(x.privilege) - static_cast<uint8_t>(y.privilege));
  });
}
int CompareAccessByTokenName(intptr_t a, intptr_t b, intptr_t) {
  return CompareAccess(a, b, [](const AccessRecord& x, const AccessRecord& y) {
    return CompareBytes(x.tokenName, y.tokenName);
  });
}
int CompareAccessByVaultName(intptr_t a, intptr_t b, intptr_t) {
  return CompareAccess(a, b, [](const AccessRecord& x, const AccessRecord& y) {
    return CompareBytes(x.vaultName, y.vaultName);
  });
}
int CompareAccessByClientAddress(intptr_t a, intptr_t b, intptr_t) {
  return CompareAccess(a, b, [](const AccessRecord& x, const AccessRecord& y) {
    return CompareBytes(x.clientIp, y.clientIp);
  });
}
int CompareAccessByTokenId(intptr_t a, intptr_t b, intptr_t) {
  return CompareAccess(a, b, [](const AccessRecord& x, const AccessRecord& y) {
    return x.tokenId < y.tokenId ? -1 : x.tokenId == y.tokenId ? 0 : 1;
  });
}
int CompareAccessByTime(intptr_t a, intptr_t b, intptr_t) {
  const HistorySortState& state = HistorySort();
  const AccessRecord* ra = At(state.accessRecords, a);
  const AccessRecord* rb = At(state.accessRecords, b);
  if (ra == nullptr || rb == nullptr) return 0;
  // The operands are swapped, so direction 1 puts the newest first: times 100 and 200 give 1,
  // placing the second row ahead.
  return SignOf(LowDifference(rb->accessTime, ra->accessTime)) * state.accessDirection;
}

int CompareActionByText(intptr_t a, intptr_t b, intptr_t) {
  return CompareAction(a, b, [](const SessionHistoryEntry& x, const SessionHistoryEntry& y) {
    return CompareNoCase(x.action, y.action);
  });
}
int CompareActionByFileName(intptr_t a, intptr_t b, intptr_t) {
  return CompareAction(a, b, [](const SessionHistoryEntry& x, const SessionHistoryEntry& y) {
    return CompareNoCase(VaultPathFileName(x.path), VaultPathFileName(y.path));
  });
}
int CompareActionByFolder(intptr_t a, intptr_t b, intptr_t) {
  return CompareAction(a, b, [](const SessionHistoryEntry& x, const SessionHistoryEntry& y) {
    return CompareNoCase(VaultPathFolder(x.path), VaultPathFolder(y.path));
  });
}
int CompareActionByTime(intptr_t a, intptr_t b, intptr_t) {
  const HistorySortState& state = HistorySort();
  if (At(state.actions, a) == nullptr || At(state.actions, b) == nullptr) return 0;
  const auto& actions = *state.actions;
  const intptr_t ia = Adjusted(actions, a), ib = Adjusted(actions, b);
  const int32_t time = LowDifference(actions[static_cast<size_t>(ia)].time, actions[static_cast<size_t>(ib)].time);
  // Equal times keep the recorded order under direction 1: positions 2 and 7 give -1.
  const int result = time != 0 ? SignOf(time) : Sign(static_cast<int>(ia - ib));
  return result * state.actionDirection;
}

// Local time on a 12-hour clock, 15:05 ending as "03:05 PM" in the C locale; a time that cannot be
// converted gives an empty string.
std::string FormatConsoleTime(uint64_t seconds) {
  const std::time_t time = static_cast<std::time_t>(seconds);
  std::tm local{};
  if (localtime_r(&time, &local) == nullptr) return {};
  char text[32];
  const size_t length = std::strftime(text, sizeof text, "%m/%d/%Y %I:%M %p", &local);
  return std::string(text, length);
}

}  // namespace Norvane
