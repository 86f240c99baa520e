// The program's own StartUpHost. Jobs whose operations are not part of the
// program yet answer as a failed operation does (no driver, nothing
// unlocked); start-up then goes on as it does after any failed job.
#pragma once
#include "client/program/start_up_host.h"

namespace Norvane {

class CNorvaneAdminDlg;

class ClientHost : public StartUpHost {
 public:
  void Sleep(int milliseconds) override;
  void ShowUsageBox(bool asked) override;

  int InstallDriverService(int retries) override;
  int RemoveDriverService(int retries) override;
  bool OpenDriver() override;
  bool IsLastLoggedOnUser() override;
  int TerminateOtherClients() override;

  int PrepareUninstall() override;
  int LockAllDrives(bool unattended, bool lockStatusDialog) override;
  int EncryptFiles(const std::vector<std::string>& files) override;
  int DecryptFile(const std::string& file) override;
  int LockDrive(const std::string& container, bool unattended) override;
  int UnlockContainerFile(const std::string& container) override;
  int OpenDriveInExplorer(const std::string& container) override;
  int CreateDriveInEmptyFile(const std::string& container) override;
  void SetProgressTexts(const std::string& caption, const std::string& text) override;
  void StopProgress() override;

  bool SetHibernation(bool off) override;
  bool SwitchLockdown(bool on) override;

  bool FindRunningClient() override;
  bool BringRunningClientForward() override;
  bool SendToRunningClient(uint32_t message, uint64_t wParam, uint64_t lParam) override;

  bool LockdownCheckPasses() override;
  bool LockOnTokenRemoval() override;
  bool RefreshDriveList(bool& keepsResident) override;

  bool CreateMainWindow() override;
  void ShowMainWindow() override;
  void KeepMainWindowHidden() override;

 private:
  CNorvaneAdminDlg* mainWindow_ = nullptr;
};

}  // namespace Norvane
