/*
 * Checks the display's state changes through a log instead of real windows. A fake launcher hands
 * out numbered fake displays, and each launch, accepted update and destruction adds one line to
 * the shared log. Comparing the whole list therefore proves the order of events as well as that
 * nothing else happened. Two switches in the log make launching or updating fail.
 */
#include "client/progress/progress_display.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace Norvane {
namespace {

// Records every display started, updated and taken away.
struct Log {
  std::vector<std::string> events;
  bool failLaunch = false;
  bool failUpdate = false;
  // Counted up before use, so the first display is number 1. A failed launch uses no number.
  int next = 0;
};

class FakeDisplay : public StatusDisplay {
 public:
  FakeDisplay(Log& log, int id) : log_(log), id_(id) {}
  // Destruction is how a display is taken away, so the log shows exactly when its owner let go of
  // it.
  ~FakeDisplay() override { log_.events.push_back("away " + std::to_string(id_)); }
  bool Update(std::string_view caption, std::string_view text) override {
    // A refused update leaves no line in the log; it shows only through the replacement that
    // follows.
    if (log_.failUpdate) return false;
    log_.events.push_back("update " + std::to_string(id_) + " " + std::string(caption) + "|" + std::string(text));
    return true;
  }

 private:
  Log& log_;
  int id_;
};

class FakeLauncher : public StatusLauncher {
 public:
  explicit FakeLauncher(Log& log) : log_(log) {}
  std::unique_ptr<StatusDisplay> Launch(std::string_view caption, std::string_view text) override {
    if (log_.failLaunch) return nullptr;
    int id = ++log_.next;
    log_.events.push_back("launch " + std::to_string(id) + " " + std::string(caption) + "|" + std::string(text));
    return std::make_unique<FakeDisplay>(log_, id);
  }

 private:
  Log& log_;
};

class ProgressDisplayTest : public ::testing::Test {
 protected:
  // Must stay declared before the display: members are destroyed in reverse order, and a display
  // still running at the end writes its last line into this log.
  Log log_;
  ProgressDisplay display_{std::make_unique<FakeLauncher>(log_)};
  using Events = std::vector<std::string>;
};

TEST_F(ProgressDisplayTest, ShownAtOnceOrDeferredUntilStarted) {
  display_.SetProgressText("Creating Secure Drive. Please wait...", "Norvane Encryption", false);
  EXPECT_EQ(log_.events, Events({"launch 1 Norvane Encryption|Creating Secure Drive. Please wait..."}));

  display_.StopProgress();
  // Drops the lines of the first launch and its end. The numbering goes on, so the next display is
  // number 2.
  log_.events.clear();
  display_.SetProgressText("Unlocking Secure Drive. Please wait...", "Norvane Encryption", true);
  EXPECT_TRUE(log_.events.empty());
  EXPECT_FALSE(display_.Running());
  EXPECT_TRUE(display_.StartProgress());
  EXPECT_EQ(log_.events, Events({"launch 2 Norvane Encryption|Unlocking Secure Drive. Please wait..."}));
}

TEST_F(ProgressDisplayTest, ANewTextGoesToTheRunningDisplay) {
  display_.SetProgressText("Creating Secure Drive. Please wait...", "Norvane Encryption", false);
  display_.SetProgressText("Moving files into Secure Drive...", "Norvane Encryption", false);
  EXPECT_EQ(log_.events, Events({"launch 1 Norvane Encryption|Creating Secure Drive. Please wait...",
                                 "update 1 Norvane Encryption|Moving files into Secure Drive..."}));
}

TEST_F(ProgressDisplayTest, NothingStartsWithoutBothTexts) {
  for (auto [text, caption] : {std::pair{"", "Caption"}, {"Text", ""}, {"", ""}}) {
    display_.SetProgressText(text, caption, true);
    EXPECT_FALSE(display_.StartProgress());
    // False here keeps a message box from starting a display that has nothing to say.
    EXPECT_FALSE(display_.HideProgress());
  }
  EXPECT_TRUE(log_.events.empty());
}

TEST_F(ProgressDisplayTest, HideAnswersWhetherTheDisplayIsToComeBack) {
  EXPECT_FALSE(display_.HideProgress());  // not wanted
  display_.SetProgressText("Text", "Caption", true);
  EXPECT_TRUE(display_.HideProgress());  // wanted, not started
  EXPECT_TRUE(log_.events.empty());
  ASSERT_TRUE(display_.StartProgress());
  EXPECT_TRUE(display_.HideProgress());  // running: taken away
  EXPECT_FALSE(display_.Running());
  // Hiding has kept the texts, which is what lets the next start work without setting them again.
  EXPECT_EQ(display_.Text(), "Text");
  ASSERT_TRUE(display_.StartProgress());  // a fresh one comes back
  display_.StopProgress();
  EXPECT_FALSE(display_.HideProgress());
  EXPECT_EQ(display_.Text(), "");
  EXPECT_EQ(display_.Caption(), "");
  EXPECT_EQ(log_.events, Events({"launch 1 Caption|Text", "away 1", "launch 2 Caption|Text", "away 2"}));
}

TEST_F(ProgressDisplayTest, ADisplayThatCannotStartIsForgottenAndTheWorkGoesOn) {
  log_.failLaunch = true;
  display_.SetProgressText("Text", "Caption", false);
  EXPECT_FALSE(display_.Running());
  // Nothing runs, but the texts survived the failed launch, so the answer is still true and the
  // next start succeeds.
  EXPECT_TRUE(display_.HideProgress());  // still wanted
  log_.failLaunch = false;
  EXPECT_TRUE(display_.StartProgress());
  EXPECT_TRUE(display_.Running());
}

TEST_F(ProgressDisplayTest, AGoneHelperIsReplacedOnTheNextText) {
  display_.SetProgressText("One", "Caption", false);
  log_.failUpdate = true;
  display_.SetProgressText("Two", "Caption", false);
  // The refused update drops display 1, and the same call launches display 2 with the new text, so
  // the caller need not retry.
  EXPECT_EQ(log_.events, Events({"launch 1 Caption|One", "away 1", "launch 2 Caption|Two"}));
}

TEST_F(ProgressDisplayTest, TheGuardStopsTheDisplayOnEveryWayOut) {
  {
    ProgressGuard guard("Text", "Caption", false, display_);
    EXPECT_TRUE(display_.Running());
  }
  EXPECT_FALSE(display_.Running());
  EXPECT_EQ(display_.Text(), "");

  // The exception leaves the inner scope before it is caught, so unwinding has already run the
  // guard's destructor when the checks below are made.
  EXPECT_THROW(
      {
        ProgressGuard guard("Text", "Caption", false, display_);
        throw std::runtime_error("operation failed");
      },
      std::runtime_error);
  EXPECT_FALSE(display_.Running());
  EXPECT_EQ(display_.Caption(), "");

  {
    ProgressGuard guard("Text", "Caption", true, display_);  // deferred, never started
    EXPECT_FALSE(display_.Running());
  }
  // With nothing running, false can only mean that the guard emptied the texts.
  EXPECT_FALSE(display_.HideProgress());
  // The deferred guard adds no line: it launched nothing, so there was nothing to take away.
  EXPECT_EQ(log_.events, Events({"launch 1 Caption|Text", "away 1", "launch 2 Caption|Text", "away 2"}));
}

}  // namespace
}  // namespace Norvane
