// The main window on the display: its menus, view modes, menu states,
// idle sign-out through its clock, the Tools refusal and closing while a
// background operation runs.
#include "explorer/explorer_frame.h"

#include <gtest/gtest.h>
#include <wx/app.h>
#include <wx/listctrl.h>
#include <wx/menu.h>
#include <wx/msgdlg.h>

#include <atomic>
#include <thread>

#include "core/token/codec/text.h"
#include "explorer/explorer_messages.h"
#include "explorer/explorer_panel.h"
#include "explorer/progress_record.h"
#include "testing/dialog-script/dialog_script.h"

namespace Norvane {
namespace {

using testing::DialogScript;

// Gives each test a fresh, shown frame and finds menu items by their visible text. Item returns
// null for an unknown label, so tests can also check that a label is gone.
class ExplorerFrame : public ::testing::Test {
 protected:
  // The wording has to be in place before the first frame is made, because the constructor writes
  // it into the Tools items.
  static void SetUpTestSuite() { ASSERT_TRUE(SetTokenWording("Norvane", "Norvane Token")); }
  void SetUp() override {
    frame_ = new NrvExplorerFrame();
    // OnTokenChange reloads the view only for a panel marked as shown.
    frame_->Panel().shown = true;
    frame_->Show();
  }
  void TearDown() override {
    // Null when a test has already destroyed the frame itself.
    if (frame_ != nullptr) frame_->Destroy();
    // Destroy only schedules a top-level window for deletion; the yield lets the event loop carry
    // it out before the next test.
    wxYield();
  }
  wxMenuItem* Item(const char* menu, const char* label) {
    wxMenuBar* bar = frame_->GetMenuBar();
    // The search ignores mnemonics and shortcuts, so "Delete" finds "&Delete\tDel".
    const int id = bar->FindMenuItem(menu, label);
    return id == wxNOT_FOUND ? nullptr : bar->FindItem(id);
  }
  bool Enabled(const char* menu, const char* label) {
    // Runs the update handlers now, so the answer reflects what the test has just changed and
    // doesn't wait for idle time.
    frame_->UpdateWindowUI(wxUPDATE_UI_RECURSE);
    wxMenuItem* item = Item(menu, label);
    return item != nullptr && item->IsEnabled();
  }
  void Command(const char* menu, const char* label) {
    wxMenuItem* item = Item(menu, label);
    // A failure here leaves only this helper; the calling test goes on.
    ASSERT_NE(item, nullptr) << label;
    wxCommandEvent event(wxEVT_MENU, item->GetId());
    event.SetEventObject(frame_);
    // Sent straight to the frame and handled before the call returns, so results can be checked on
    // the next line.
    frame_->ProcessWindowEvent(event);
  }
  NrvExplorerFrame* frame_ = nullptr;
};

TEST_F(ExplorerFrame, MenusAsTheUserSeesThem) {
  EXPECT_EQ(frame_->GetTitle(), "NorvaneVault Explorer");
  EXPECT_EQ(frame_->GetName(), "frame");
  EXPECT_EQ(frame_->GetStatusBar()->GetName(), "status_line");
  const wxMenuBar* bar = frame_->GetMenuBar();
  ASSERT_EQ(bar->GetMenuCount(), 5u);
  const char* labels[] = {"&File", "&Edit", "&View", "&Tools", "&Help"};
  for (size_t i = 0; i < 5; ++i) EXPECT_EQ(bar->GetMenuLabel(i), labels[i]);
  EXPECT_EQ(Item("File", "Exit")->GetId(), kMenuExit);
  EXPECT_EQ(Item("Help", "About this software")->GetId(), kMenuAbout);
  EXPECT_EQ(Item("File", "Delete")->GetItemLabel(), "&Delete\tDel");
  EXPECT_EQ(Item("Edit", "Find...")->GetItemLabel(), "&Find...\tCtrl+F");
  EXPECT_EQ(Item("View", "Go up one level")->GetItemLabel(), "Go &up one level\tAlt+Up");
  // The token wording goes into the two Tools items.
  EXPECT_NE(Item("Tools", "Personalize Norvane"), nullptr);
  EXPECT_NE(Item("Tools", "Local Norvane Management"), nullptr);
  // The original label finds nothing once the wording has replaced it.
  EXPECT_EQ(Item("Tools", "Personalize USB token"), nullptr);
  EXPECT_NE(Item("File", "Link in e-mail"), nullptr) << "the New submenu";
}

// Details at first; each View item sets its one list style; the Views
// tool's cycle goes from Details back to Large icons.
TEST_F(ExplorerFrame, ViewModesSetOneListStyleAndCheckTheirItem) {
  wxListCtrl* list = frame_->Panel().List();
  EXPECT_TRUE(Item("View", "Details")->IsChecked());
  EXPECT_TRUE(list->HasFlag(wxLC_REPORT));
  struct Case {
    const char* item;
    long style;
    int mode;
  };
  // The frame starts in Details, so going from Large icons to Details changes the style at every
  // step and ends in mode 3 for the cycle check below.
  for (const Case c : {Case{"Large icons", wxLC_ICON, 0}, Case{"Small icons", wxLC_SMALL_ICON, 1},
                       Case{"List", wxLC_LIST, 2}, Case{"Details", wxLC_REPORT, 3}}) {
    Command("View", c.item);
    EXPECT_EQ(frame_->Panel().viewMode, c.mode);
    EXPECT_TRUE(Item("View", c.item)->IsChecked()) << c.item;
    // Comparing all the type bits also proves that the previous style was cleared.
    EXPECT_EQ(list->GetWindowStyleFlag() & wxLC_MASK_TYPE, c.style) << c.item;
  }
  // Passes 3 + 1 = 4, which is out of range and becomes 0.
  frame_->SetViewMode(frame_->Panel().viewMode + 1);
  EXPECT_EQ(frame_->Panel().viewMode, 0);
  EXPECT_TRUE(Item("View", "Large icons")->IsChecked());
}

TEST_F(ExplorerFrame, MenuStatesFollowTheListAndTheBusyCount) {
  NrvExplorerPanel& panel = frame_->Panel();
  wxListCtrl* list = panel.List();
  list->InsertColumn(0, "Name");
  list->InsertItem(0, "Reports");
  list->InsertItem(1, "plan.odt");
  EXPECT_FALSE(Enabled("File", "Open"));
  EXPECT_FALSE(Enabled("File", "Folder"));
  // Selects the second row, which is enough for Open but not for Export selected while listMode is
  // still 0.
  list->SetItemState(1, wxLIST_STATE_SELECTED, wxLIST_STATE_SELECTED);
  EXPECT_TRUE(Enabled("File", "Open"));
  EXPECT_FALSE(Enabled("File", "Export selected")) << "management view";
  panel.listMode = 1;
  EXPECT_TRUE(Enabled("File", "Export selected"));
  EXPECT_TRUE(Enabled("Edit", "Copy"));
  EXPECT_FALSE(Enabled("Tools", "Remote Management Session"));
  EXPECT_EQ(frame_->GetStatusBar()->GetStatusText(0), "1 item selected");
  (void)UpdateBusyCount(1, false);
  // The row is still selected, so only the raised busy count can turn Open off.
  EXPECT_FALSE(Enabled("File", "Open"));
  EXPECT_FALSE(Enabled("File", "Folder"));
  (void)UpdateBusyCount(0, false);
  // With nothing selected, the status bar goes back to counting the rows.
  list->SetItemState(1, 0, wxLIST_STATE_SELECTED);
  frame_->UpdateWindowUI(wxUPDATE_UI_RECURSE);
  EXPECT_EQ(frame_->GetStatusBar()->GetStatusText(0), "2 items");
}

// Through the frame's clock: 600 s without a server message and the
// timer's next tick signs out; a clock set back is checked at once.
TEST_F(ExplorerFrame, TheTimerSignsOutAfter600IdleSecondsByItsClock) {
  // Starts at a fixed 1,800,000,000 s, so the result doesn't depend on the real time.
  std::atomic<int64_t> now{1'800'000'000 * IdleWatch::kUnitsPerSecond};
  frame_->SetClockForTesting([&] { return now.load(); });
  const int64_t start = frame_->LastActivity();
  // One second beyond the 600 s limit; no server message was sent in between.
  now += 601 * IdleWatch::kUnitsPerSecond;
  frame_->Notify();
  // LastActivity counts seconds while the clock counts 100 ns units, hence 601 without the factor.
  EXPECT_EQ(frame_->LastActivity(), start + 601) << "signed out now; the next idle span starts here";
  now -= 7200 * IdleWatch::kUnitsPerSecond;
  frame_->Notify();
  // The clock now stands 6599 s before the start (601 - 7200), and the watch has followed it back
  // instead of waiting for time to catch up.
  EXPECT_EQ(frame_->LastActivity(), start + 601 - 7200);
}

TEST_F(ExplorerFrame, ToolsAreRefusedWhileABackgroundOperationRuns) {
  // Lives to the end of the test, so both commands meet a registered operation.
  fsProgress running(u"Copying", u"", u"");
  ASSERT_EQ(running.registered, 1);
  DialogScript script;
  // One answer for each of the two refusals expected below.
  script.AnswerBox().AnswerBox();
  Command("Tools", "Personalize Norvane");
  Command("Tools", "Local Norvane Management");
  ASSERT_EQ(script.Boxes().size(), 2u);
  for (const auto& box : script.Boxes()) {
    EXPECT_EQ(box.caption, kExplorerCaption);
    EXPECT_EQ(box.text,
              "This feature is not available because another operation is already in progress. Please let the "
              "other operation finish and try again.");
    EXPECT_EQ(box.icon, wxICON_WARNING);
  }
  // The handlers raise the busy count before the check, so a refusal has to lower it again;
  // otherwise the menus would stay disabled.
  EXPECT_EQ(UpdateBusyCount(2, false), 0);
  EXPECT_TRUE(frame_->IsEnabled());
}

// Closing tells the running operation to stop and waits until it has.
TEST_F(ExplorerFrame, ClosingWaitsForTheRunningOperation) {
  // Atomic because the worker writes them while the test's thread reads them.
  std::atomic<bool> started{false}, stopped{false};
  std::thread worker([&] {
    fsProgress transfer(u"Copying", u"", u"");
    started = true;
    while (transfer.cancelCheck(transfer.context) != 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // Keeps the operation going for a moment after it has seen the stop request, so a window that
    // doesn't wait is caught.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // Set before Finish, since the window may go as soon as the operation is finished.
    stopped = true;
    transfer.Finish();
  });
  while (!started) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // Reached only after started is set, so the operation is registered before the window closes.
  frame_->Destroy();
  // Keeps TearDown from destroying the frame a second time.
  frame_ = nullptr;
  EXPECT_TRUE(stopped) << "the window went before the operation had stopped";
  worker.join();
  // Destroy leaves the shared flag at 1; an operation started later would be told to stop.
  BackgroundOperations().stopAll = 0;
}

}  // namespace
}  // namespace Norvane
