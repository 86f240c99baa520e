/*
 * Tests how progress records take turns in the shared background state, what their callbacks store
 * and return, and when the file to open is started. Records are driven through their own callback
 * members and context. The fixture swaps in a program starter that only notes the argument lists,
 * so nothing is launched, and after each test it checks that no record is still current.
 */
#include "explorer/progress_record.h"

#include <gtest/gtest.h>

#include <fstream>

#include "core/token/codec/text.h"
#include "platform/program_start.h"
#include "testing/dialog-script/dialog_script.h"
#include "testing/support/private_desktop.h"
#include "testing/support/test_support.h"

namespace Norvane {
namespace {

class ProgressRecord : public ::testing::Test {
 protected:
  void SetUp() override {
    // The lambda holds this fixture, so TearDown has to put an empty starter in its place before
    // the fixture is gone.
    SetProgramStarterForTesting([this](const std::vector<std::string>& argv) {
      starts.push_back(argv);
      return 0;
    });
  }
  void TearDown() override {
    SetProgramStarterForTesting({});
    // The state outlives a test: a record left current here would get the first record of the next
    // test refused.
    EXPECT_EQ(BackgroundOperations().currentOperation, nullptr) << "a record stayed current";
  }
  std::vector<std::vector<std::string>> starts;
};

// Only one operation is current; a second one, or any while the progress
// window is still open, stops at its first check; a refused record leaves
// the current one alone.
TEST_F(ProgressRecord, OneOperationAtATime) {
  BackgroundOperationState& state = BackgroundOperations();
  {
    fsProgress first(u"Copying", u"Starting...", u"");
    EXPECT_EQ(first.registered, 1);
    EXPECT_EQ(state.currentOperation, &first);
    {
      fsProgress second(u"Searching", u"", u"");
      EXPECT_EQ(second.registered, 0);
      EXPECT_EQ(second.cancelCheck(second.context), 0) << "the second stops at its first check";
      EXPECT_EQ(second.progressCallback(second.context, 1, 2), 0);
      // The refused record is finished and then destroyed at the brace; neither step may touch the
      // registration of the first.
      second.Finish();
    }
    EXPECT_EQ(state.currentOperation, &first) << "the refused record never clears the current one";
    EXPECT_EQ(first.cancelCheck(first.context), 1);
    first.Finish();
    EXPECT_EQ(state.currentOperation, nullptr);
    EXPECT_EQ(first.registered, 0);
  }
  wxWindow* progressWindow = reinterpret_cast<wxWindow*>(&state);  // only compared, never used
  state.progressWindow = progressWindow;
  {
    fsProgress whileOpen(u"Copying", u"", u"");
    EXPECT_EQ(whileOpen.keepGoing, 0);
    EXPECT_EQ(state.currentOperation, nullptr);
  }
  // Put back by hand, since TearDown checks only the current operation and a window left here
  // would refuse the records of later tests.
  state.progressWindow = nullptr;
}

TEST_F(ProgressRecord, CallbacksWriteStatusAndBillionths) {
  fsProgress record(u"Copying", u"Starting...", u"");
  struct Case {
    double done, total;
    int32_t progress;
  };
  // Progress counts in billionths: 1 of 3 gives 333333333. A total of 0 must not be divided by: 5
  // of 0 counts as whole, 0 of 0 as nothing.
  for (const Case c : {Case{0, 100, 0}, Case{100, 100, kProgressWhole}, Case{1, 3, 333333333},
                       Case{5, 0, kProgressWhole}, Case{0, 0, 0}}) {
    EXPECT_EQ(record.progressCallback(record.context, c.done, c.total), 1);
    EXPECT_EQ(record.progress, c.progress) << c.done << " of " << c.total;
  }
  record.message(record.context, "Copying \xE2\x80\x9Cplan.odt\xE2\x80\x9D");
  EXPECT_EQ(record.statusText, u"Copying \u201Cplan.odt\u201D");
  record.keepGoing = 0;
  EXPECT_EQ(record.cancelCheck(record.context), 0);
  // Told to stop, the callback returns 0 but still stores the progress: 1 of 2 is the 500000000
  // expected at the end, which the calls without a context leave alone.
  EXPECT_EQ(record.progressCallback(record.context, 1, 2), 0);
  // Without a context: go on, nothing changed.
  EXPECT_EQ(ProgressCancelCheck(nullptr), 1);
  EXPECT_EQ(ProgressUpdate(nullptr, 1, 2), 1);
  ProgressMessage(nullptr, "ignored");
  EXPECT_EQ(record.progress, 500000000);
}

// Finished by its owner and again by its destructor, the file opens once.
TEST_F(ProgressRecord, TheFileToOpenOpensOnce) {
  test::PrivateDesktop desktop("explorer-progress");
  desktop.Entry("viewer.desktop", "text/plain;");
  desktop.Default("text/plain", "viewer.desktop");
  test::TempDir dir("explorer-progress");
  const std::string file = dir.path() + "/report.txt";
  std::ofstream(file) << "done\n";
  testing::DialogScript script;
  {
    fsProgress record(u"Downloading", u"", Utf8ToWide(file));
    // Finish empties the file name, so the destructor at the brace finds nothing more to open.
    record.Finish();
    EXPECT_TRUE(record.fileToOpen.empty());
  }
  ASSERT_EQ(starts.size(), 1u);
  EXPECT_EQ(starts[0], (std::vector<std::string>{"xdg-open", file}));
}

}  // namespace
}  // namespace Norvane
