/*
 * Drives the grace period and the window without a helper process. A socket pair stands for the
 * channel: the test writes to and closes the client's end while StatusInput reads the other. Time
 * is faked as well: WaitOutGrace gets a sleep function that counts steps and acts on the channel
 * at a chosen one, and CStatusDlg gets a ManualTicker that the test fires through a shared state.
 */
#include "client/progress/status_dialog.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include "client/progress/progress_texts.h"
#include "client/progress/test_ticker.h"

namespace Norvane {
namespace {

using testing::ManualTicker;

class StatusDialogTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends_), 0); }
  void TearDown() override {
    CloseClient();
    ::close(ends_[1]);
  }
  void CloseClient() {
    // A test may have closed this end already; the -1 keeps TearDown from closing the same number
    // again, when it could belong to another descriptor.
    if (ends_[0] >= 0) ::close(ends_[0]);
    ends_[0] = -1;
  }
  int client() const { return ends_[0]; }
  int ends_[2] = {-1, -1};
};

TEST_F(StatusDialogTest, TheGraceEndsEarlyWhenTheClientGivesUp) {
  // The client goes after the 30th step (300 ms): nothing is to be shown.
  StatusInput input(ends_[1]);
  ASSERT_TRUE(SendStatusTexts(client(), "Caption", "Text"));
  int steps = 0;
  EXPECT_FALSE(WaitOutGrace(input, [&](std::chrono::milliseconds step) {
    EXPECT_EQ(step, kGraceStep);
    if (++steps == 30) CloseClient();
  }));
  // The closed channel is noticed right after the sleep it happened in: no 31st step is slept.
  EXPECT_EQ(steps, 30);
}

TEST_F(StatusDialogTest, TheGraceLastsFiftyStepsAndTakesNewTexts) {
  StatusInput input(ends_[1]);
  ASSERT_TRUE(SendStatusTexts(client(), "Caption", "First"));
  int steps = 0;
  EXPECT_TRUE(WaitOutGrace(input, [&](std::chrono::milliseconds) {
    if (++steps == 10) {
      EXPECT_TRUE(SendStatusTexts(client(), "Caption", "Second"));
    }
  }));
  EXPECT_EQ(steps, kGraceSteps);
  // Only the latest texts are kept for Take: "First" was replaced during the wait.
  auto texts = input.Take();
  ASSERT_TRUE(texts);
  EXPECT_EQ(texts->text, "Second");
}

TEST_F(StatusDialogTest, GoingAtTheLastMomentStillShowsNothing) {
  StatusInput input(ends_[1]);
  int steps = 0;
  EXPECT_FALSE(WaitOutGrace(input, [&](std::chrono::milliseconds) {
    // Closed inside the last sleep, so the channel has to be looked at once more after it; a check
    // only before each sleep would answer true here.
    if (++steps == kGraceSteps) CloseClient();
  }));
}

TEST_F(StatusDialogTest, TheWindowShowsTheTextsChangesThemInPlaceAndClosesWithTheClient) {
  StatusInput input(ends_[1]);
  auto clock = std::make_shared<ManualTicker::State>();
  bool closed = false;
  auto* dialog = new CStatusDlg({"Norvane Encryption", "Creating Secure Drive. Please wait..."}, &input,
                                std::make_unique<ManualTicker>(clock), [&] { closed = true; });
  dialog->Show();
  EXPECT_TRUE(clock->running);
  EXPECT_EQ(clock->period, kStatusTick);
  EXPECT_EQ(dialog->GetTitle(), "Norvane Encryption");
  EXPECT_EQ(dialog->TextControl()->GetLabel(), "Creating Secure Drive. Please wait...");
  EXPECT_EQ(dialog->TextControl()->GetId(), kProgressTextId);
  EXPECT_EQ(dialog->Bar()->GetId(), kProgressBarId);
  EXPECT_EQ(dialog->Bar()->GetRange(), kBarRange);

  ASSERT_TRUE(SendStatusTexts(client(), "Norvane Encryption", "Moving files into Secure Drive..."));
  ManualTicker::Tick(clock);  // within one tick
  EXPECT_EQ(dialog->TextControl()->GetLabel(), "Moving files into Secure Drive...");
  EXPECT_EQ(dialog->GetTitle(), "Norvane Encryption");

  CloseClient();
  // The window finds the end of the stream on a tick, not at the moment the socket closes.
  ManualTicker::Tick(clock);
  EXPECT_TRUE(closed);
  EXPECT_FALSE(clock->running);
  dialog->Destroy();
}

TEST_F(StatusDialogTest, TheBarFillsInTwoSecondsStaysFullAndStartsAgain) {
  auto clock = std::make_shared<ManualTicker::State>();
  auto* dialog = new CStatusDlg({"Caption", "Text"}, nullptr, std::make_unique<ManualTicker>(clock));
  // A tick shows the counter and then advances it, so tick n sets the bar to n - 1, and kBarRange
  // ticks leave it one short of full.
  for (int i = 0; i < kBarRange; ++i) ManualTicker::Tick(clock);
  EXPECT_EQ(dialog->Bar()->GetValue(), kBarRange - 1);
  ManualTicker::Tick(clock);
  EXPECT_EQ(dialog->Bar()->GetValue(), kBarRange);
  for (int i = kBarRange + 1; i < kBarCycle; ++i) ManualTicker::Tick(clock);
  EXPECT_EQ(dialog->Bar()->GetValue(), kBarRange);
  EXPECT_EQ(dialog->Cycle(), kBarCycle);
  ManualTicker::Tick(clock);  // the counter starts again
  EXPECT_EQ(dialog->Cycle(), 0);
  // The restart used up a tick of its own; this one shows 0 and moves the counter to 1.
  ManualTicker::Tick(clock);
  EXPECT_EQ(dialog->Bar()->GetValue(), 0);
  EXPECT_EQ(dialog->Cycle(), 1);
  dialog->Destroy();
}

TEST_F(StatusDialogTest, OnlyTheClientEndsTheWindow) {
  auto clock = std::make_shared<ManualTicker::State>();
  auto* dialog = new CStatusDlg({"Caption", "Text"}, nullptr, std::make_unique<ManualTicker>(clock));
  dialog->Show();
  EXPECT_FALSE(dialog->HasFlag(wxCLOSE_BOX));
  // Close only sends an event, which the window may refuse; Destroy does not ask, so the test can
  // still remove it.
  dialog->Close();
  EXPECT_TRUE(dialog->IsShown());
  dialog->Destroy();
}

}  // namespace
}  // namespace Norvane
