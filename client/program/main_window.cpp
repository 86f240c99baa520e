#include "client/program/main_window.h"

#include <wx/app.h>

#include <atomic>
#include <chrono>
#include <future>

#include "client/program/norvane_app.h"

namespace Norvane {

// Carries a request from the finder's thread to the window thread. The
// window may go while a request waits: the finder thread then stops
// waiting, and a call still queued finds no window.
struct CNorvaneAdminDlg::Bridge {
  std::atomic<CNorvaneAdminDlg*> window{nullptr};
};

CNorvaneAdminDlg::CNorvaneAdminDlg()
    : wxFrame(nullptr, wxID_ANY, wxString::FromUTF8(kClientWindowTitle.data(), kClientWindowTitle.size()),
              wxDefaultPosition, wxSize(560, 420)),
      bridge_(std::make_shared<Bridge>()) {
  bridge_->window = this;
  Bind(wxEVT_CLOSE_WINDOW, &CNorvaneAdminDlg::OnClose, this);
  std::shared_ptr<Bridge> bridge = bridge_;
  (void)finder_.Register(kClientFinderName, kClientWindowTag, std::string(kClientWindowTitle),
                         [bridge](const FinderRequest& request) -> int64_t {
                           auto done = std::make_shared<std::promise<int64_t>>();
                           std::future<int64_t> answer = done->get_future();
                           wxTheApp->CallAfter([bridge, done, request] {
                             CNorvaneAdminDlg* window = bridge->window;
                             done->set_value(window ? window->Handle(request) : 0);
                           });
                           while (answer.wait_for(std::chrono::milliseconds(100)) != std::future_status::ready) {
                             if (!bridge->window) return 0;
                           }
                           return answer.get();
                         });
}

CNorvaneAdminDlg::~CNorvaneAdminDlg() {
  bridge_->window = nullptr;
  finder_.Unregister();
}

void CNorvaneAdminDlg::ShowNormal() {
  if (IsIconized()) Iconize(false);
  Show();
  Raise();
}

int64_t CNorvaneAdminDlg::Handle(const FinderRequest& request) {
  if (request.kind == FinderRequestKind::BringForward) {
    ShowNormal();
    return 1;
  }
  switch (request.message) {
    case WMU_RELOAD_OPTIONS:
      // The options page re-reads the security options once it exists.
      return 1;
    case WMU_SHOW_LOCK_STATUS:
      return ShowLockStatus();
    default:
      return 0;
  }
}

int64_t CNorvaneAdminDlg::AnswerPrivateMessage(uint32_t message, uint64_t wParam, uint64_t lParam) {
  return Handle({FinderRequestKind::Message, message, wParam, lParam});
}

int CNorvaneAdminDlg::ShowLockStatus() {
  if (!lockCalls_) return kLockStatusCancelled;
  CLockStatusDlg dialog(this, *lockCalls_, std::make_unique<WxTicker>());
  return dialog.ShowModal() == wxID_OK ? kLockStatusLocked : kLockStatusCancelled;
}

void CNorvaneAdminDlg::OnClose(wxCloseEvent& event) {
  // Closing only hides the window; the client keeps running.
  if (event.CanVeto()) {
    event.Veto();
    Hide();
    return;
  }
  Destroy();
}

}  // namespace Norvane
