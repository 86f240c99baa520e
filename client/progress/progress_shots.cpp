// Pictures of the "Please Wait..." window and the lock-status dialog.
#include <gtest/gtest.h>
#include <wx/app.h>
#include <wx/utils.h>

#include <chrono>
#include <thread>

#include "client/progress/lock_status_dialog.h"
#include "client/progress/status_dialog.h"
#include "client/progress/test_ticker.h"
#include "testing/dialog-script/dialog_script.h"
#include "testing/dialog-script/shots.h"

namespace Norvane {
namespace {

using testing::ManualTicker;

// Handles pending events, paints among them, for about 400 ms (20 rounds of 20 ms), so the picture
// shows a finished window.
void LetItPaint() {
  for (int i = 0; i < 20; ++i) {
    wxYield();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

TEST(ProgressShots, StatusWindow) {
  auto clock = std::make_shared<ManualTicker::State>();
  // Made with new because Destroy deletes it. Without an input the ticks only move the bar.
  auto* dialog = new CStatusDlg({"Norvane Encryption", "Creating Secure Drive. Please wait..."}, nullptr,
                                std::make_unique<ManualTicker>(clock));
  dialog->Show();
  // The first tick sets the bar to 0, so the sixtieth leaves it at 59 of 100.
  for (int i = 0; i < 60; ++i) ManualTicker::Tick(clock);
  LetItPaint();
  testing::TakeShot(dialog, "progress", "status");
  dialog->Destroy();
}

class NeverLocks : public DriveLockCalls {
 public:
  int TryLockAll(wxWindow*) override { return 1; }
  int ForceLockAll(wxWindow*) override { return 0; }
};

TEST(ProgressShots, LockStatusDialog) {
  NeverLocks calls;
  auto clock = std::make_shared<ManualTicker::State>();
  CLockStatusDlg dialog(nullptr, calls, std::make_unique<ManualTicker>(clock));
  testing::DialogScript script;
  script.Step([&](wxDialog& d) {
    // 120 of 300 ticks show a partly filled bar and stay well short of the forced lock.
    for (int i = 0; i < 120; ++i) ManualTicker::Tick(clock);
    // Pressing Cancel ends the modal loop; this engine never locks, so the dialog would otherwise
    // stay open.
    testing::ShootLater(&d, "lock-status", "trying", [&d] { testing::DialogScript::Press(&d, wxID_CANCEL); });
  });
  EXPECT_EQ(dialog.ShowModal(), wxID_CANCEL);
}

}  // namespace
}  // namespace Norvane
