/*
 * Checks the frame rules against a data file and against fixed cases written here. The idle tests
 * feed one IdleWatch a series of made-up clock values, so each expectation depends on the ticks
 * before it and the calls can't be reordered.
 */
#include "explorer/frame_rules.h"

#include <gtest/gtest.h>

#include <set>

#include "testing/support/test_support.h"

namespace Norvane {
namespace {

TEST(FrameRules, MenuEnablingFromTheTable) {
  for (const auto& line : test::ReadDataFile("menu_enabling.txt")) {
    SCOPED_TRACE("menu_enabling.txt:" + std::to_string(line.number));
    const auto& f = line.fields;
    // Stops the test on a malformed line, since the reads below index fields 0 to 6 unchecked.
    ASSERT_EQ(f.size(), 7u);
    MenuConditions c;
    c.busyCount = std::stoi(f[0]);
    c.selectedRows = std::stoi(f[1]);
    c.listMode = std::stoi(f[2]);
    c.masterToken = f[3] == "1";
    c.textFocus = f[4] == "1";
    c.clipboardPastable = f[5] == "1";
    std::set<std::string> expected;
    // A dash means that nothing is enabled; an empty field would instead add one empty label.
    if (f[6] != "-") {
      // For "Open|Rename" the first pass finds the bar at 4 and takes "Open"; the second starts at
      // 5, finds none and takes the rest.
      for (size_t start = 0;;) {
        const size_t bar = f[6].find('|', start);
        expected.insert(f[6].substr(start, bar - start));
        if (bar == std::string::npos) break;
        start = bar + 1;
      }
    }
    std::set<std::string> enabled;
    for (const auto& [label, on] : MenuEnabling(c))
      if (on) enabled.insert(std::string(label));
    EXPECT_EQ(enabled, expected);
  }
}

TEST(FrameRules, ViewModesOutsideTheRangeAreLargeIcons) {
  for (const auto& [mode, normal] : std::vector<std::pair<int, int>>{{0, 0}, {1, 1}, {2, 2}, {3, 3}, {4, 0}, {-1, 0}})
    EXPECT_EQ(NormalViewMode(mode), normal) << mode;
}

constexpr int64_t kSecond = IdleWatch::kUnitsPerSecond;

// Traffic keeps the session; 600 s without a message sign it out, and again
// 600 s later; the check runs at most once a second.
TEST(FrameRules, IdleSignOutAfter600SecondsWithoutTraffic) {
  const int64_t start = 1'800'000'000 * kSecond;
  IdleWatch watch(start);
  // lastCheck_ starts at 0, so the first tick checks although only half a second has passed since
  // the start.
  EXPECT_EQ(watch.Tick(start + kSecond / 2, 0), IdleWatch::Step::kChecked) << "the first check";
  EXPECT_EQ(watch.Tick(start + kSecond, 0), IdleWatch::Step::kNothing) << "not yet a second since";
  EXPECT_EQ(watch.Tick(start + 300 * kSecond, 7), IdleWatch::Step::kChecked);
  EXPECT_EQ(watch.LastActivity(), start / kSecond + 300) << "a new message is traffic";
  // The count's change to 7 put the activity at 300, and 900 - 300 is not above 600.
  EXPECT_EQ(watch.Tick(start + 900 * kSecond, 7), IdleWatch::Step::kChecked) << "600 s exactly";
  EXPECT_EQ(watch.Tick(start + 901 * kSecond, 7), IdleWatch::Step::kSignOut);
  EXPECT_EQ(watch.Tick(start + 1200 * kSecond, 7), IdleWatch::Step::kChecked);
  // The sign-out restarted the count at 901, so 1200 was only 299 s idle and 1502 is 601 s.
  EXPECT_EQ(watch.Tick(start + 1502 * kSecond, 7), IdleWatch::Step::kSignOut) << "again 600 s later";
}

// A clock set back: the check runs at the next tick, and the idle time is
// counted from the new time rather than put off by the step back.
TEST(FrameRules, AClockSetBackChecksAtOnceAndKeepsTheIdleLimit) {
  const int64_t start = 1'800'000'000 * kSecond;
  IdleWatch watch(start);
  EXPECT_EQ(watch.Tick(start + 2 * kSecond, 0), IdleWatch::Step::kChecked);
  const int64_t back = start - 3600 * kSecond;
  EXPECT_EQ(watch.Tick(back, 0), IdleWatch::Step::kChecked);
  EXPECT_EQ(watch.LastActivity(), back / kSecond);
  // The check at the earlier time also moved lastCheck_ back, so the one-second spacing applies
  // again from there.
  EXPECT_EQ(watch.Tick(back + kSecond / 10, 0), IdleWatch::Step::kNothing);
  EXPECT_EQ(watch.Tick(back + 601 * kSecond, 0), IdleWatch::Step::kSignOut);
}

TEST(FrameRules, SoftTokenSessionsByTheirId) {
  struct Case {
    TokenId id;
    bool soft;
  };
  for (const Case& c : {Case{{0xF1, 0, 0, 0, 1}, true}, Case{{0xFF, 1, 2, 3, 4}, true}, Case{{0x81, 0, 0, 0, 1}, false},
                        Case{{0x80, 0, 0, 0, 1}, false}, Case{{0x82, 0, 0, 0, 1}, false},
                        Case{{0x41, 0, 0, 0, 1}, false}, Case{{0, 0, 0, 0, 0}, false}})
    EXPECT_EQ(IsSoftTokenSession(c.id), c.soft) << int(c.id[0]);
}

}  // namespace
}  // namespace Norvane
