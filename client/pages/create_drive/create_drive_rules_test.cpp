// The create-drive dialog's entry rules, without a display.
#include "client/pages/create_drive/create_drive_rules.h"

#include <gtest/gtest.h>

namespace Norvane {
namespace {

// Each case gives the selection before and after filtering; equal ends are a plain caret. In
// "ab.cd" with [1, 4) the dot at index 2 lies before the end but not before the start, so just the
// end moves, to 3.
TEST(FilterShortName, KeepsElevenNameCharactersAndMovesTheCaret) {
  struct Case {
    std::u32string typed;
    long from, to;
    std::u32string out;
    long outFrom, outTo;
  };
  const Case cases[] = {
      {U"MY DRIVE", 8, 8, U"MY_DRIVE", 8, 8},            // a space becomes "_"
      {U"a.b-c!", 6, 6, U"abc", 3, 3},                   // punctuation dropped
      {U"ab.cd", 2, 2, U"abcd", 2, 2},                   // caret before the drop stays
      {U"ab.cd", 1, 4, U"abcd", 1, 3},                   // a selection around it shrinks
      {U"ABCDEFGHIJKL", 12, 12, U"ABCDEFGHIJK", 11, 11},  // the twelfth dropped
      {U"ABCDEFGHIJKL", 3, 3, U"ABCDEFGHIJK", 3, 3},
      {U"Caf\u00E9_9", 6, 6, U"Caf_9", 5, 5},            // letters beyond ASCII go
      {U"", 0, 0, U"", 0, 0},
  };
  for (const Case& c : cases) {
    // Copies, because the function changes both positions in place.
    long from = c.from, to = c.to;
    EXPECT_EQ(c.out, FilterShortName(c.typed, from, to));
    EXPECT_EQ(c.outFrom, from);
    EXPECT_EQ(c.outTo, to);
  }
}

// 50 MiB is no whole number of GB and 65536 bytes no whole number of MB, so each falls to the next
// smaller unit.
TEST(SizeEntry, TheLargestWholeUnit) {
  EXPECT_EQ(50u, SizeEntryOfBytes(kDefaultDriveSize).value);
  EXPECT_EQ(kUnitMb, SizeEntryOfBytes(kDefaultDriveSize).unit);
  EXPECT_EQ(kUnitGb, SizeEntryOfBytes(uint64_t{3} << 30).unit);
  EXPECT_EQ(64u, SizeEntryOfBytes(65536).value);
  EXPECT_EQ(kUnitKb, SizeEntryOfBytes(65536).unit);
}

// Where the free space is UINT64_MAX, only an overflow can make a size too big. 2^34 GB is 2^64
// bytes, one more than 64 bits hold, while 2^34 - 1 GB still fits.
TEST(CheckDriveSize, NumbersLimitsAndOverflow) {
  constexpr uint64_t kFree = 10ull << 20;  // 10 MiB
  struct Case {
    const char* text;
    SizeUnit unit;
    uint64_t available;
    SizeCheck result;
  };
  const Case cases[] = {
      {"64", kUnitKb, kFree, SizeCheck::kOk},
      {"63", kUnitKb, kFree, SizeCheck::kTooSmall},
      {"10", kUnitMb, kFree, SizeCheck::kOk},         // exactly the free bytes
      {"10241", kUnitKb, kFree, SizeCheck::kTooBig},  // one unit more
      {"64", kUnitKb, 0, SizeCheck::kTooBig},         // space unknown
      {"0", kUnitKb, kFree, SizeCheck::kTooSmall},
      {"", kUnitMb, kFree, SizeCheck::kNotANumber},
      {"-5", kUnitMb, kFree, SizeCheck::kNotANumber},
      {"12a", kUnitMb, kFree, SizeCheck::kNotANumber},
      {" 12", kUnitMb, kFree, SizeCheck::kNotANumber},
      {"17179869184", kUnitGb, UINT64_MAX, SizeCheck::kTooBig},           // 2^34 GB: bytes overflow
      {"18446744073709551616", kUnitKb, UINT64_MAX, SizeCheck::kTooBig},  // the value itself overflows
      {"17179869183", kUnitGb, UINT64_MAX, SizeCheck::kOk},
  };
  for (const Case& c : cases) {
    // Starts fresh for each case, since a text that is no number leaves it unwritten.
    uint64_t bytes = 0;
    EXPECT_EQ(c.result, CheckDriveSize(c.text, c.unit, c.available, bytes)) << c.text;
  }
  // The table checks verdicts only; this checks the bytes handed back.
  uint64_t bytes = 0;
  ASSERT_EQ(SizeCheck::kOk, CheckDriveSize("3", kUnitGb, UINT64_MAX, bytes));
  EXPECT_EQ(uint64_t{3} << 30, bytes);
}

// The picker's rule looks for ".nrv" anywhere and in small letters only. The final rule looks at
// the end and also takes ".NRV", but not mixed case, so "/d/a.Nrv" gets a second extension.
TEST(ContainerNames, ExtensionsAreAddedOnlyWhereMissing) {
  EXPECT_EQ("/d/work.nrv", WithChosenExtension("/d/work"));
  EXPECT_EQ("/d/a.nrv.bak", WithChosenExtension("/d/a.nrv.bak"));  // holds it: unchanged
  EXPECT_EQ("/d/a.NRV.nrv", WithChosenExtension("/d/a.NRV"));
  EXPECT_EQ("/d/a.nrv.bak.nrv", WithContainerExtension("/d/a.nrv.bak"));
  EXPECT_EQ("/d/a.NRV", WithContainerExtension("/d/a.NRV"));
  EXPECT_EQ("/d/a.Nrv.nrv", WithContainerExtension("/d/a.Nrv"));
}

// U+00FF is the last character accepted and U+0100 the first refused.
TEST(Description, Latin1Only) {
  EXPECT_TRUE(DescriptionFitsLatin1(U"Caf\u00E9 \u00FF"));
  EXPECT_FALSE(DescriptionFitsLatin1(U"Costs \u20AC"));
  EXPECT_FALSE(DescriptionFitsLatin1(U"\u0100"));
}

}  // namespace
}  // namespace Norvane
