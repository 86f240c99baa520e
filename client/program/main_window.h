// The resident client's main window as far as start-up needs it: the
// tagged, titled window that a later start finds through the finder, that
// comes forward when asked and re-reads the options on WMU_RELOAD_OPTIONS.
// The pages, tray icon and timers join it later.
#pragma once
#include <wx/frame.h>

#include <memory>

#include "platform/instance_finder.h"

namespace Norvane {

class CNorvaneAdminDlg : public wxFrame {
 public:
  // Hidden at first; registers the finder (a window that cannot register
  // still runs, as a second window of the session would).
  CNorvaneAdminDlg();
  ~CNorvaneAdminDlg() override;

  void ShowNormal();
  bool FinderRegistered() const { return finder_.Registered(); }

 private:
  // Private messages and requests, on the window thread.
  int64_t Handle(const FinderRequest& request);
  void OnClose(wxCloseEvent& event);

  struct Bridge;
  std::shared_ptr<Bridge> bridge_;
  InstanceFinder finder_;
};

}  // namespace Norvane
