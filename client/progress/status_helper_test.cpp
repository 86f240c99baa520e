// The display as the user sees it: the real helper program, its window
// looked for on the X display by its caption. Each test has a caption of its
// own, so windows of tests running beside it do not count.
#include <gtest/gtest.h>
#include <wx/modalhook.h>

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "client/progress/progress_display.h"
#include "testing/dialog-script/x_display.h"

namespace Norvane {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Answers every message box with OK, noting whether the display ran.
class BoxAnswerer : public wxModalDialogHook {
 public:
  explicit BoxAnswerer(ProgressDisplay& display) : display_(display) { Register(); }
  ~BoxAnswerer() override { Unregister(); }
  int boxes = 0;
  bool displayDuringBox = true;

 protected:
  int Enter(wxDialog*) override {
    ++boxes;
    displayDuringBox = display_.Running();
    return wxID_OK;
  }
  void Exit(wxDialog*) override {}

 private:
  ProgressDisplay& display_;
};

class StatusHelperTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(x_) << "no X display"; }
  std::string Caption() const {
    return std::string("Norvane Encryption ") + ::testing::UnitTest::GetInstance()->current_test_info()->name();
  }
  testing::XDisplay x_;
  ProgressDisplay display_{std::make_unique<HelperStatusLauncher>(NORVANE_STATUS_HELPER)};
};

TEST_F(StatusHelperTest, WorkUnderHalfASecondShowsNothing) {
  const std::string caption = Caption();
  display_.SetProgressText("Unlocking Secure Drive. Please wait...", caption, false);
  std::this_thread::sleep_for(300ms);
  EXPECT_FALSE(x_.Shows(caption));
  display_.StopProgress();
  // Had the helper missed the end, it would show well within this time.
  EXPECT_TRUE(x_.WaitFor(caption, true, 2500ms) == false);
}

TEST_F(StatusHelperTest, LongWorkShowsTheWindowAfterTheGraceAndMessageBoxesPauseIt) {
  const std::string caption = Caption();
  auto start = Clock::now();
  display_.SetProgressText("Creating Secure Drive. Please wait...", caption, false);
  ASSERT_TRUE(x_.WaitFor(caption, true));
  EXPECT_GE(Clock::now() - start, 500ms);

  BoxAnswerer boxes(display_);
  EXPECT_EQ(MessageBoxWithProgress(nullptr, "A question", "Norvane Security", BoxButtons::Ok, BoxIcon::Warning,
                                   display_),
            BoxAnswer::Ok);
  EXPECT_EQ(boxes.boxes, 1);
  EXPECT_FALSE(boxes.displayDuringBox);
  EXPECT_TRUE(display_.Running());  // a fresh display with the same texts
  EXPECT_TRUE(x_.WaitFor(caption, true));

  display_.StopProgress();
  EXPECT_TRUE(x_.WaitFor(caption, false));
}

TEST_F(StatusHelperTest, AMessageBoxWithoutAWantedDisplayBringsNoneUp) {
  BoxAnswerer boxes(display_);
  EXPECT_EQ(MessageBoxWithProgress(nullptr, "Text", "Caption", BoxButtons::Ok, BoxIcon::Information, display_),
            BoxAnswer::Ok);
  EXPECT_EQ(boxes.boxes, 1);
  EXPECT_FALSE(display_.Running());
}

TEST_F(StatusHelperTest, TheGuardTakesTheWindowAwayWhenAnExceptionPasses) {
  const std::string caption = Caption();
  try {
    ProgressGuard guard("Moving files into Secure Drive...", caption, false, display_);
    ASSERT_TRUE(x_.WaitFor(caption, true));
    throw std::runtime_error("the operation failed");
  } catch (const std::runtime_error&) {
  }
  EXPECT_FALSE(display_.Running());
  EXPECT_TRUE(x_.WaitFor(caption, false));
}

// The children of this process that have ended but were not reaped.
int Zombies() {
  int count = 0;
  const std::string parent = std::to_string(::getpid());
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    std::ifstream in(entry.path() / "stat");
    std::string line;
    if (!std::getline(in, line)) continue;
    // pid (comm) state ppid ...
    std::istringstream rest(line.substr(line.rfind(')') + 1));
    std::string state, ppid;
    rest >> state >> ppid;
    if (state == "Z" && ppid == parent) ++count;
  }
  return count;
}

TEST_F(StatusHelperTest, AHelperThatEndedIsReapedWithoutAnotherDisplay) {
  const std::string caption = Caption();
  display_.SetProgressText("Unlocking Secure Drive. Please wait...", caption, false);
  ASSERT_TRUE(x_.WaitFor(caption, true));
  display_.StopProgress();
  ASSERT_TRUE(x_.WaitFor(caption, false));
  int zombies = Zombies();
  for (int i = 0; i < 100 && zombies != 0; ++i) {
    std::this_thread::sleep_for(50ms);
    zombies = Zombies();
  }
  EXPECT_EQ(zombies, 0);
}

TEST_F(StatusHelperTest, AHelperThatCannotStartLeavesTheWorkGoingOn) {
  ProgressDisplay display(std::make_unique<HelperStatusLauncher>("/nonexistent/norvane-progress"));
  display.SetProgressText("Text", Caption(), false);
  EXPECT_FALSE(display.Running());
  display.StopProgress();
}

}  // namespace
}  // namespace Norvane
