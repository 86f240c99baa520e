// The resident client's main window as far as start-up needs it: the
// tagged, titled window that a later start finds through the finder, that
// comes forward when asked, re-reads the options on WMU_RELOAD_OPTIONS and
// shows the lock-status dialog on WMU_SHOW_LOCK_STATUS. The pages, tray icon
// and timers join it later.
#pragma once
#include <wx/frame.h>

#include <memory>

#include "client/progress/lock_status_dialog.h"
#include "platform/instance_finder.h"
#include "ui/frame/private_messages.h"

namespace Norvane {

class CNorvaneAdminDlg : public wxFrame, public PrivateMessageTarget {
 public:
  // Hidden at first; registers the finder (a window that cannot register
  // still runs, as a second window of the session would).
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

 private:
  // Private messages and requests, on the window thread.
  int64_t Handle(const FinderRequest& request);
  void OnClose(wxCloseEvent& event);

  struct Bridge;
  std::shared_ptr<Bridge> bridge_;
  DriveLockCalls* lockCalls_ = nullptr;
  InstanceFinder finder_;
};

}  // namespace Norvane
