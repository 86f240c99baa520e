// The main window's handler of WMU_SHOW_LOCK_STATUS: the lock-status dialog
// on the drive engine's lock calls, answered as the engine expects.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>

#include "client/program/main_window.h"
#include "client/program/norvane_app.h"
#include "testing/dialog-script/dialog_script.h"
#include "testing/support/test_support.h"

namespace Norvane {
namespace {

using testing::DialogScript;

// Counts the calls and keeps the window passed as owner. A TryLockAll answer of 0 lets the dialog
// end as locked; tests that press a button leave it at 1.
class FakeLockCalls : public DriveLockCalls {
 public:
  int tryAnswer = 1;
  int tries = 0;
  int forced = 0;
  wxWindow* owner = nullptr;
  int TryLockAll(wxWindow* o) override {
    owner = o;
    ++tries;
    return tryAnswer;
  }
  int ForceLockAll(wxWindow* o) override {
    owner = o;
    ++forced;
    return 0;
  }
};

class LockStatusMessage : public ::testing::Test {
 protected:
  void SetUp() override {
    ::chmod(folder_.path().c_str(), 0700);
    setenv("XDG_RUNTIME_DIR", folder_.path().c_str(), 1);
    setenv("XDG_SESSION_ID", "lock-status", 1);
    window_ = new CNorvaneAdminDlg;
  }
  // The window holds a plain pointer to calls_, so it is deleted here, before the fixture's
  // members are destroyed.
  void TearDown() override { delete window_; }

  test::TempDir folder_{"client-lock-status"};
  CNorvaneAdminDlg* window_ = nullptr;
  FakeLockCalls calls_;
};

TEST_F(LockStatusMessage, WithoutADriveEngineNothingCanLockAndNoDialogShows) {
  DialogScript script;  // any dialog would fail the test
  EXPECT_EQ(window_->ShowLockStatus(), -1);
}

TEST_F(LockStatusMessage, ForceLockAnswersLocked) {
  window_->SetDriveLockCalls(&calls_);
  DialogScript script;
  wxWindow* parent = nullptr;
  // The step is queued before ShowLockStatus, which returns only after the dialog has ended; the
  // button has to be pressed from inside that call.
  script.Step([&](wxDialog& d) {
    parent = d.GetParent();
    DialogScript::Press(&d, wxID_OK);
  });
  EXPECT_EQ(window_->ShowLockStatus(), kLockStatusLocked);
  EXPECT_EQ(parent, window_);
  EXPECT_EQ(calls_.forced, 1);
}

TEST_F(LockStatusMessage, CancelAnswersMinusOneAndLocksNothing) {
  window_->SetDriveLockCalls(&calls_);
  DialogScript script;
  script.Step([](wxDialog& d) { DialogScript::Press(&d, wxID_CANCEL); });
  EXPECT_EQ(window_->ShowLockStatus(), kLockStatusCancelled);
  // Only the forced count is checked, since the dialog's timer may call TryLockAll by itself.
  EXPECT_EQ(calls_.forced, 0);
}

TEST_F(LockStatusMessage, TheDialogsOwnTimerLocksOnceTheFilesAreClosed) {
  // Set before the dialog opens, so that the first tick already finds the drives lockable.
  calls_.tryAnswer = 0;
  window_->SetDriveLockCalls(&calls_);
  DialogScript script;
  script.Step([](wxDialog&) {});  // the first tick, 100 ms on, ends it
  // The step presses nothing, so this result can only come from the timer. One try and no forced
  // lock show that the first success ended the dialog.
  EXPECT_EQ(window_->ShowLockStatus(), kLockStatusLocked);
  EXPECT_EQ(calls_.tries, 1);
  EXPECT_EQ(calls_.forced, 0);
}

}  // namespace
}  // namespace Norvane
