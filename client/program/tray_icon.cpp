/*
 * Turns the main window's calls into changes of one tray icon, and clicks on it back into the
 * owner's callbacks. Update first needs the tray mutex, then drops calls that change nothing, and
 * then either appends a line to the record file or drives the wxWidgets icon and balloon. A right
 * click asks the owner for a fresh list of items and hands the chosen command back.
 */
#include "client/program/tray_icon.h"

#include <wx/icon.h>
#include <wx/menu.h>
#include <wx/notifmsg.h>
#include <wx/taskbar.h>

#include <cstdlib>
#include <fstream>

#include "ui/frame/pictures.h"

namespace Norvane {
namespace {

constexpr int kShieldPicture = 3208;
constexpr int kBalloonSeconds = 30;

}  // namespace

TrayIcon::TrayIcon(wxWindow* owner, TrayEvents events) : owner_(owner), events_(std::move(events)) {
  if (const char* file = std::getenv(kTrayRecordVariable)) recordFile_ = file;
  icon_ = std::make_unique<wxIcon>();
  icon_->CopyFromBitmap(DrawPicture(kShieldPicture, wxSize(32, 32)));
}

TrayIcon::~TrayIcon() {
  if (taskBar_) {
    taskBar_->RemoveIcon();
    // Destroy leaves the deletion to the event loop, so the raw pointer must not be deleted as
    // well.
    taskBar_->Destroy();
  }
}

void TrayIcon::Record(const std::string& line) {
  std::ofstream(recordFile_, std::ios::app) << line << "\n";
}

bool TrayIcon::Update(bool remove, const std::string& tooltip, const std::string& balloonText,
                      const std::string& balloonTitle) {
  // The first call decides: another client of this session shows the icon.
  if (refused_) return false;
  if (!mutex_.Held() && !mutex_.Acquire()) {
    refused_ = true;
    return false;
  }
  // The list refreshes often; the icon changes only when its text does.
  const bool same = !remove && balloonTitle.empty() && shown_ && tooltip == tooltip_;
  // Stored only after `same` has compared the old values. With "A" shown, a further "A" without a
  // balloon title ends below with true; the same tooltip with a title goes on.
  shown_ = !remove;
  tooltip_ = remove ? std::string() : tooltip;
  if (same) return true;
  if (!recordFile_.empty()) {
    Record(remove ? "remove" : "show|" + tooltip + "|" + balloonText + "|" + balloonTitle);
    return true;
  }
  if (remove) {
    if (balloon_) balloon_->Close();
    if (taskBar_) taskBar_->RemoveIcon();
    return true;
  }
  // A removal keeps this object, so showing the icon again needs only SetIcon and binds no handler
  // twice.
  if (!taskBar_) {
    taskBar_ = new wxTaskBarIcon;
    taskBar_->Bind(wxEVT_TASKBAR_LEFT_DOWN, [this](wxTaskBarIconEvent&) {
      if (events_.leftClick) events_.leftClick();
    });
    taskBar_->Bind(wxEVT_TASKBAR_RIGHT_DOWN, [this](wxTaskBarIconEvent&) { ShowMenu(); });
  }
  taskBar_->SetIcon(*icon_, wxString::FromUTF8(tooltip));
  if (!balloonTitle.empty()) {
    if (balloon_) balloon_->Close();
    balloon_.reset();
    if (balloonTitle != kClearBalloonTitle) {
      balloon_ = std::make_unique<wxNotificationMessage>(wxString::FromUTF8(balloonTitle),
                                                         wxString::FromUTF8(balloonText), owner_);
      balloon_->SetIcon(*icon_);
      balloon_->Bind(wxEVT_NOTIFICATION_MESSAGE_CLICK, [this](wxCommandEvent&) {
        if (events_.balloonClick) events_.balloonClick();
      });
      balloon_->Show(kBalloonSeconds);
    }
  }
  return true;
}

void TrayIcon::ShowMenu() {
  if (!events_.menu || !events_.command) return;
  const std::vector<TrayMenuItem> items = events_.menu();
  wxMenu menu;
  // Indexed by an item's submenu number, which must be 0, 1 or 2; 0 is the menu itself. The other
  // two are made together, so testing one is enough.
  wxMenu* submenus[3] = {&menu, nullptr, nullptr};
  for (const TrayMenuItem& item : items) {
    if (item.submenu == 0) {
      // The two submenus go where the drive items start.
      if (item.command == kTrayLockAll && submenus[1]) {
        // The submenus are attached only here, so their items must come before the kTrayLockAll
        // item in the list.
        menu.AppendSubMenu(submenus[1], kLockSubmenuText);
        menu.AppendSubMenu(submenus[2], kOpenSubmenuText);
      }
      if (item.command == 0) {
        menu.AppendSeparator();
      } else {
        menu.Append(item.command, wxString::FromUTF8(item.text));
      }
    } else {
      if (!submenus[item.submenu]) {
        submenus[1] = new wxMenu;
        submenus[2] = new wxMenu;
      }
      submenus[item.submenu]->Append(item.command, wxString::FromUTF8(item.text));
    }
  }
  int chosen = wxID_NONE;
  // The handler only notes the id; the command runs after the menu has closed, and not at all when
  // nothing was chosen.
  menu.Bind(wxEVT_MENU, [&chosen](wxCommandEvent& event) { chosen = event.GetId(); });
  if (taskBar_) {
    taskBar_->PopupMenu(&menu);
  } else if (owner_) {
    owner_->PopupMenu(&menu);
  }
  if (chosen != wxID_NONE) events_.command(chosen);
}

}  // namespace Norvane
