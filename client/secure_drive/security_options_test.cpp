// The security options: the nine digits both ways, loading with the
// machine's hibernation setting, saving with and without the elevated
// instance, and the sleep configuration's drop-ins.
#include "client/secure_drive/security_options.h"

#include <gtest/gtest.h>
#include <wx/msgdlg.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "platform/registry.h"
#include "platform/settings.h"
#include "platform/win32_errors.h"
#include "testing/dialog-script/dialog_script.h"
#include "testing/support/test_support.h"

namespace Norvane {
namespace {

using registry::RegKey;

// Gives each test its own registry root, settings file and sleep folder inside a temporary
// directory, so that neither the user's key nor the machine's configuration is touched.
class SecurityOptions : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("NORVANE_REGISTRY_ROOT", (dir_.path() + "/registry").c_str(), 1);
    // Made empty, so a test starts with hibernation allowed until it writes a drop-in.
    std::filesystem::create_directory(SleepFolder());
    const std::string settings = dir_.path() + "/settings.conf";
    // The temporary stream closes at the end of this statement, so the file is complete before
    // Reload reads it.
    std::ofstream(settings) << kSleepConfigFolderSetting << " = " << SleepFolder() << "\n";
    setenv("NORVANE_SETTINGS", settings.c_str(), 1);
    settings::Reload();
  }
  void TearDown() override {
    // Unset before the reload, so later tests do not keep settings that point into this test's
    // directory.
    unsetenv("NORVANE_SETTINGS");
    settings::Reload();
  }

  std::string SleepFolder() const { return dir_.path() + "/sleep.conf.d"; }
  void WriteDropIn(const std::string& name, const std::string& text) const {
    std::ofstream(SleepFolder() + "/" + name) << text;
  }
  // Returns void because the ASSERT macros leave the function with a plain return; a failure here
  // does not stop the calling test by itself.
  static void Store(const std::string& digits) {
    RegKey key;
    ASSERT_EQ(ERROR_SUCCESS, RegKey::Create(registry::Hive::CurrentUser, kClientOptionsKey, registry::Access::Write, key));
    ASSERT_EQ(ERROR_SUCCESS, key.SetStringUtf8(kSecurityOptionsValue, digits));
  }
  // "-" stands for a missing key or value, and cannot be mistaken for stored digits.
  static std::string Stored() {
    RegKey key;
    std::string digits;
    if (RegKey::Open(registry::Hive::CurrentUser, kClientOptionsKey, registry::Access::Read, key) != 0) return "-";
    if (key.GetStringUtf8(kSecurityOptionsValue, digits) != 0) return "-";
    return digits;
  }

  test::TempDir dir_;
};

// A line of the table holds the input, seven expected fields and the string written back. Digits 7
// and 8 have no column of their own; the written string covers them.
TEST_F(SecurityOptions, DigitsReadAndWriteAsTheTableSays) {
  for (const test::DataLine& line : test::ReadDataFile("security_options.txt")) {
    const auto& f = line.fields;
    ASSERT_EQ(9u, f.size()) << "line " << line.number;
    SecurityOptionsRecord r = SecurityOptionsRecord::FromDigits(f[0]);
    SCOPED_TRACE("line " + std::to_string(line.number) + ": \"" + f[0] + "\"");
    EXPECT_EQ(std::stoi(f[1]), r.screenSaver);
    EXPECT_EQ(std::stoi(f[2]), r.powerSaving);
    EXPECT_EQ(std::stoi(f[3]), r.tokenRemoved);
    EXPECT_EQ(std::stoi(f[4]), r.lockSessionOnRemoval);
    EXPECT_EQ(std::stoi(f[5]), r.sessionLocked);
    EXPECT_EQ(std::stoi(f[6]), r.rightClickMode);
    EXPECT_EQ(std::stoi(f[7]), r.refreshIcons);
    EXPECT_EQ(f[8], r.Digits());
  }
}

TEST_F(SecurityOptions, LoadTakesDigitsSevenAndEightFromTheMachine) {
  SecurityOptionsRecord r;
  EXPECT_EQ(kLoadOptionsDefaults, r.Load());  // no key: defaults, machine not asked
  EXPECT_EQ(SecurityOptionsRecord{}, r);

  WriteDropIn("50-other.conf", "[Sleep]\nAllowHibernation=no\nAllowSuspendThenHibernate=no\nAllowHybridSleep=no\n");
  // Reads as powerSaving 1, sessionLocked 1, right-click mode 2, hibernationOff 1 and refreshIcons
  // 0; swapCleared is 0 both here and on the machine.
  Store("010012100");  // stored "off"/"on" mean nothing against the machine
  EXPECT_EQ(kLoadOptionsOk, r.Load());
  EXPECT_EQ(1, r.hibernationOff);
  EXPECT_EQ(0, r.swapCleared);
  EXPECT_EQ(1, r.powerSaving);
  EXPECT_EQ(kRightClickAsk, r.rightClickMode);
  EXPECT_EQ(0, r.refreshIcons);

  // A key without the value: defaults, but the machine is asked.
  RegKey key;
  ASSERT_EQ(ERROR_SUCCESS, RegKey::Open(registry::Hive::CurrentUser, kClientOptionsKey, registry::Access::Write, key));
  ASSERT_EQ(ERROR_SUCCESS, key.DeleteValue(kSecurityOptionsValue));
  EXPECT_EQ(kLoadOptionsDefaults, r.Load());
  EXPECT_EQ(1, r.hibernationOff);
  // The load before left 0 here, so the 1 shows that Load resets the whole record and does not
  // merge into the old one.
  EXPECT_EQ(1, r.refreshIcons);
}

TEST_F(SecurityOptions, HibernationIsOnUnlessTheDropInsSwitchAllThreeOff) {
  EXPECT_FALSE(IsHibernationDisabled());
  // Two of the three keys are off, which is not enough: AllowHybridSleep is still allowed.
  WriteDropIn("10-a.conf", "[Sleep]\nAllowHibernation=no\nAllowSuspendThenHibernate=no\n");
  EXPECT_FALSE(IsHibernationDisabled());
  // The "yes" stands under another section and must not count, while the spaced-out "false" under
  // [Sleep] must. Together with 10-a.conf all three keys are now off.
  WriteDropIn("20-b.conf", "# comment\n[Other]\nAllowHybridSleep=yes\n[Sleep]\n AllowHybridSleep = false \n");
  EXPECT_TRUE(IsHibernationDisabled());
  WriteDropIn("30-c.conf", "[Sleep]\nAllowHibernation=yes\n");  // a later file wins
  EXPECT_FALSE(IsHibernationDisabled());
  WriteDropIn("30-c.txt", "");
  // With the overriding file gone, the two earlier drop-ins decide again.
  std::filesystem::remove(SleepFolder() + "/30-c.conf");
  EXPECT_TRUE(IsHibernationDisabled());
}

TEST_F(SecurityOptions, SetHibernationWritesAndRemovesOurDropInOnly) {
  // A drop-in with an unrelated key: it has no say in the answers below and must survive both
  // calls.
  WriteDropIn("10-keep.conf", "[Sleep]\nSuspendMode=\n");
  ASSERT_TRUE(SetHibernation(true));
  EXPECT_TRUE(IsHibernationDisabled());
  EXPECT_TRUE(std::filesystem::exists(SleepFolder() + "/" + std::string(kHibernationDropIn)));
  ASSERT_TRUE(SetHibernation(false));
  EXPECT_FALSE(IsHibernationDisabled());
  EXPECT_TRUE(std::filesystem::exists(SleepFolder() + "/10-keep.conf"));
  // One file left means that the temporary ".new" file is gone as well as our drop-in.
  EXPECT_EQ(1, std::distance(std::filesystem::directory_iterator(SleepFolder()), {}));

  // A missing folder fails the change.
  std::filesystem::remove_all(SleepFolder());
  // The folder is not created on demand, so the change fails and hibernation still reads as
  // allowed.
  EXPECT_FALSE(SetHibernation(true));
  EXPECT_FALSE(IsHibernationDisabled());
}

TEST_F(SecurityOptions, SavingWhatTheMachineHasStartsNothing) {
  // Digits 7 and 8 are both 0, which agrees with an empty sleep folder, so Save returns before it
  // reaches the starter.
  SecurityOptionsRecord r = SecurityOptionsRecord::FromDigits("010012000");
  int starts = 0;
  auto starter = [&](const std::string&) -> std::optional<ElevatedFailed> {
    ++starts;
    return std::nullopt;
  };
  EXPECT_EQ(kSaveOptionsOk, r.Save(nullptr, starter));
  EXPECT_EQ("010012000", Stored());
  EXPECT_EQ(0, starts);
}

TEST_F(SecurityOptions, ChangingHibernationStartsTheElevatedInstanceAndWaitsForTheMachine) {
  // Digit 7 is 1 while the sleep folder is empty, so the first comparison fails and the starter is
  // called with "10".
  SecurityOptionsRecord r = SecurityOptionsRecord::FromDigits("100000101");
  std::vector<std::string> operands;
  int polls = 0;
  auto starter = [&](const std::string& digits) -> std::optional<ElevatedFailed> {
    operands.push_back(digits);
    // Save calls this probe once per round after finding the machine unchanged. The third call
    // writes the drop-in, so the fourth round sees agreement and ends the wait, well within the
    // ten allowed.
    return ElevatedFailed([&] {
      // The elevated instance follows after a few polls.
      if (++polls == 3) {
        EXPECT_TRUE(SetHibernation(true));
      }
      return false;
    });
  };
  testing::DialogScript script;
  // Queued before Save, which shows its box from inside the call and waits for the answer.
  script.AnswerBox(wxID_OK);
  EXPECT_EQ(kSaveOptionsOk, r.Save(nullptr, starter, {10, std::chrono::milliseconds(1)}));
  EXPECT_EQ(std::vector<std::string>{"10"}, operands);
  EXPECT_EQ("100000101", Stored());
  // The box belongs to a change that was waited for; exactly one is shown, after the machine
  // agrees.
  ASSERT_EQ(1u, script.Boxes().size());
  EXPECT_EQ("Settings Updated", script.Boxes()[0].caption);
  EXPECT_EQ(wxICON_INFORMATION, script.Boxes()[0].icon);
}

TEST_F(SecurityOptions, NoElevationARefusalOrAMachineThatDoesNotFollowFailWithTheDigitsStored) {
  SecurityOptionsRecord r = SecurityOptionsRecord::FromDigits("000000100");
  auto none = [](const std::string&) -> std::optional<ElevatedFailed> { return std::nullopt; };
  // Without a probe there is nothing to wait for, so Save returns at once, but the digits are
  // already stored.
  EXPECT_EQ(kSaveOptionsMachineDidNotFollow, r.Save(nullptr, none));
  EXPECT_EQ("000000100", Stored());

  int asked = 0;
  auto refused = [&](const std::string&) -> std::optional<ElevatedFailed> {
    // The first answer is "not failed yet", the second ends the wait.
    return ElevatedFailed([&] { return ++asked >= 2; });
  };
  EXPECT_EQ(kSaveOptionsMachineDidNotFollow, r.Save(nullptr, refused, {300, std::chrono::milliseconds(1)}));
  // Two calls out of 300 possible rounds show that a refusal cuts the polling short.
  EXPECT_EQ(2, asked);

  auto never = [](const std::string&) -> std::optional<ElevatedFailed> { return ElevatedFailed([] { return false; }); };
  // Neither success nor failure is ever reported here, so the five rounds run out and the result
  // is the same as for a refusal.
  EXPECT_EQ(kSaveOptionsMachineDidNotFollow, r.Save(nullptr, never, {5, std::chrono::milliseconds(1)}));

  // Digit 8 has no switch here: asking for it cannot agree.
  SecurityOptionsRecord swap = SecurityOptionsRecord::FromDigits("000000010");
  EXPECT_EQ(kSaveOptionsMachineDidNotFollow, swap.Save(nullptr, none));
}

}  // namespace
}  // namespace Norvane
