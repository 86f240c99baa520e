// The history comparators and the console's time cell, without a window:
// direction rules, ties resolved by time, "To" entries with their move,
// byte order in access lists and case-blind order in action lists, unset
// pointers and bad indexes.
#include "ui/console_layouts/history_sort.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <numeric>
#include <string>
#include <vector>

namespace Norvane {
namespace {

// Sorts the indexes as the list control would, by the comparator.
template <typename Records>
std::vector<intptr_t> Sorted(const Records& records, HistoryComparator comparator) {
  std::vector<intptr_t> order(records.size());
  std::iota(order.begin(), order.end(), 0);
  std::stable_sort(order.begin(), order.end(), [&](intptr_t a, intptr_t b) { return comparator(a, b, 0) < 0; });
  return order;
}

AccessRecord Access(uint64_t time, char privilege, std::string name, TokenId id = {}) {
  AccessRecord r;
  r.accessTime = time;
  r.privilege = privilege;
  r.tokenName = std::move(name);
  r.tokenId = id;
  r.vaultName = r.clientIp = "N/A";
  return r;
}

SessionHistoryEntry Action(uint64_t time, std::string action, std::string path, uint32_t code = 1) {
  return {std::move(path), time, code, std::move(action)};
}

class HistorySorting : public ::testing::Test {
 protected:
  void SetUp() override { HistorySort() = {}; }
  void TearDown() override { HistorySort() = {}; }
};

TEST_F(HistorySorting, AccessListsByKeyThenNewestFirstAndTheDirection) {
  const std::vector<AccessRecord> records = {
      Access(100, '2', "a"), Access(300, '1', "B"), Access(200, '2', "a"), Access(300, '2', "b"),
  };
  HistorySort().accessRecords = &records;
  EXPECT_EQ(Sorted(records, CompareAccessByTime), (std::vector<intptr_t>{1, 3, 2, 0})) << "newest first";
  EXPECT_EQ(CompareAccessByTime(1, 3, 0), 0) << "equal times compare equal";
  // Privilege ascending, ties newest first; reversed: descending, ties oldest first.
  EXPECT_EQ(Sorted(records, CompareAccessByPrivilege), (std::vector<intptr_t>{1, 3, 2, 0}));
  HistorySort().accessDirection = -1;
  EXPECT_EQ(Sorted(records, CompareAccessByPrivilege), (std::vector<intptr_t>{0, 2, 3, 1}));
  EXPECT_EQ(Sorted(records, CompareAccessByTime), (std::vector<intptr_t>{0, 2, 1, 3})) << "oldest first";
  HistorySort().accessDirection = 1;
  // Names by byte value: "B" before "a" before "b".
  EXPECT_EQ(Sorted(records, CompareAccessByTokenName), (std::vector<intptr_t>{1, 2, 0, 3}));
  // Two records of the same privilege and time compare equal.
  const std::vector<AccessRecord> twins = {Access(5, '1', "x"), Access(5, '1', "y")};
  HistorySort().accessRecords = &twins;
  EXPECT_EQ(CompareAccessByPrivilege(0, 1, 0), 0);
}

TEST_F(HistorySorting, AccessTokenIdsAsUnsignedBytesAndTheLowTimeBits) {
  const std::vector<AccessRecord> records = {
      Access(7, '1', "", {0x81, 0, 0, 0, 1}), Access(7, '1', "", {0x01, 0xFF, 0, 0, 1}),
      Access(0x1'0000'0005, '1', "", {0x01, 0xFF, 0, 0, 1}),
  };
  HistorySort().accessRecords = &records;
  EXPECT_LT(CompareAccessByTokenId(1, 0, 0), 0) << "role byte first, unsigned";
  // Only the low 32 bits of the times count: 0x100000005 reads as 5, older than 7.
  EXPECT_GT(CompareAccessByTokenId(2, 1, 0), 0);
  EXPECT_GT(CompareAccessByTime(2, 1, 0), 0);
}

TEST_F(HistorySorting, ActionListsKeepToEntriesWithTheirMoveAndCompareCaseBlind) {
  const std::vector<SessionHistoryEntry> actions = {
      Action(10, "Opened", "\\Docs\\b.txt"),          // 0
      Action(20, "moved", "\\Docs\\Zeta.txt", 4),     // 1
      Action(20, "To", "\\Archive\\zeta.txt", kActionTo),  // 2
      Action(15, "Created", "\\docs\\A.txt"),         // 3
      Action(20, "Renamed", "\\Docs\\c.txt"),         // 4
  };
  HistorySort().actions = &actions;
  // Oldest first, then log order; the "To" entry compares equal to its move.
  EXPECT_EQ(Sorted(actions, CompareActionByTime), (std::vector<intptr_t>{0, 3, 1, 2, 4}));
  EXPECT_EQ(CompareActionByTime(1, 2, 0), 0);
  for (HistoryComparator comparator : {CompareActionByText, CompareActionByFileName, CompareActionByFolder}) {
    const auto order = Sorted(actions, comparator);
    const auto move = std::find(order.begin(), order.end(), 1);
    ASSERT_NE(move, order.end());
    ASSERT_NE(move + 1, order.end());
    EXPECT_EQ(*(move + 1), 2) << "the To entry stays next to its move";
  }
  // Case-blind: "Created" < "moved" < "Opened" < "Renamed".
  EXPECT_EQ(Sorted(actions, CompareActionByText), (std::vector<intptr_t>{3, 1, 2, 0, 4}));
  // File names split at '\': A.txt, b.txt, c.txt, Zeta.txt (the To entry with it).
  EXPECT_EQ(Sorted(actions, CompareActionByFileName), (std::vector<intptr_t>{3, 0, 4, 1, 2}));
  // Folders: \Docs\ and \docs\ are one, ties by time then log order.
  EXPECT_EQ(Sorted(actions, CompareActionByFolder), (std::vector<intptr_t>{0, 3, 1, 2, 4}));
  HistorySort().actionDirection = -1;
  EXPECT_EQ(Sorted(actions, CompareActionByTime), (std::vector<intptr_t>{4, 1, 2, 3, 0}));
}

TEST_F(HistorySorting, AnUnsetPointerOrABadIndexGivesZero) {
  for (HistoryComparator c : {CompareAccessByPrivilege, CompareAccessByTime, CompareAccessByTokenId}) {
    EXPECT_EQ(c(0, 1, 0), 0);
  }
  for (HistoryComparator c : {CompareActionByText, CompareActionByTime}) EXPECT_EQ(c(0, 1, 0), 0);
  const std::vector<AccessRecord> records = {Access(1, '1', "a"), Access(2, '2', "b")};
  const std::vector<SessionHistoryEntry> actions = {Action(1, "a", "x"), Action(2, "b", "y")};
  HistorySort().accessRecords = &records;
  HistorySort().actions = &actions;
  for (intptr_t bad : {intptr_t{-1}, intptr_t{2}, intptr_t{1000}}) {
    EXPECT_EQ(CompareAccessByPrivilege(0, bad, 0), 0);
    EXPECT_EQ(CompareAccessByTime(bad, 1, 0), 0);
    EXPECT_EQ(CompareActionByText(bad, 0, 0), 0);
    EXPECT_EQ(CompareActionByTime(1, bad, 0), 0);
  }
}

TEST_F(HistorySorting, VaultPathsSplitAtTheServersSeparator) {
  EXPECT_EQ(VaultPathFileName("\\Reports\\2025/Q3.xls"), "2025/Q3.xls") << "'/' is not a separator there";
  EXPECT_EQ(VaultPathFolder("\\Reports\\2025/Q3.xls"), "\\Reports\\");
  EXPECT_EQ(VaultPathFileName("Unknown"), "Unknown");
  EXPECT_EQ(VaultPathFolder("Unknown"), "");
}

TEST_F(HistorySorting, TimeCellInLocalTime) {
  const char* saved = std::getenv("TZ");
  const std::string old = saved != nullptr ? saved : "";
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  EXPECT_EQ(FormatConsoleTime(0), "01/01/1970 12:00 AM");
  EXPECT_EQ(FormatConsoleTime(1765999800), "12/17/2025 07:30 PM");
  ::setenv("TZ", "EST5", 1);
  ::tzset();
  EXPECT_EQ(FormatConsoleTime(1765999800), "12/17/2025 02:30 PM");
  if (saved != nullptr) ::setenv("TZ", old.c_str(), 1);
  else ::unsetenv("TZ");
  ::tzset();
}

}  // namespace
}  // namespace Norvane
