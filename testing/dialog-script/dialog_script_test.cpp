/*
 * Checks the script against itself, with failures expected as results. Where a failure is wanted,
 * the script is built inside EXPECT_NONFATAL_FAILURE, so that what Enter, the watchdog or the
 * destructor reports is caught there; the macro demands exactly one failure.
 */
#include "testing/dialog-script/dialog_script.h"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include "ui/frame/message_box.h"

namespace Norvane::testing {
namespace {

TEST(DialogScript, AnUnexpectedBoxFailsAndIsNotShown) {
  EXPECT_NONFATAL_FAILURE(
      {
        DialogScript script;
        ShowMessageBox(nullptr, "Surprise", "Ambrel Security", BoxButtons::Ok, BoxIcon::Warning);
      },
      "unexpected message box: Surprise");
}

TEST(DialogScript, ExpectationsLeftOverFail) {
  // The inner braces end the script's life, so the destructor's report falls within the macro.
  EXPECT_NONFATAL_FAILURE(
      {
        DialogScript script;
        script.AnswerBox();
      },
      "was never shown");
}

TEST(DialogScript, AModalLoopThatRunsTooLongFailsAndEnds) {
  wxDialog dialog(nullptr, wxID_ANY, "Stuck");
  int result = 0;
  EXPECT_NONFATAL_FAILURE(
      {
        DialogScript script(std::chrono::milliseconds(300));
        script.Step([](wxDialog&) {});  // never ends the dialog
        result = dialog.ShowModal();
      },
      "modal loop of \"Stuck\" ran too long");
  EXPECT_EQ(result, wxID_CANCEL);
}

TEST(DialogScript, StepsRunInsideTheModalLoopAndBoxesAreAnswered) {
  wxDialog dialog(nullptr, wxID_ANY, "Steps");
  DialogScript script;
  // Starts as Ok so that the No checked below can only come from the box.
  BoxAnswer answer = BoxAnswer::Ok;
  script.Step([&](wxDialog& d) {
    EXPECT_TRUE(d.IsModal());
    answer = ShowMessageBox(&d, "Delete?", "Ambrel Security", BoxButtons::YesNo, BoxIcon::Question);
    d.EndModal(wxID_OK);
  });
  // Queued second because the dialog enters the hook first and its step then raises the box.
  script.AnswerBox(wxID_NO);
  EXPECT_EQ(dialog.ShowModal(), wxID_OK);
  EXPECT_EQ(answer, BoxAnswer::No);
  ASSERT_EQ(script.Boxes().size(), 1u);
  EXPECT_EQ(script.Boxes()[0].icon, wxICON_QUESTION);
}

}  // namespace
}  // namespace Norvane::testing
