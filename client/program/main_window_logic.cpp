/*
 * Turns timer ticks, token changes and session events into lock, logout and unlock calls on the
 * window's services. Timer 10 polls the screen saver, the idle time and the token; when the token
 * has changed it starts timer 11, which refreshes the pages and tells an arrival from a removal.
 * An arrival goes through OnCheckToken to AutoUnlockDrives. These share g_pageBusy and
 * g_idleSeconds with the pages, and since prompts can let further events in, the running flags and
 * g_pageBusy keep a second pass from starting inside the first.
 */
#include "client/program/main_window_logic.h"

#include <cstdio>

#include "client/secure_drive/page_guard.h"
#include "platform/utf8.h"

namespace Norvane {
namespace {

constexpr TokenId kNullTokenId{};  // MakeTokenId of role 0 and serial 0

// Counts from zero: 0 gives 'A' and 3 gives 'D'.
char DriveLetter(int32_t driveNumber) { return static_cast<char>('A' + driveNumber); }

}  // namespace

std::string MainWindowLogic::TrayTooltip() const {
  int mounted = 0;
  for (const SecureDriveRecord& r : s_.Drives()) mounted += r.mounted ? 1 : 0;
  if (mounted == 0) return "All Norvane Secure Drives are locked";
  if (mounted == 1) return "One Norvane Secure Drive is unlocked";
  return std::to_string(mounted) + " Norvane Secure Drives are unlocked";
}

// The tooltip and title are cut to 63 bytes and the text to 199. An empty title means no balloon,
// so its text is dropped too; a title of one blank is not empty and clears a balloon still
// showing.
bool MainWindowLogic::UpdateTrayIcon(bool remove, const std::string& balloonText, const std::string& balloonTitle) {
  return s_.ShowTrayIcon(remove, TrayTooltip().substr(0, 63), balloonTitle.empty() ? "" : balloonText.substr(0, 199),
                         balloonTitle.substr(0, 63));
}

void MainWindowLogic::OnTimer10() {
  const SecurityOptionsRecord options = s_.LoadOptions();
  if (options.screenSaver) {
    // screenSaverLocked_ makes this happen once per activation, although the tick comes every 3
    // seconds. It also limits the unlock below to a screen saver that caused a lock.
    if (screenSaverActive_ && !screenSaverLocked_) {
      screenSaverLocked_ = true;
      (void)s_.LockAllDrives(/*unattended=*/true, /*lockStatus=*/true);
      s_.Logout();
    } else if (!screenSaverActive_ && screenSaverLocked_) {
      screenSaverLocked_ = false;
      (void)AutoUnlockDrives();
    }
  }
  // A negative value means that no idle time is counted. From 0, the 200th tick reaches 600
  // seconds and logs out. While a page is busy the count runs on past 600, and the logout follows
  // at the first tick that finds the page free.
  if (g_idleSeconds >= 0) {
    g_idleSeconds += kIdleStepSeconds;
    if (g_idleSeconds >= kIdleLogoutSeconds && g_pageBusy == 0) {
      g_idleSeconds = kIdleOff;
      s_.Logout();
    }
  }
  if (s_.TokenChanged(timer10Changes_)) s_.StartTimer11(kTimer11Ms);
}

void MainWindowLogic::OnTimer11() {
  s_.StopTimer11();
  // A prompt opened further down can let the timer fire again in the middle of a pass; that inner
  // tick ends here.
  if (timer11Running_) return;
  TokenInfo& info = s_.TokenInformation();
  const bool wasConnected = info.connected;
  // Copied because TokenInformation returns a reference, whose contents the refresh below may
  // overwrite.
  const TokenId keptId = info.tokenId;
  timer11Running_ = true;
  bool removed = false;
  if (consoleConnected_) {
    s_.RefreshDriveList();
    if (s_.TokenChanged(timer11Changes_)) s_.RefreshTokenInfo();
    s_.RefreshFolderPage();
    (void)UpdateTrayIcon(false);
    TokenInfo& now = s_.TokenInformation();
    if (now.connected && now.tokenId != keptId) (void)OnCheckToken(0);
    // Asked anew, since the token may have been pulled out while OnCheckToken was prompting.
    removed = wasConnected && !s_.TokenInformation().connected;
  } else if (wasConnected && !s_.TokenStillPresent()) {
    // An inactive session still locks on removal; the pages wait until it
    // is active again.
    s_.TokenInformation().connected = false;
    removed = true;
  }
  if (removed) {
    const SecurityOptionsRecord options = s_.LoadOptions();
    if (options.tokenRemoved) {
      (void)s_.LockAllDrives(/*unattended=*/true, /*lockStatus=*/true);
      if (consoleConnected_) {
        s_.RefreshDriveList();
        s_.RefreshFolderPage();
      }
      (void)UpdateTrayIcon(false, "", kClearBalloonTitle);
    }
    // Independent of the option that locks the drives: either may be set without the other.
    if (options.lockSessionOnRemoval) s_.LockWorkstation();
    // Forgetting the id makes the same token count as new when it returns: its id then differs
    // from the kept null id, and OnCheckToken runs again.
    s_.TokenInformation().tokenId = kNullTokenId;
  }
  timer11Running_ = false;
}

int MainWindowLogic::OnCheckToken(uint64_t lParam) {
  if (lParam == PRIMARY_DRIVE_REQUEST) {
    s_.CreatePrimaryDrive();
    return 1;
  }
  s_.Wait(kCheckTokenWaitMs);
  // A busy page skips the check; it is not queued for later.
  if (g_pageBusy != 0) return 1;
  g_idleSeconds = 0;
  g_pageBusy = 1;
  // Reached when a check comes in while an outer one is unlocking drives with g_pageBusy lowered.
  // The flag just raised is taken back, and the outer check goes on.
  if (tokenCheckRunning_) {
    g_pageBusy = 0;
    return 1;
  }
  tokenCheckRunning_ = true;
  const TokenInfo& info = s_.TokenInformation();
  bool unlock = true;
  if (info.connected && !info.personalized) {
    unlock = false;
    // Personalization is offered only while this program has the focus. Otherwise, or if it fails,
    // the drives are not unlocked in this check.
    if (s_.FocusState() == kFocusOurs) {
      const int personalized = s_.Personalize();
      s_.RefreshTokenInfo();
      unlock = personalized == 0;
    }
  }
  if (unlock) {
    // Must be 0 here, because the loop in AutoUnlockDrives does not run while a page is busy.
    g_pageBusy = 0;
    (void)AutoUnlockDrives();
  }
  s_.RefreshFolderPage();
  tokenCheckRunning_ = false;
  LowerPageBusy();
  return 1;
}

int MainWindowLogic::AutoUnlockDrives() {
  if (!s_.TokenInformation().connected) return kAutoUnlockStopped;
  s_.RefreshDriveList();
  bool prompted = false;
  std::vector<SecureDriveRecord>& drives = s_.Drives();
  // The size is read on each turn because a refresh during an unlock may change the list. The busy
  // flag is raised per drive, and the loop ends if something else has raised it in between.
  for (size_t i = 0; i < drives.size() && g_pageBusy == 0; ++i) {
    if (!drives[i].alwaysUnlock || drives[i].mounted) continue;
    g_idleSeconds = 0;
    g_pageBusy = 1;
    if (!s_.CanTokenOpen(drives[i])) {
      LowerPageBusy();
      continue;
    }
    // Before the first prompt, a user working elsewhere gets a balloon instead of a sudden PIN
    // dialog. A click on it leads through OnBalloonClick back to this method.
    if (!prompted && s_.FocusState() < kFocusOurs) {
      (void)UpdateTrayIcon(false, kPinBalloonText, kPinBalloonTitle);
      LowerPageBusy();
      return kAutoUnlockStopped;
    }
    prompted = true;
    // A refused prompt ends the whole pass, so the user is not asked again for each remaining
    // drive.
    if (s_.EnsureTokenAndPin() != 0) {
      LowerPageBusy();
      return kAutoUnlockStopped;
    }
    // The unlock may refresh the list: work on a copy of the record.
    SecureDriveRecord record = drives[i];
    (void)s_.UnlockDrive(record);
    LowerPageBusy();
  }
  return kAutoUnlockDone;
}

// Becoming active starts timer 11 after 100 ms to catch up on the page refreshes skipped
// meanwhile. Becoming inactive just sets the flag.
void MainWindowLogic::OnSessionActive(bool active) {
  consoleConnected_ = active;
  if (active) s_.StartTimer11(kTimer11ConsoleMs);
}

void MainWindowLogic::OnSessionLock(bool locked) {
  if (!s_.LoadOptions().sessionLocked) return;
  if (locked) {
    (void)s_.LockAllDrives(/*unattended=*/true, /*lockStatus=*/true);
    s_.Logout();
  } else {
    (void)AutoUnlockDrives();
  }
}

// Like the session lock, but without the lock-status dialog, as the suspend waits for this to
// finish.
void MainWindowLogic::OnSleep(bool suspending) {
  if (!s_.LoadOptions().powerSaving) return;
  if (suspending) {
    (void)s_.LockAllDrives(/*unattended=*/true, /*lockStatus=*/false);
    s_.Logout();
  } else {
    (void)AutoUnlockDrives();
  }
}

// Runs whatever the options say, unlike the other events.
void MainWindowLogic::OnEndSession() {
  (void)s_.LockAllDrives(/*unattended=*/true, /*lockStatus=*/false);
  s_.Logout();
}

// The window comes forward first, so that the check can find the focus here and prompt instead of
// showing the balloon again.
void MainWindowLogic::OnBalloonClick() {
  s_.BringForward(/*restoreAndFocus=*/true);
  (void)OnCheckToken(0);
}

// Commands carry the drive's index in the list, not its letter. A mounted drive at index 2 with
// drive number 4 gives 102, "Lock Drive E: (...)", in submenu 1 and 202, "Open E: (...)", in
// submenu 2.
std::vector<TrayMenuItem> MainWindowLogic::TrayMenu() const {
  std::vector<TrayMenuItem> menu{{kTraySettings, "Secure Drives Settings", 0}, {0, "", 0}};
  const std::vector<SecureDriveRecord>& drives = s_.Drives();
  for (int sub = 1; sub <= 2; ++sub) {
    for (size_t i = 0; i < drives.size(); ++i) {
      if (!drives[i].mounted) continue;
      char letter[16];
      std::snprintf(letter, sizeof letter, "%c: (", DriveLetter(drives[i].driveNumber));
      const std::string text = (sub == 1 ? "Lock Drive " : "Open ") + std::string(letter) +
                               Utf16ToUtf8(drives[i].description) + ")";
      menu.push_back({(sub == 1 ? kTrayLockDriveBase : kTrayOpenDriveBase) + static_cast<int>(i), text, sub});
    }
  }
  menu.push_back({kTrayLockAll, "Lock all Secure Drives", 0});
  menu.push_back({0, "", 0});
  menu.push_back({kTrayDisable, "Disable Norvane Services", 0});
  return menu;
}

void MainWindowLogic::OnTrayCommand(int command) {
  const std::vector<SecureDriveRecord>& drives = s_.Drives();
    if (command == kTraySettings) {
    s_.ShowAfterLockdownCheck();
  } else if (command == kTrayLockAll) {
    (void)s_.LockAllDrives(/*unattended=*/false, /*lockStatus=*/false);
    s_.RefreshDriveList();
    (void)UpdateTrayIcon(false);
  } else if (command == kTrayDisable) {
    // If the drives could not all be locked, the client keeps running and its tray icon stays.
    if (s_.LockAllDrives(/*unattended=*/false, /*lockStatus=*/false) != 0) return;
    (void)UpdateTrayIcon(true);
    s_.Quit();
  } else if (command >= kTrayLockDriveBase && command < kTrayLockDriveBase + 100) {
    // Commands 100 to 199 lock and 200 to 299 open, so 102 means index 2. An index past the end of
    // the current list is ignored.
    const size_t i = static_cast<size_t>(command - kTrayLockDriveBase);
    if (i < drives.size()) (void)s_.LaunchClient({"/SL", drives[i].path});
  } else if (command >= kTrayOpenDriveBase && command < kTrayOpenDriveBase + 100) {
    const size_t i = static_cast<size_t>(command - kTrayOpenDriveBase);
    if (i < drives.size()) (void)s_.LaunchClient({"/S", drives[i].path});
  }
}

}  // namespace Norvane
