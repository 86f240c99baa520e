// What the main window does on its timers, the token arriving, changing
// and leaving, the screen saver, session lock and unlock, suspend and
// resume, the end of the session and the tray icon, written against the
// window's services so that it runs without a window (tests tick it).
// Window thread only.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "client/secure_drive/drive_records.h"
#include "client/secure_drive/security_options.h"
#include "core/token/session/token_info.h"

namespace Norvane {

inline constexpr int kTimer10Ms = 3000;
inline constexpr int kTimer11Ms = 200;
inline constexpr int kTimer11ConsoleMs = 100;
inline constexpr int kIdleStepSeconds = 3;
inline constexpr int kIdleLogoutSeconds = 600;
inline constexpr int kCheckTokenWaitMs = 100;
inline constexpr uint64_t PRIMARY_DRIVE_REQUEST = 0x8C3A7F30;

// GetFocusState.
inline constexpr int kFocusNone = 0;
inline constexpr int kFocusElsewhere = 1;
inline constexpr int kFocusOurs = 3;

// AutoUnlockDrives.
inline constexpr int kAutoUnlockDone = 0;
inline constexpr int kAutoUnlockStopped = -1;  // no token, a refused prompt, or the balloon first

inline constexpr const char* kPinBalloonTitle = "Norvane software needs your PIN";
inline constexpr const char* kPinBalloonText =
    "The Norvane software is attempting to unlock one or more Secure Drives. Click to enter your PIN.";
// A blank title takes away a balloon still shown.
inline constexpr const char* kClearBalloonTitle = " ";

// Tray menu commands.
inline constexpr int kTraySettings = 1;
inline constexpr int kTrayLockAll = 3;
inline constexpr int kTrayDisable = 4;
inline constexpr int kTrayLockDriveBase = 100;
inline constexpr int kTrayOpenDriveBase = 200;

struct TrayMenuItem {
  int command = 0;      // 0 for a separator
  std::string text;
  int submenu = 0;      // 0 top level, 1 "Lock a Secure Drive", 2 "Open a Secure Drive"
  bool operator==(const TrayMenuItem&) const = default;
};
inline constexpr const char* kLockSubmenuText = "Lock a Secure Drive";
inline constexpr const char* kOpenSubmenuText = "Open a Secure Drive";

// The window's side, as the logic uses it.
class MainWindowServices {
 public:
  virtual ~MainWindowServices() = default;
  virtual SecurityOptionsRecord LoadOptions() = 0;
  // The drive engine with this window as owner.
  virtual int LockAllDrives(bool unattended, bool lockStatus) = 0;
  virtual int UnlockDrive(SecureDriveRecord& record) = 0;
  virtual void Logout() = 0;
  virtual void LockWorkstation() = 0;
  // NrUsbToken::WaitForChange with time-out 0.
  virtual bool TokenChanged(int32_t& counter) = 0;
  // Whether the token the session is bound to still answers.
  virtual bool TokenStillPresent() = 0;
  virtual void StartTimer11(int milliseconds) = 0;
  virtual void StopTimer11() = 0;
  virtual void Wait(int milliseconds) = 0;
  // The pages.
  virtual void RefreshDriveList() = 0;
  virtual std::vector<SecureDriveRecord>& Drives() = 0;
  virtual void RefreshTokenInfo() = 0;
  virtual TokenInfo& TokenInformation() = 0;
  virtual void RefreshFolderPage() = 0;
  // The tray icon itself; false when this client shows none.
  virtual bool ShowTrayIcon(bool remove, const std::string& tooltip, const std::string& balloonText,
                            const std::string& balloonTitle) = 0;
  virtual int FocusState() = 0;
  virtual int Personalize() = 0;
  // NorvaneGui::EnsureTokenAndPin(0, any, 1) with this window as parent.
  virtual int EnsureTokenAndPin() = 0;
  virtual bool CanTokenOpen(const SecureDriveRecord& record) = 0;
  virtual void CreatePrimaryDrive() = 0;
  // Brings the window forward; restores it when minimised and focuses it.
  virtual void BringForward(bool restoreAndFocus) = 0;
  // The lockdown check, then the window in its normal state.
  virtual void ShowAfterLockdownCheck() = 0;
  virtual bool LaunchClient(const std::vector<std::string>& arguments) = 0;
  // The end of the process (the tray icon is gone by then).
  virtual void Quit() = 0;
};

class MainWindowLogic {
 public:
  explicit MainWindowLogic(MainWindowServices& services) : s_(services) {}

  void OnTimer10();
  void OnTimer11();
  int OnCheckToken(uint64_t lParam);
  int AutoUnlockDrives();
  bool UpdateTrayIcon(bool remove, const std::string& balloonText = {}, const std::string& balloonTitle = {});

  // Events of the session and the machine.
  void OnScreenSaver(bool active) { screenSaverActive_ = active; }
  void OnSessionActive(bool active);
  void OnSessionLock(bool locked);
  void OnSleep(bool suspending);
  void OnEndSession();
  void OnDeviceChange() { s_.StartTimer11(kTimer11Ms); }

  // The tray icon's events.
  void OnTrayLeftClick() { s_.ShowAfterLockdownCheck(); }
  void OnBalloonClick();
  std::vector<TrayMenuItem> TrayMenu() const;
  void OnTrayCommand(int command);

  std::string TrayTooltip() const;
  bool ConsoleConnected() const { return consoleConnected_; }

 private:
  MainWindowServices& s_;
  bool consoleConnected_ = true;
  bool screenSaverActive_ = false;
  bool screenSaverLocked_ = false;
  bool timer11Running_ = false;
  bool tokenCheckRunning_ = false;
  int32_t timer10Changes_ = 0;
  int32_t timer11Changes_ = 0;
};

}  // namespace Norvane
