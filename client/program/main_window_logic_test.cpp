// The main window's timers and events against a recording window: token
// removal per digits 3 and 4 (also while the session is inactive), the
// screen saver once per run, suspend and session lock per digits 2 and 5,
// the idle logout, the token check and the automatic unlock with its
// balloon, and the tray menu.
#include "client/program/main_window_logic.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "client/secure_drive/page_guard.h"

namespace Norvane {
namespace {

// The two ids differ in their last value alone, so a check that looks just at presence, or at the
// leading values, can't tell the tokens apart.
constexpr TokenId kTokenA{0x10, 0, 0, 0, 1};
constexpr TokenId kTokenB{0x10, 0, 0, 0, 2};

// Stands in for the window and the token reader. The tests set its fields, fire an event at the
// logic, then compare the calls list for number and order. StopTimer11, Wait, RefreshDriveList and
// RefreshFolderPage leave no entry, so the exact comparisons don't depend on them.
class RecordingWindow : public MainWindowServices {
 public:
  SecurityOptionsRecord options;
  std::vector<SecureDriveRecord> drives;
  TokenInfo info;  // what the token page shows
  // The token "in the reader": RefreshTokenInfo reads it.
  bool present = false;
  TokenId presentId{};
  bool personalized = true;
  // Set by Insert and Remove and cleared by RefreshTokenInfo. TokenChanged merely reads it, so a
  // change stays visible on later ticks until the token page is refreshed.
  bool changed = false;
  int focus = kFocusOurs;
  int ensureAnswer = 0;
  int personalizeAnswer = 0;
  // Any answer but 0 makes LockAllDrives leave the drives mounted, as when a lock is refused.
  int lockAnswer = 0;
  std::vector<std::string> calls;
  std::vector<std::string> tray;  // remove|tooltip|text|title

  void Insert(const TokenId& id) {
    present = true;
    presentId = id;
    changed = true;
  }
  void Remove() {
    present = false;
    changed = true;
  }
  int Count(const std::string& call) const { return int(std::count(calls.begin(), calls.end(), call)); }

  SecurityOptionsRecord LoadOptions() override { return options; }
  int LockAllDrives(bool unattended, bool lockStatus) override {
    calls.push_back(std::string("LockAll(") + (unattended ? "unattended" : "asking") + (lockStatus ? ",status)" : ")"));
    if (lockAnswer == 0)
      for (auto& d : drives) d.mounted = false;
    return lockAnswer;
  }
  // Marks the entry in drives by its path, so the list shows the drive as mounted whichever record
  // object the caller passes.
  int UnlockDrive(SecureDriveRecord& record) override {
    calls.push_back("Unlock(" + record.path + ")");
    for (auto& d : drives)
      if (d.path == record.path) d.mounted = true;
    return 0;
  }
  void Logout() override { calls.push_back("Logout"); }
  void LockWorkstation() override { calls.push_back("LockWorkstation"); }
  bool TokenChanged(int32_t&) override {
    bool c = changed;
    return c;
  }
  bool TokenStillPresent() override { return present; }
  void StartTimer11(int ms) override { calls.push_back("Timer11(" + std::to_string(ms) + ")"); }
  void StopTimer11() override {}
  void Wait(int) override {}
  void RefreshDriveList() override {}
  std::vector<SecureDriveRecord>& Drives() override { return drives; }
  // Copies the reader's state to the page. Without a token the old tokenId stays in info, so a
  // cleared id after a removal must come from the logic and not from here.
  void RefreshTokenInfo() override {
    changed = false;
    info.connected = present;
    info.personalized = present && personalized;
    if (present) info.tokenId = presentId;
  }
  TokenInfo& TokenInformation() override { return info; }
  void RefreshFolderPage() override {}
  bool ShowTrayIcon(bool remove, const std::string& tooltip, const std::string& text,
                    const std::string& title) override {
    tray.push_back(std::string(remove ? "remove" : "show") + "|" + tooltip + "|" + text + "|" + title);
    return true;
  }
  int FocusState() override { return focus; }
  // Success changes the reader's side only. info.personalized follows at the next
  // RefreshTokenInfo, which copies it.
  int Personalize() override {
    calls.push_back("Personalize");
    if (personalizeAnswer == 0) personalized = true;
    return personalizeAnswer;
  }
  int EnsureTokenAndPin() override {
    calls.push_back("EnsureTokenAndPin");
    return ensureAnswer;
  }
  // One fixed path plays the drive that belongs to another token; any other path can be opened.
  bool CanTokenOpen(const SecureDriveRecord& record) override { return record.path != "/d/other.nrv"; }
  void CreatePrimaryDrive() override { calls.push_back("CreatePrimaryDrive"); }
  void BringForward(bool restore) override { calls.push_back(restore ? "Forward(restore)" : "Forward"); }
  void ShowAfterLockdownCheck() override { calls.push_back("ShowAfterLockdownCheck"); }
  bool LaunchClient(const std::vector<std::string>& args) override {
    std::string line = "Launch";
    for (const auto& a : args) line += " " + a;
    calls.push_back(line);
    return true;
  }
  void Quit() override { calls.push_back("Quit"); }
};

// Letters count from A as 0: the tray test's 18 gives S, and the default 4 is E.
SecureDriveRecord Drive(const std::string& path, bool autoUnlock, bool mounted, int letter = 4,
                        std::u16string description = u"Data") {
  SecureDriveRecord r;
  r.path = path;
  r.alwaysUnlock = autoUnlock;
  r.mounted = mounted;
  r.driveNumber = letter;
  r.description = std::move(description);
  return r;
}

class MainWindow : public ::testing::Test {
 protected:
  // Both counters are globals shared with the pages. Without this reset a busy page or a running
  // idle count would carry over from one test to the next.
  void SetUp() override {
    g_pageBusy = 0;
    g_idleSeconds = kIdleOff;
  }
  // A token that is there and known to the page, as after an earlier tick.
  void Connected(const TokenId& id = kTokenA) {
    w.Insert(id);
    w.RefreshTokenInfo();
  }

  RecordingWindow w;
  // Holds a reference to w, so w has to be declared first: it is then built before the logic and
  // destroyed after it.
  MainWindowLogic logic{w};
};

TEST_F(MainWindow, RemovalLocksPerDigitThreeAndTakesTheBalloonAway) {
  w.options.tokenRemoved = 1;
  w.drives = {Drive("/d/a.nrv", false, true)};
  // Leaves changed at false, so the tick below reacts to the removal and not to the earlier
  // insertion.
  Connected();
  w.Remove();
  logic.OnTimer11();
  EXPECT_EQ(1, w.Count("LockAll(unattended,status)"));
  EXPECT_EQ(0, w.Count("LockWorkstation"));
  ASSERT_FALSE(w.tray.empty());
  // The tooltip is renewed with an empty balloon text and a single blank as title.
  EXPECT_EQ("show|All Norvane Secure Drives are locked|| ", w.tray.back());
  EXPECT_EQ(TokenId{}, w.info.tokenId);  // the same token back counts as new

  // Plugged in again: the token check runs (no drives to unlock).
  w.calls.clear();
  w.Insert(kTokenA);
  logic.OnTimer11();
  EXPECT_EQ(0, g_pageBusy);
  // SetUp left the count at kIdleOff, so 0 shows that it was started and not just left alone.
  EXPECT_EQ(0, g_idleSeconds);  // the token check started the idle count
}

TEST_F(MainWindow, DigitFourAloneLocksTheSessionAndLeavesTheDrives) {
  w.options.lockSessionOnRemoval = 1;
  w.drives = {Drive("/d/a.nrv", false, true)};
  Connected();
  w.Remove();
  logic.OnTimer11();
  EXPECT_EQ(0, w.Count("LockAll(unattended,status)"));
  EXPECT_EQ(1, w.Count("LockWorkstation"));
  // The session lock and the drive lock are independent: with tokenRemoved at 0 the removal
  // reaches LockWorkstation while the drive stays mounted.
  EXPECT_TRUE(w.drives[0].mounted);
}

TEST_F(MainWindow, RemovalWhileTheSessionIsInactiveStillLocks) {
  w.options.tokenRemoved = 1;
  w.options.lockSessionOnRemoval = 1;
  w.drives = {Drive("/d/a.nrv", false, true)};
  Connected();
  // An inactive session must not stop the watch for a removal, or drives would stay open after the
  // user has switched away and taken the token.
  logic.OnSessionActive(false);
  logic.OnTimer11();  // token still there: nothing
  EXPECT_TRUE(w.calls.empty());
  w.Remove();
  logic.OnTimer11();
  EXPECT_EQ(1, w.Count("LockAll(unattended,status)"));
  EXPECT_EQ(1, w.Count("LockWorkstation"));
  EXPECT_FALSE(w.info.connected);
  // Once only.
  logic.OnTimer11();
  EXPECT_EQ(1, w.Count("LockAll(unattended,status)"));
  logic.OnSessionActive(true);
  // Becoming active again schedules a token check 100 ms later instead of running one on the spot.
  EXPECT_EQ(1, w.Count("Timer11(100)"));
}

TEST_F(MainWindow, AnotherTokenIsNoticedByItsId) {
  w.drives = {Drive("/d/a.nrv", true, false)};
  Connected(kTokenA);
  // No removal is seen between the two tokens: present is true before and after, so the new id is
  // what reveals the exchange.
  w.Insert(kTokenB);
  logic.OnTimer11();
  EXPECT_EQ(1, w.Count("Unlock(/d/a.nrv)"));
  // No change: no second check.
  w.drives[0].mounted = false;
  // The drive was set back to unmounted first. A second token check would therefore unlock it
  // again and raise the count to 2.
  logic.OnTimer11();
  EXPECT_EQ(1, w.Count("Unlock(/d/a.nrv)"));
}

TEST_F(MainWindow, TheScreenSaverLocksAndUnlocksOncePerRun) {
  w.options.screenSaver = 1;
  w.drives = {Drive("/d/a.nrv", true, true)};
  Connected();
  logic.OnScreenSaver(true);
  // Timer 10 keeps ticking while the saver runs. Three ticks with one lock and one logout show
  // that the start of the run counts, not the state at a tick.
  for (int i = 0; i < 3; ++i) logic.OnTimer10();
  EXPECT_EQ(1, w.Count("LockAll(unattended,status)"));
  EXPECT_EQ(1, w.Count("Logout"));
  logic.OnScreenSaver(false);
  // The earlier lock unmounted the drive in the recording window, so the end of the saver has
  // something to unlock, again once for three ticks.
  for (int i = 0; i < 3; ++i) logic.OnTimer10();
  EXPECT_EQ(1, w.Count("Unlock(/d/a.nrv)"));

  // With the option off, nothing happens.
  w.options.screenSaver = 0;
  w.calls.clear();
  logic.OnScreenSaver(true);
  logic.OnTimer10();
  EXPECT_TRUE(w.calls.empty());
}

TEST_F(MainWindow, SuspendAndSessionLockFollowTheirDigits) {
  w.drives = {Drive("/d/a.nrv", true, true)};
  Connected();
  // With their digits at 0 neither event may lock, log out or prompt.
  logic.OnSleep(true);
  logic.OnSessionLock(true);
  EXPECT_TRUE(w.calls.empty());

  w.options.powerSaving = 1;
  logic.OnSleep(true);
  // Order matters here: the drives are locked before the token is logged out. A suspend locks
  // without the status display, while the session lock below asks for it.
  EXPECT_EQ((std::vector<std::string>{"LockAll(unattended)", "Logout"}), w.calls);
  w.calls.clear();
  logic.OnSleep(false);
  // On waking, the PIN is secured before the drive is opened.
  EXPECT_EQ((std::vector<std::string>{"EnsureTokenAndPin", "Unlock(/d/a.nrv)"}), w.calls);

  w.options.sessionLocked = 1;
  w.calls.clear();
  logic.OnSessionLock(true);
  EXPECT_EQ((std::vector<std::string>{"LockAll(unattended,status)", "Logout"}), w.calls);
  w.calls.clear();
  logic.OnSessionLock(false);
  EXPECT_EQ(1, w.Count("Unlock(/d/a.nrv)"));

  w.calls.clear();
  logic.OnEndSession();
  // The end of the session takes the same path as a suspend: unattended, without status, then the
  // logout.
  EXPECT_EQ((std::vector<std::string>{"LockAll(unattended)", "Logout"}), w.calls);
}

TEST_F(MainWindow, IdleLogoutAfterTwoHundredTicksNeverWhileAPageIsBusy) {
  // At kIdleOff the ticks don't count, so even 300 of them, well past the limit of 200, log nobody
  // out.
  for (int i = 0; i < 300; ++i) logic.OnTimer10();
  EXPECT_EQ(0, w.Count("Logout"));  // not counting

  g_idleSeconds = 0;
  for (int i = 0; i < 199; ++i) logic.OnTimer10();
  EXPECT_EQ(0, w.Count("Logout"));
  g_pageBusy = 1;
  // After 199 ticks the next one would reach the limit. The busy page holds the logout back for
  // two ticks, and the first tick after it is free brings it.
  logic.OnTimer10();
  logic.OnTimer10();
  EXPECT_EQ(0, w.Count("Logout"));
  g_pageBusy = 0;
  logic.OnTimer10();
  EXPECT_EQ(1, w.Count("Logout"));
  // The logout switches the count off. Otherwise the next 300 ticks would bring a second logout.
  EXPECT_EQ(kIdleOff, g_idleSeconds);
  for (int i = 0; i < 300; ++i) logic.OnTimer10();
  EXPECT_EQ(1, w.Count("Logout"));
}

TEST_F(MainWindow, AReaderChangeOnTimerTenStartsTimerEleven) {
  w.changed = true;
  // Timer 10 doesn't handle the reader change itself; it starts timer 11 with 200 ms, whose tick
  // does the token work.
  logic.OnTimer10();
  EXPECT_EQ(1, w.Count("Timer11(200)"));
}

TEST_F(MainWindow, AnUnfocusedAutoUnlockShowsTheBalloonAndItsClickPromptsAndMounts) {
  // Two of the four qualify: the token can't open other.nrv, and c.nrv isn't marked for automatic
  // unlock. That leaves a.nrv and b.nrv.
  w.drives = {Drive("/d/other.nrv", true, false), Drive("/d/a.nrv", true, false), Drive("/d/b.nrv", true, false),
              Drive("/d/c.nrv", false, false)};
  w.focus = kFocusElsewhere;
  Connected();
  // Without the focus no PIN prompt may appear over another program. The run stops, shows the
  // balloon and gives the page-busy mark back.
  EXPECT_EQ(kAutoUnlockStopped, logic.AutoUnlockDrives());
  EXPECT_EQ(0, w.Count("EnsureTokenAndPin"));
  ASSERT_FALSE(w.tray.empty());
  EXPECT_EQ(std::string("show|All Norvane Secure Drives are locked|") + kPinBalloonText + "|" + kPinBalloonTitle,
            w.tray.back());
  EXPECT_EQ(0, g_pageBusy);

  // BringForward only records its call here, so the focus has to be changed by hand before the
  // click.
  w.focus = kFocusOurs;  // the click brings the window forward
  logic.OnBalloonClick();
  // The token and PIN are ensured again before each drive, not once for the run.
  EXPECT_EQ((std::vector<std::string>{"Forward(restore)", "EnsureTokenAndPin", "Unlock(/d/a.nrv)",
                                      "EnsureTokenAndPin", "Unlock(/d/b.nrv)"}),
            w.calls);
  EXPECT_EQ(0, g_pageBusy);
  EXPECT_EQ("2 Norvane Secure Drives are unlocked", logic.TrayTooltip());
}

TEST_F(MainWindow, ARefusedPromptEndsTheRunAndABusyPageStopsIt) {
  w.drives = {Drive("/d/a.nrv", true, false), Drive("/d/b.nrv", true, false)};
  Connected();
  w.ensureAnswer = 16;
  EXPECT_EQ(kAutoUnlockStopped, logic.AutoUnlockDrives());
  // Two drives are waiting, yet there is one prompt: a refusal ends the run instead of asking
  // again for the second drive.
  EXPECT_EQ(1, w.Count("EnsureTokenAndPin"));
  EXPECT_EQ(0, g_pageBusy);

  w.calls.clear();
  g_pageBusy = 1;
  EXPECT_EQ(1, logic.OnCheckToken(0));
  // A busy page answers Done, not Stopped, and touches nothing; a refusal and a missing token
  // answer Stopped.
  EXPECT_EQ(kAutoUnlockDone, logic.AutoUnlockDrives());
  EXPECT_TRUE(w.calls.empty());
  g_pageBusy = 0;

  // No token: nothing.
  w.Remove();
  // Remove changes the reader alone; the page has to be refreshed before info says that no token
  // is connected.
  w.RefreshTokenInfo();
  EXPECT_EQ(kAutoUnlockStopped, logic.AutoUnlockDrives());
}

TEST_F(MainWindow, TheTokenCheckPersonalisesOnlyWithTheFocusAndUnlocksAfterwards) {
  w.drives = {Drive("/d/a.nrv", true, false)};
  // Has to come before Connected, which copies the flag into info.
  w.personalized = false;
  Connected();
  w.focus = kFocusNone;
  logic.OnCheckToken(0);
  EXPECT_TRUE(w.calls.empty());
  w.focus = kFocusOurs;
  w.personalizeAnswer = 5;
  logic.OnCheckToken(0);
  // A failed personalisation ends the check before any prompt or unlock. The list isn't cleared
  // afterwards, so the next expectation starts with this entry too.
  EXPECT_EQ((std::vector<std::string>{"Personalize"}), w.calls);
  w.personalizeAnswer = 0;
  logic.OnCheckToken(0);
  EXPECT_EQ((std::vector<std::string>{"Personalize", "Personalize", "EnsureTokenAndPin", "Unlock(/d/a.nrv)"}), w.calls);
  EXPECT_EQ(0, g_pageBusy);

  EXPECT_EQ(1, logic.OnCheckToken(PRIMARY_DRIVE_REQUEST));
  EXPECT_EQ("CreatePrimaryDrive", w.calls.back());
}

TEST_F(MainWindow, TheTrayMenuListsMountedDrivesInSubmenus) {
  // The unmounted a.nrv must not appear in the menu. In the expected items the last number is the
  // submenu: 0 for the menu itself, 1 for locking, 2 for opening.
  w.drives = {Drive("/d/a.nrv", false, false, 4), Drive("/d/b.nrv", false, true, 18, u"Primary Secure Drive")};
  const std::vector<TrayMenuItem> full{
      {kTraySettings, "Secure Drives Settings", 0},
      {0, "", 0},
      {101, "Lock Drive S: (Primary Secure Drive)", 1},
      {201, "Open S: (Primary Secure Drive)", 2},
      {kTrayLockAll, "Lock all Secure Drives", 0},
      {0, "", 0},
      {kTrayDisable, "Disable Norvane Services", 0},
  };
  EXPECT_EQ(full, logic.TrayMenu());
  // Both ids lead to the same drive and differ in the switch handed to the launched client: 101
  // gives /SL, 201 gives /S.
  logic.OnTrayCommand(101);
  logic.OnTrayCommand(201);
  logic.OnTrayCommand(kTraySettings);
  EXPECT_EQ((std::vector<std::string>{"Launch /SL /d/b.nrv", "Launch /S /d/b.nrv", "ShowAfterLockdownCheck"}), w.calls);

  // With nothing mounted both submenus go, but the entry that locks all drives stays.
  w.drives[1].mounted = false;
  const std::vector<TrayMenuItem> none{
      {kTraySettings, "Secure Drives Settings", 0}, {0, "", 0}, {kTrayLockAll, "Lock all Secure Drives", 0},
      {0, "", 0}, {kTrayDisable, "Disable Norvane Services", 0},
  };
  EXPECT_EQ(none, logic.TrayMenu());
}

TEST_F(MainWindow, DisablingTheServicesEndsOnlyAfterALockSucceeds) {
  w.drives = {Drive("/d/a.nrv", false, true)};
  w.lockAnswer = 6;  // files open and the user said No
  // The user is present, so the lock may ask. Its answer 6 cancels the whole command: no Quit, and
  // the tray icon stays.
  logic.OnTrayCommand(kTrayDisable);
  EXPECT_EQ((std::vector<std::string>{"LockAll(asking)"}), w.calls);
  EXPECT_TRUE(w.tray.empty());
  w.lockAnswer = 0;
  logic.OnTrayCommand(kTrayDisable);
  EXPECT_EQ("Quit", w.calls.back());
  ASSERT_EQ(1u, w.tray.size());
  // Looks at the first field alone, since the texts don't matter when the icon is removed.
  EXPECT_EQ("remove", w.tray[0].substr(0, 6));
}

}  // namespace
}  // namespace Norvane
