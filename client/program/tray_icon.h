// The main window's tray icon: the icon with its tooltip in the desktop's
// tray, balloons as desktop notifications (a click on one is the balloon
// click), and the right-click menu. Only the client that holds the tray
// mutex shows an icon, now or later.
//
// With NORVANE_TRAY_RECORD naming a file, the icon is not shown but every
// change is appended to that file as a line (tests: Xvfb has no tray).
#pragma once
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "client/program/main_window_logic.h"
#include "platform/tray_mutex.h"

class wxIcon;
class wxTaskBarIcon;
class wxNotificationMessage;
class wxWindow;

namespace Norvane {

inline constexpr const char* kTrayRecordVariable = "NORVANE_TRAY_RECORD";

struct TrayEvents {
  std::function<void()> leftClick;
  std::function<void()> balloonClick;
  // The menu to show on a right click, and the command chosen from it.
  std::function<std::vector<TrayMenuItem>()> menu;
  std::function<void(int command)> command;
};

class TrayIcon {
 public:
  TrayIcon(wxWindow* owner, TrayEvents events);
  ~TrayIcon();

  // Adds or changes the icon, or removes it; a balloon when the title is
  // not empty (a blank title takes a shown one away). False when this
  // client shows no icon.
  bool Update(bool remove, const std::string& tooltip, const std::string& balloonText,
              const std::string& balloonTitle);

  // The right click's menu, as the tray shows it (tests run it without a tray).
  void ShowMenu();

 private:
  void Record(const std::string& line);

  wxWindow* owner_;
  TrayEvents events_;
  TrayIconMutex mutex_;
  bool refused_ = false;
  std::string recordFile_;
  bool shown_ = false;
  std::string tooltip_;
  std::unique_ptr<wxIcon> icon_;
  wxTaskBarIcon* taskBar_ = nullptr;
  std::unique_ptr<wxNotificationMessage> balloon_;
};

}  // namespace Norvane
