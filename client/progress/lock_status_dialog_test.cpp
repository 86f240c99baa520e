/*
 * Runs the lock-status dialog against a scripted drive engine and a clock moved by hand, so thirty
 * seconds of trying pass at once. Most cases go through one helper that shows the dialog modally
 * and runs the case's step inside its event loop. The step ticks the clock or presses buttons, and
 * the result, the tick count and the engine's counters are checked after the dialog has ended. The
 * clock state is shared between the test and the ticker that the dialog owns.
 */
#include "client/progress/lock_status_dialog.h"

#include <gtest/gtest.h>
#include <wx/button.h>
#include <wx/stattext.h>

#include "client/progress/progress_texts.h"
#include "client/progress/test_ticker.h"
#include "testing/dialog-script/dialog_script.h"

namespace Norvane {
namespace {

using testing::DialogScript;
using testing::ManualTicker;

// The drive engine as the dialog sees it: open files close after
// `triesUntilLocked` attempts (never when negative).
class FakeLockCalls : public DriveLockCalls {
 public:
  int triesUntilLocked = -1;
  int tries = 0;
  int forced = 0;
  wxWindow* owner = nullptr;
  int TryLockAll(wxWindow* o) override {
    owner = o;
    ++tries;
    // With 3, the first two attempts answer 1 and the third answers 0. A value of 0 locks on the
    // first attempt, because the counter has already gone up. A negative value fails the first
    // test, so the files stay open for good.
    return triesUntilLocked >= 0 && tries >= triesUntilLocked ? 0 : 1;
  }
  int ForceLockAll(wxWindow* o) override {
    owner = o;
    ++forced;
    return 0;
  }
};

struct Outcome {
  int result = 0;
  int ticks = 0;
};

// Shows the dialog modally; `step` runs inside its loop with the clock.
Outcome RunDialog(FakeLockCalls& calls, const std::function<void(wxDialog&, const std::shared_ptr<ManualTicker::State>&)>& step) {
  // The ticker moves into the dialog, so this pointer is the test's remaining way to tick it and
  // to see whether it runs.
  auto clock = std::make_shared<ManualTicker::State>();
  CLockStatusDlg dialog(nullptr, calls, std::make_unique<ManualTicker>(clock));
  DialogScript script;
  script.Step([&](wxDialog& d) { step(d, clock); });
  Outcome run;
  run.result = dialog.ShowModal();
  run.ticks = dialog.Ticks();
  // The dialog still exists here, so a stopped clock shows that ending the dialog stopped it, not
  // the destructor.
  EXPECT_FALSE(clock->running);
  // Guards against a step that never ran, whose own expectations would then have gone unchecked.
  EXPECT_TRUE(script.Done());
  return run;
}

TEST(LockStatusDialog, Layout) {
  FakeLockCalls calls;
  auto clock = std::make_shared<ManualTicker::State>();
  CLockStatusDlg dialog(nullptr, calls, std::make_unique<ManualTicker>(clock));
  EXPECT_EQ(dialog.GetTitle(), "Norvane Locking Secure Drives");
  auto* text = dynamic_cast<wxStaticText*>(dialog.FindWindow(kProgressTextId));
  ASSERT_NE(text, nullptr);
  wxString shown = text->GetLabel();
  shown.Replace("\n", " ");  // wrapped to the dialog's width
  EXPECT_EQ(shown.utf8_string(), std::string(kLockStatusText));
  EXPECT_EQ(dialog.Bar()->GetId(), kProgressBarId);
  EXPECT_EQ(dialog.Bar()->GetRange(), kLockTicks);
  EXPECT_EQ(dialog.Bar()->GetValue(), 0);
  auto* force = dynamic_cast<wxButton*>(dialog.FindWindow(wxID_OK));
  auto* cancel = dynamic_cast<wxButton*>(dialog.FindWindow(wxID_CANCEL));
  ASSERT_TRUE(force && cancel);
  EXPECT_EQ(force->GetLabel(), "Force Lock");
  EXPECT_EQ(cancel->GetLabel(), "Cancel");
  EXPECT_EQ(dialog.GetDefaultItem(), force);
  // The clock already runs although the dialog was never shown: construction alone starts it.
  EXPECT_TRUE(clock->running);
  EXPECT_EQ(clock->period, kLockTick);
}

TEST(LockStatusDialog, EndsByItselfOnceTheFilesAreClosed) {
  FakeLockCalls calls;
  calls.triesUntilLocked = 3;
  Outcome run = RunDialog(calls, [](wxDialog& d, const std::shared_ptr<ManualTicker::State>& clock) {
    ManualTicker::Tick(clock);
    ManualTicker::Tick(clock);
    // Two failed attempts have moved the bar to 2. It is read before the third tick, which locks
    // and ends the dialog.
    EXPECT_EQ(static_cast<CLockStatusDlg&>(d).Bar()->GetValue(), 2);
    ManualTicker::Tick(clock);
    ManualTicker::Tick(clock);  // after the end: nothing more
  });
  EXPECT_EQ(run.result, wxID_OK);
  EXPECT_EQ(run.ticks, 3);
  EXPECT_EQ(calls.tries, 3);
  EXPECT_EQ(calls.forced, 0);
}

TEST(LockStatusDialog, ForcesTheLockAfterThirtySeconds) {
  FakeLockCalls calls;
  wxDialog* shown = nullptr;
  Outcome run = RunDialog(calls, [&](wxDialog& d, const std::shared_ptr<ManualTicker::State>& clock) {
    shown = &d;
    // 300 ticks of 100 ms make the thirty seconds. Each of them is still a quiet attempt; the tick
    // after them forces the lock without trying again, so the attempts stay at 300.
    for (int i = 0; i < kLockTicks; ++i) ManualTicker::Tick(clock);
    EXPECT_EQ(calls.forced, 0);
    EXPECT_EQ(static_cast<CLockStatusDlg&>(d).Bar()->GetValue(), kLockTicks);
    ManualTicker::Tick(clock);
  });
  EXPECT_EQ(run.result, wxID_OK);
  EXPECT_EQ(calls.tries, kLockTicks);
  EXPECT_EQ(calls.forced, 1);
  // The dialog is gone by now, so neither pointer may be followed; they only serve to compare
  // identity.
  EXPECT_EQ(calls.owner, shown);
}

TEST(LockStatusDialog, ForceLockLocksAtOnce) {
  FakeLockCalls calls;
  Outcome run = RunDialog(calls, [](wxDialog& d, const std::shared_ptr<ManualTicker::State>& clock) {
    ManualTicker::Tick(clock);
    DialogScript::Press(&d, wxID_OK);
  });
  EXPECT_EQ(run.result, wxID_OK);
  // The single attempt comes from the tick; the button goes straight to the forced lock.
  EXPECT_EQ(calls.tries, 1);
  EXPECT_EQ(calls.forced, 1);
}

TEST(LockStatusDialog, CancelAndTheCloseBoxLeaveTheDrivesAsTheyAre) {
  for (bool closeBox : {false, true}) {
    SCOPED_TRACE(closeBox);
    FakeLockCalls calls;
    Outcome run = RunDialog(calls, [closeBox](wxDialog& d, const std::shared_ptr<ManualTicker::State>& clock) {
      ManualTicker::Tick(clock);
      if (closeBox)
        d.Close();
      else
        DialogScript::Press(&d, wxID_CANCEL);
      // A tick after the end must not reach the engine, so the attempts stay at 1.
      ManualTicker::Tick(clock);
    });
    EXPECT_EQ(run.result, wxID_CANCEL);
    EXPECT_EQ(calls.tries, 1);
    EXPECT_EQ(calls.forced, 0);
  }
}

}  // namespace
}  // namespace Norvane
