// The lockdown record in the machine hive: stored without trailing zeros,
// read back whole, "not found" as no lockdown, and a value the store
// cannot give back whole as a lockdown no token passes.
#include "client/secure_drive/software_lockdown.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>

#include "client/secure_drive/page_guard.h"
#include "platform/registry.h"
#include "platform/win32_errors.h"
#include "testing/support/test_support.h"

namespace Norvane {
namespace {

using registry::RegKey;

// gtest builds a new fixture for each test, so each one starts from an empty directory and sees no
// record left by another.
class Lockdown : public ::testing::Test {
 protected:
  void SetUp() override { setenv("NORVANE_REGISTRY_ROOT", (dir_.path() + "/registry").c_str(), 1); }

  // Builds the path itself instead of going through the code under test, so that tests can look at
  // the raw bytes and plant values StoreLockdownHdr would not write.
  static RegKey UserKey() {
    RegKey key;
    std::u16string path(kLockdownKey);
    for (char c : std::to_string(getuid())) path += static_cast<char16_t>(c);
    EXPECT_EQ(ERROR_SUCCESS, RegKey::Create(registry::Hive::LocalMachine, path, registry::Access::Write, key));
    return key;
  }

  test::TempDir dir_;
};

TEST_F(Lockdown, TheRecordIsStoredWithoutTrailingZerosAndReadBackWhole) {
  KeySet blob{};
  EXPECT_EQ(kLockdownNotFound, ReadLockdownHdr(blob));
  EXPECT_FALSE(LockdownIsOn());

  KeySet stored{};
  stored[0] = 0x02;
  stored[1] = 0xA0;
  // The last non-zero byte, at index 100, fixes the stored length at 101.
  stored[100] = 0x55;
  ASSERT_EQ(ERROR_SUCCESS, StoreLockdownHdr(getuid(), stored));
  std::vector<uint8_t> raw;
  ASSERT_EQ(ERROR_SUCCESS, UserKey().GetBinary(kLockdownValue, raw));
  EXPECT_EQ(101u, raw.size());
  // Dirty bytes beforehand make the comparison below prove that reading also clears the part that
  // was not stored.
  blob.fill(0xFF);
  EXPECT_EQ(kLockdownRead, ReadLockdownHdr(blob));
  EXPECT_EQ(stored, blob);
  EXPECT_TRUE(LockdownIsOn());
  // Another user's key is not this user's lockdown.
  EXPECT_EQ(kLockdownNotFound, ReadLockdownHdr(blob, getuid() + 1));

  // An all-zero blob keeps one byte.
  ASSERT_EQ(ERROR_SUCCESS, StoreLockdownHdr(getuid(), KeySet{}));
  ASSERT_EQ(ERROR_SUCCESS, UserKey().GetBinary(kLockdownValue, raw));
  EXPECT_EQ(1u, raw.size());

  ASSERT_EQ(ERROR_SUCCESS, DeleteLockdownHdr(getuid()));
  EXPECT_EQ(kLockdownNotFound, ReadLockdownHdr(blob));
  EXPECT_FALSE(LockdownIsOn());
}

TEST_F(Lockdown, AValueThatCannotBeReadWholeKeepsTheLockdownOn) {
  KeySet blob{};
  ASSERT_EQ(ERROR_SUCCESS, UserKey().SetDword(kLockdownValue, 1));
  EXPECT_EQ(kLockdownUnreadable, ReadLockdownHdr(blob));
  EXPECT_TRUE(LockdownIsOn());
  // One byte more than a KeySet holds. The last case below has exactly the full size and is read,
  // which pins the limit from both sides.
  ASSERT_EQ(ERROR_SUCCESS, UserKey().SetBinary(kLockdownValue, std::vector<uint8_t>(kKeySetSize + 1, 1)));
  EXPECT_EQ(kLockdownUnreadable, ReadLockdownHdr(blob));
  ASSERT_EQ(ERROR_SUCCESS, UserKey().SetBinary(kLockdownValue, std::vector<uint8_t>{}));
  EXPECT_EQ(kLockdownUnreadable, ReadLockdownHdr(blob));
  ASSERT_EQ(ERROR_SUCCESS, UserKey().SetBinary(kLockdownValue, std::vector<uint8_t>(kKeySetSize, 1)));
  EXPECT_EQ(kLockdownRead, ReadLockdownHdr(blob));
}

TEST_F(Lockdown, TheCheckPassesWithoutARecordAndIsRefusedWhileAnOperationRuns) {
  EXPECT_EQ(kLockdownPasses, CheckSoftwareLockdown(nullptr));
  // With a record present the check gets past its early return and reaches the page operation,
  // which the busy count below makes it refuse.
  ASSERT_EQ(ERROR_SUCCESS, StoreLockdownHdr(getuid(), KeySet{1}));
  g_pageBusy = 1;
  g_idleSeconds = kIdleOff;
  EXPECT_EQ(kLockdownBusy, CheckSoftwareLockdown(nullptr));
  // The refused operation must leave both values as they were, as the page belongs to the one
  // already running.
  EXPECT_EQ(1, g_pageBusy);
  EXPECT_EQ(kIdleOff, g_idleSeconds);
  g_pageBusy = 0;
}

TEST(PageGuard, HoldsOnlyWhenNothingRunsAndNeverCountsBelowZero) {
  g_pageBusy = 0;
  g_idleSeconds = 57;
  {
    PageOperation first;
    EXPECT_TRUE(first.Held());
    EXPECT_EQ(0, g_idleSeconds);
    // A value other than 0 shows that the refused second operation does not reset the idle seconds
    // as the first did.
    g_idleSeconds = 9;
    PageOperation second;
    EXPECT_FALSE(second.Held());
    EXPECT_EQ(9, g_idleSeconds);
    // Both operations end after this with the count already at 0, so the one that was held must
    // not take it to -1.
    g_pageBusy = 0;  // lowered elsewhere meanwhile
  }
  EXPECT_EQ(0, g_pageBusy);
  LowerPageBusy();
  EXPECT_EQ(0, g_pageBusy);
}

}  // namespace
}  // namespace Norvane
