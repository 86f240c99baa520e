// The resident client's main window: the five pages in a notebook, Apply,
// Close (it hides, or minimises where the desktop has no tray), "Norvane
// Online" and the About box in the window menu; the tray icon; timers 10 and 11; the session's events; and the
// tagged, titled window that a later start finds through the finder, that
// comes forward when asked, re-reads the options on WMU_RELOAD_OPTIONS and
// shows the lock-status dialog on WMU_SHOW_LOCK_STATUS. What happens on
// the timers and events is MainWindowLogic.
#pragma once
#include <wx/frame.h>
#include <wx/timer.h>

#include <memory>

#include "client/program/main_window_logic.h"
#include "client/progress/lock_status_dialog.h"
#include "platform/instance_finder.h"
#include "platform/volume_broadcast.h"
#include "ui/frame/private_messages.h"

class wxButton;
class wxNotebook;

namespace Norvane {

class CSecureDriveDlg;
class CFolderEncDlg;
class COptionsDlg;
class CPersonalizeDlg;
class CMasterKeyDlg;
class TrayIcon;
class SessionEvents;

inline constexpr int kApplyId = 1013;
inline constexpr int kOnlineId = 1028;
inline constexpr int kCreatePrimaryId = 3;
inline constexpr int kAboutCommand = 16;
inline constexpr const char* kOnlineAddressSetting = "client.online_address";

class CNorvaneAdminDlg : public wxFrame, public PrivateMessageTarget, private MainWindowServices {
 public:
  // Hidden at first; registers the finder (a window that cannot register
  // still runs, as a second window of the session would), starts the
  // timers, the session's events and the tray icon.
  CNorvaneAdminDlg();
  ~CNorvaneAdminDlg() override;

  void ShowNormal();
  bool FinderRegistered() const { return finder_.Registered(); }

  // The drive engine's lock calls for the lock-status dialog (not owned).
  void SetDriveLockCalls(DriveLockCalls* calls) { lockCalls_ = calls; }
  // WMU_SHOW_LOCK_STATUS: the lock-status dialog, modal; 0 when the drives
  // were locked, -1 when it was cancelled (or nothing can lock them).
  int ShowLockStatus();

  // A private message sent from this thread (the drive engine's lock-status
  // mode), answered as one that comes through the finder.
  int64_t AnswerPrivateMessage(uint32_t message, uint64_t wParam, uint64_t lParam) override;

  MainWindowLogic& Logic() { return logic_; }
  void OnApply();
  void ShowAbout();
  wxNotebook* Pages() const { return notebook_; }
  COptionsDlg* OptionsPage() const { return optionsPage_; }
  CMasterKeyDlg* MasterPage() const { return masterPage_; }

 private:
  // Private messages and requests, on the window thread.
  int64_t Handle(const FinderRequest& request);
  void OnClose(wxCloseEvent& event);
  // Close and Escape: hidden into the tray, or minimised where there is none.
  void CloseToTray();
  void OnOnline();
  void ConnectSessionEvents();

  // MainWindowServices.
  SecurityOptionsRecord LoadOptions() override;
  int LockAllDrives(bool unattended, bool lockStatus) override;
  int UnlockDrive(SecureDriveRecord& record) override;
  void Logout() override;
  void LockWorkstation() override;
  bool TokenChanged(int32_t& counter) override;
  bool TokenStillPresent() override;
  void StartTimer11(int milliseconds) override;
  void StopTimer11() override;
  void Wait(int milliseconds) override;
  void RefreshDriveList() override;
  std::vector<SecureDriveRecord>& Drives() override;
  void RefreshTokenInfo() override;
  TokenInfo& TokenInformation() override;
  void RefreshFolderPage() override;
  bool ShowTrayIcon(bool remove, const std::string& tooltip, const std::string& balloonText,
                    const std::string& balloonTitle) override;
  int FocusState() override;
  int Personalize() override;
  int EnsureTokenAndPin() override;
  bool CanTokenOpen(const SecureDriveRecord& record) override;
  void CreatePrimaryDrive() override;
  void BringForward(bool restoreAndFocus) override;
  void ShowAfterLockdownCheck() override;
  bool LaunchClient(const std::vector<std::string>& arguments) override;
  void Quit() override;

  struct Bridge;
  std::shared_ptr<Bridge> bridge_;
  DriveLockCalls* lockCalls_ = nullptr;
  MainWindowLogic logic_{*this};
  wxNotebook* notebook_ = nullptr;
  CSecureDriveDlg* drivesPage_ = nullptr;
  CFolderEncDlg* folderPage_ = nullptr;
  COptionsDlg* optionsPage_ = nullptr;
  CPersonalizeDlg* tokenPage_ = nullptr;
  CMasterKeyDlg* masterPage_ = nullptr;
  wxButton* apply_ = nullptr;
  wxTimer timer10_;
  wxTimer timer11_;
  std::unique_ptr<TrayIcon> tray_;
  std::unique_ptr<SessionEvents> session_;
  InstanceFinder finder_;
  // Volume arrivals and removals of any of this user's programs.
  VolumeChangeListener volumes_;
};

}  // namespace Norvane
