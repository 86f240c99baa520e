// The explorer's messages on the display: the one box function from the
// window thread and from workers, the sink, failure reports, the busy
// count and opening files through the desktop.
#include "explorer/explorer_messages.h"

#include <gtest/gtest.h>
#include <wx/app.h>
#include <wx/msgdlg.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "explorer/explorer_frame.h"
#include "explorer/explorer_panel.h"
#include "platform/program_start.h"
#include "testing/dialog-script/dialog_script.h"
#include "testing/support/private_desktop.h"
#include "testing/support/test_support.h"
#include "ui/messages/show_message.h"

namespace Norvane {
namespace {

using testing::DialogScript;

constexpr char kLinkText[] = "Please visit <a href=\"https://support.example.test\">the support site</a>.";

// A link text in a warning-only or information-only box goes to the link
// dialog and answers OK; with buttons it is a plain box showing the tags.
TEST(ExplorerMessageBox, LinkTextsShowTheLinkDialogOnlyWithoutButtons) {
  for (long style : {long{wxICON_WARNING}, long{wxICON_INFORMATION}}) {
    DialogScript script;
    bool linkDialog = false;
    script.Step([&](wxDialog& d) {
      linkDialog = dynamic_cast<CCustomMessageDlg*>(&d) != nullptr;
      d.EndModal(wxID_OK);
    });
    EXPECT_EQ(ExplorerMessageBox(kLinkText, "Caption", style, nullptr), wxOK);
    EXPECT_TRUE(linkDialog);
  }
  DialogScript script;
  script.AnswerBox(wxID_YES);
  EXPECT_EQ(ExplorerMessageBox(kLinkText, "Caption", wxYES_NO | wxICON_WARNING, nullptr), wxYES);
  ASSERT_EQ(script.Boxes().size(), 1u);
  EXPECT_EQ(script.Boxes()[0].text, kLinkText);
  EXPECT_EQ(script.Boxes()[0].caption, "Caption");
  EXPECT_EQ(script.Boxes()[0].icon, wxICON_WARNING);
}

TEST(ExplorerMessageBox, AnswersInTheToolkitsNumbers) {
  struct Case {
    long style;
    int scripted;
    int answer;
    long icon;
  };
  for (const Case c : {Case{wxOK | wxICON_ERROR, wxID_OK, wxOK, wxICON_ERROR},
                       Case{wxYES_NO | wxICON_QUESTION, wxID_NO, wxNO, wxICON_QUESTION},
                       Case{wxYES_NO | wxCANCEL | wxICON_WARNING, wxID_CANCEL, wxCANCEL, wxICON_WARNING},
                       Case{wxOK | wxCANCEL | wxICON_INFORMATION, wxID_OK, wxOK, wxICON_INFORMATION}}) {
    DialogScript script;
    script.AnswerBox(c.scripted);
    EXPECT_EQ(ExplorerMessageBox("Text", "Caption", c.style, nullptr), c.answer);
    ASSERT_EQ(script.Boxes().size(), 1u);
    EXPECT_EQ(script.Boxes()[0].icon, c.icon);
  }
}

// The main window as start-up makes it, the application's top window.
class ExplorerWindow : public ::testing::Test {
 protected:
  void SetUp() override {
    frame_ = new NrvExplorerFrame();
    frame_->Panel().shown = true;
    frame_->Show();
    wxTheApp->SetTopWindow(frame_);
  }
  void TearDown() override {
    wxTheApp->SetTopWindow(nullptr);
    frame_->Destroy();
    wxYield();
  }
  // Serves the window thread for a while, so that anything posted arrives.
  static void Settle() {
    for (int i = 0; i < 20; ++i) {
      wxYield();
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  NrvExplorerFrame* frame_ = nullptr;
};

// The sink posts a worker's message to every child of the top window; the
// panel shows it once, on the window thread, over itself.
TEST_F(ExplorerWindow, AWorkersMessageIsShownOnceOnTheWindowThread) {
  DialogScript script;
  script.AnswerBox();
  std::thread worker([] {
    EXPECT_EQ(ExplorerMessageBox("ignored without a parent", "C", wxICON_WARNING, nullptr), 0);
    ExplorerMessageSink(0, "The vault is read-only.", 5);
  });
  worker.join();
  EXPECT_TRUE(DialogScript::PumpUntil([&] { return !script.Boxes().empty(); }));
  Settle();
  ASSERT_EQ(script.Boxes().size(), 1u);
  EXPECT_EQ(script.Boxes()[0].text, "The vault is read-only.");
  EXPECT_EQ(script.Boxes()[0].caption, kExplorerCaption);
  EXPECT_EQ(script.Boxes()[0].icon, wxICON_WARNING);
}

TEST_F(ExplorerWindow, AWorkersBoxGoesToItsParentAndEachSequenceNumberShowsOnce) {
  DialogScript script;
  script.AnswerBox().AnswerBox();
  NrvExplorerPanel* panel = &frame_->Panel();
  std::thread worker([panel] {
    EXPECT_EQ(ExplorerMessageBox("From a worker.", "Worker", wxOK | wxICON_INFORMATION, panel), 0);
  });
  worker.join();
  EXPECT_TRUE(DialogScript::PumpUntil([&] { return script.Boxes().size() == 1; }));
  for (int i = 0; i < 2; ++i) wxQueueEvent(panel, MakeMessageCommand("Sent to two | windows.", "Sink", wxICON_WARNING, 77).Clone());
  Settle();
  ASSERT_EQ(script.Boxes().size(), 2u);
  EXPECT_EQ(script.Boxes()[0].caption, "Worker");
  EXPECT_EQ(script.Boxes()[1].text, "Sent to two | windows.");
  EXPECT_EQ(script.Boxes()[1].caption, "Sink");
}

// While the window stays hidden for a link, the first posted message read
// ends the run: its window goes, and with it the event loop.
TEST(ExplorerHiddenWindow, APostedMessageEndsTheRunOnceRead) {
  auto* frame = new NrvExplorerFrame();
  DialogScript script;
  script.AnswerBox();
  wxQueueEvent(&frame->Panel(), MakeMessageCommand("Synchronised.", kExplorerCaption, wxICON_INFORMATION, 0).Clone());
  EXPECT_TRUE(DialogScript::PumpUntil([&] { return !script.Boxes().empty(); }));
  EXPECT_TRUE(wxTopLevelWindows.Find(frame) == nullptr || wxTheApp->IsScheduledForDestruction(frame))
      << "the window stays";
  wxYield();
}

TEST(ReportOperationFailure, CancelShowsNothingOthersNameTheReason) {
  DialogScript script;
  EXPECT_EQ(ReportOperationFailure("open the vault", 0, nullptr), 0);
  EXPECT_EQ(static_cast<uint32_t>(ReportOperationFailure("open the vault", static_cast<int32_t>(0x8010006E), nullptr)),
            0x8010006Eu);
  EXPECT_TRUE(script.Boxes().empty());
  script.AnswerBox().AnswerBox();
  EXPECT_EQ(ReportOperationFailure("open the vault", 5, nullptr), 5);
  EXPECT_EQ(ReportOperationFailure("rename 'a'", 1460, nullptr), 1460);
  ASSERT_EQ(script.Boxes().size(), 2u);
  EXPECT_EQ(script.Boxes()[0].text, "Failed to open the vault. Access is denied.\n");
  EXPECT_EQ(script.Boxes()[0].caption, "Operation Failed");
  EXPECT_EQ(script.Boxes()[0].icon, wxICON_ERROR);
  EXPECT_EQ(script.Boxes()[1].text,
            "Failed to rename 'a'. The server connection timed out. Please check your connectivity and try again "
            "later.");
}

// Nested interactions keep the windows disabled until the outermost ends;
// leaving at 0 changes nothing.
TEST_F(ExplorerWindow, TheBusyCountNestsAndNeverGoesBelowZero) {
  const int32_t base = UpdateBusyCount(2, false);
  EXPECT_EQ(base, 0);
  EXPECT_EQ(UpdateBusyCount(0, true), 0);
  EXPECT_TRUE(frame_->IsEnabled());
  EXPECT_EQ(UpdateBusyCount(1, true), 1);
  EXPECT_EQ(UpdateBusyCount(1, true), 2);
  EXPECT_EQ(UpdateBusyCount(0, true), 1);
  EXPECT_FALSE(frame_->IsEnabled()) << "the outer interaction still runs";
  EXPECT_EQ(UpdateBusyCount(0, true), 0);
  EXPECT_TRUE(frame_->IsEnabled());
  EXPECT_EQ(UpdateBusyCount(0, true), 0);
  EXPECT_EQ(UpdateBusyCount(-1, true), 0);
}

// Files go to xdg-open by their absolute path when the desktop has a
// handler for their type; otherwise the failure is reported.
class OpenWithShellTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SetProgramStarterForTesting([this](const std::vector<std::string>& argv) {
      starts.push_back(argv);
      return 0;
    });
  }
  void TearDown() override { SetProgramStarterForTesting({}); }
  std::vector<std::vector<std::string>> starts;
  test::PrivateDesktop desktop_{"explorer-open"};
  test::TempDir dir_{"explorer-open"};
};

TEST_F(OpenWithShellTest, OpensWithTheHandlerOrReportsWhyNot) {
  const std::string note = dir_.path() + "/-note.txt";
  std::ofstream(note) << "plain text\n";
  DialogScript script;
  script.AnswerBox().AnswerBox();
  // No handler for plain text on this desktop.
  EXPECT_EQ(OpenWithShell(note, nullptr), 1155);
  desktop_.Entry("editor.desktop", "text/plain;");
  desktop_.Default("text/plain", "editor.desktop");
  EXPECT_GT(OpenWithShell(note, nullptr), 32);
  EXPECT_EQ(OpenWithShell(dir_.path() + "/missing.txt", nullptr), 2);
  ASSERT_EQ(starts.size(), 1u);
  EXPECT_EQ(starts[0], (std::vector<std::string>{"xdg-open", note}));
  ASSERT_EQ(script.Boxes().size(), 2u);
  EXPECT_EQ(script.Boxes()[0].text, "Failed to open file '" + note +
                                        "'. No application is associated with the specified file for this "
                                        "operation.\n");
  EXPECT_EQ(script.Boxes()[1].text,
            "Failed to open file '" + dir_.path() + "/missing.txt'. The system cannot find the file specified.\n");
}

}  // namespace
}  // namespace Norvane
