// What start-up asks of the rest of the program: the jobs of the switches,
// the running client, the security options and the main window. The
// program's own host does the real work; tests put a recording one in.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace Norvane {

class StartUpHost {
 public:
  virtual ~StartUpHost() = default;

  virtual void Sleep(int milliseconds) = 0;
  // The usage box of an invalid command line, without an owner; `asked`
  // when the user asked for it (help) rather than made a mistake.
  virtual void ShowUsageBox(bool asked) = 0;

  // Driver service and client processes. Results as the operations answer.
  virtual int InstallDriverService(int retries) = 0;
  virtual int RemoveDriverService(int retries) = 0;
  // Opens the driver's control device unless open; true when it is.
  virtual bool OpenDriver() = 0;
  virtual bool IsLastLoggedOnUser() = 0;
  // 0 after ending one other client, non-zero when none is left.
  virtual int TerminateOtherClients() = 0;

  // Drive and file jobs, all without an owner window.
  virtual int PrepareUninstall() = 0;
  virtual int LockAllDrives(bool unattended, bool lockStatusDialog) = 0;
  virtual int EncryptFiles(const std::vector<std::string>& files) = 0;
  virtual int DecryptFile(const std::string& file) = 0;
  virtual int LockDrive(const std::string& container, bool unattended) = 0;
  virtual int UnlockContainerFile(const std::string& container) = 0;
  virtual int OpenDriveInExplorer(const std::string& container) = 0;
  virtual int CreateDriveInEmptyFile(const std::string& container) = 0;
  // The progress display's caption and text, set without showing it.
  virtual void SetProgressTexts(const std::string& caption, const std::string& text) = 0;
  virtual void StopProgress() = 0;

  // The elevated instance's changes: hibernation in the machine's sleep
  // configuration (swap clearing has no switch here), and the software
  // lockdown of the user pkexec names (on: the record comes on stdin).
  // False when the change failed.
  virtual bool SetHibernation(bool off) = 0;
  virtual bool SwitchLockdown(bool on) = 0;

  // The running client of this session (its tagged main window).
  virtual bool FindRunningClient() = 0;
  virtual bool BringRunningClientForward() = 0;
  // Sends a private message and waits until it was handled.
  virtual bool SendToRunningClient(uint32_t message, uint64_t wParam, uint64_t lParam) = 0;

  // The software-lockdown check, without an owner.
  virtual bool LockdownCheckPasses() = 0;
  // Security option digit 3: lock all drives when the token is removed.
  virtual bool LockOnTokenRemoval() = 0;
  // The registered drives; false when the list cannot be read. `keepsResident`
  // is set when one is mounted or unlocks whenever the token is connected.
  virtual bool RefreshDriveList(bool& keepsResident) = 0;

  // Creates the main window (hidden) and makes it the program's; false when
  // it cannot be made.
  virtual bool CreateMainWindow() = 0;
  virtual void ShowMainWindow() = 0;
  // Silent start: no window shown and no keyboard focus.
  virtual void KeepMainWindowHidden() = 0;
};

}  // namespace Norvane
