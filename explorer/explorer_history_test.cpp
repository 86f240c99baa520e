// The panel's buttons, sorting and background search against the server
// simulator: Back, Forward and Up through folders and search hits, a column
// clicked twice, hits named by their path and stamped by list, a second
// operation refused, the progress dialog held back for half a second, and
// closing while a hit waits.
#include <gtest/gtest.h>
#include <wx/button.h>
#include <wx/listctrl.h>
#include <wx/textctrl.h>
#include <wx/toolbar.h>

#include <chrono>
#include <thread>

#include "explorer/context_menu.h"
#include "explorer/explorer_commands.h"
#include "explorer/explorer_navigation_test_support.h"
#include "explorer/file_search.h"
#include "explorer/progress_pump.h"
#include "explorer/transfer.h"
#include "testing/dialog-script/dialog_script.h"

namespace Norvane {
namespace {

using testing::DialogScript;

constexpr int64_t kMs = 10000;  // 100 ns units

class ExplorerButtons : public test::SignedInVault {
 protected:
  void SetUp() override {
    BackgroundOperations().stopAll = 0;
    SearchHitTaken() = true;
    SignedInVault::SetUp();
    for (const char* folder : {"/Docs", "/Docs/Old", "/Docs/Old/Deep"}) Make(folder, true);
    for (const char* file : {"/Docs/plan.odt", "/Docs/README", "/Docs/Old/Deep/notes.TXT", "/Docs/b.txt.bak"})
      Make(file, false);
  }
  NrvExplorerPanel& Panel() { return frame_->Panel(); }
  // Runs a panel command as its toolbar tool or menu item does.
  void Command(int id) {
    wxCommandEvent event(wxEVT_MENU, id);
    Panel().ProcessWindowEvent(event);
  }
  // The first column in the list's order.
  std::vector<std::string> Names() {
    std::vector<std::string> names;
    for (long i = 0; i < Panel().List()->GetItemCount(); ++i) names.push_back(Panel().List()->GetItemText(i).utf8_string());
    return names;
  }
};

TEST_F(ExplorerButtons, BackForwardAndUpWalkTheFolders) {
  ASSERT_TRUE(Panel().NavigateTo(Url("/Docs/"), kAnyVaultKind));
  ASSERT_TRUE(Panel().NavigateTo(Url("/Docs/Old/"), kAnyVaultKind));
  Command(kCmdBack);
  EXPECT_EQ(Panel().Location(), Url("/Docs/"));
  Command(kCmdForward);
  EXPECT_EQ(Panel().Location(), Url("/Docs/Old/"));
  Command(kCmdForward);  // nothing after the last entry
  EXPECT_EQ(Panel().Location(), Url("/Docs/Old/"));
  Command(kCmdUp);
  EXPECT_EQ(Panel().Location(), Url("/Docs/"));
  Command(kCmdRefresh);
  EXPECT_EQ(Panel().History().size(), 3u) << "a refresh adds no entry";
  // The toolbar's Back tool is the same command.
  wxCommandEvent tool(wxEVT_TOOL, kFirstTool);
  Panel().Tools()->ProcessWindowEvent(tool);
  EXPECT_EQ(Panel().Location(), Url("/Docs/Old/"));
  // Views cycles the list's style and the View menu with it.
  const int before = Panel().viewMode;
  Command(kCmdViews);
  EXPECT_EQ(Panel().viewMode, (before + 1) % 4);
}

TEST_F(ExplorerButtons, ClickingSizeTwiceSortsDescendingWithFilesFirst) {
  ASSERT_TRUE(Panel().NavigateTo(Url("/Docs/"), kAnyVaultKind));
  EXPECT_EQ(Names(), (std::vector<std::string>{"Old", "b.txt.bak", "plan.odt", "README"}));
  Panel().SortByColumn(1);
  Panel().SortByColumn(1);
  EXPECT_EQ(Names(), (std::vector<std::string>{"README", "plan.odt", "b.txt.bak", "Old"}));
  Panel().SortByColumn(0);
  Panel().SortByColumn(0);
  SetSortDirection(1);
}

// The context menu follows the list's selection.
TEST_F(ExplorerButtons, TheContextMenuFollowsTheSelection) {
  ASSERT_TRUE(Panel().NavigateTo(Url("/Docs/"), kAnyVaultKind));
  auto labels = [this] {
    std::vector<std::string> out;
    for (const ContextMenuEntry& e : Panel().ContextMenuForSelection())
      if (e.id > 0) out.push_back(e.label);
    return out;
  };
  std::vector<std::string> none = labels();
  EXPECT_EQ(none.back(), "Find...");
  EXPECT_EQ(std::count(none.begin(), none.end(), "Open"), 0);
  Panel().List()->SetItemState(Panel().List()->FindItem(-1, "README"), wxLIST_STATE_SELECTED, wxLIST_STATE_SELECTED);
  std::vector<std::string> one = labels();
  EXPECT_EQ(one.front(), "Open");
  EXPECT_EQ(std::count(one.begin(), one.end(), "Export"), 1);
  EXPECT_EQ(std::count(one.begin(), one.end(), "Find..."), 0);
}

TEST_F(ExplorerButtons, SearchHitsCarryTheirPathAndUpReturnsToTheFolder) {
  ASSERT_TRUE(Panel().NavigateTo(Url("/Docs/?search=*.txt"), kAnyVaultKind));
  EXPECT_EQ(Panel().listMode, 2);
  ASSERT_TRUE(WaitForOperations());
  std::vector<std::string> names;
  for (const FileEntry& row : Panel().Rows()) names.push_back(row.name);
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"Old/Deep/notes.TXT", "b.txt.bak"}));
  EXPECT_EQ(Panel().List()->GetItemText(Panel().List()->FindItem(-1, "notes.TXT"), 2), "Old/Deep");
  // A hit of a list the user has left is dropped.
  wxCommandEvent stale(wxEVT_MENU, kCmdSearchResult);
  stale.SetInt(Panel().ListGeneration() - 1);
  stale.SetClientObject(new SearchHit(VaultFileInfo{0, 1, 0, 0, "late.txt", 1}));
  Panel().ProcessWindowEvent(stale);
  EXPECT_EQ(Panel().List()->GetItemCount(), 2);
  Command(kCmdUp);
  EXPECT_EQ(Panel().Location(), Url("/Docs/"));
  EXPECT_EQ(Panel().listMode, 1);
}

TEST_F(ExplorerButtons, ASecondOperationIsRefused) {
  fsProgress running(u"Copy", u"", u"");
  ASSERT_EQ(running.registered, 1);
  DialogScript script;
  script.AnswerBox();
  ASSERT_TRUE(Panel().NavigateTo(Url("/Docs/?search=x"), kAnyVaultKind));
  ASSERT_EQ(script.Boxes().size(), 1u);
  EXPECT_EQ(script.Boxes()[0].caption, "Not Enough Resource");
  EXPECT_EQ(script.Boxes()[0].text,
            "The file search could not start because there were too many other operations already running. Please "
            "wait for the other operations to finish and try again.");
}

// One background operation at a time: a transfer while a search runs is
// refused; a transfer whose engine fails is reported and refreshes nothing.
TEST_F(ExplorerButtons, ATransferWhileASearchRunsIsRefused) {
  std::atomic<bool> busy{false};
  SearchHitTaken() = false;  // the search waits with its first hit
  ASSERT_TRUE(Panel().NavigateTo(Url("/Docs/?search=e"), kAnyVaultKind));
  DialogScript script;
  script.AnswerBox();
  auto* refused = new CTransfer(u"Copy", u"", "", &Panel(), Panel().Gui(), busy);
  EXPECT_FALSE(refused->Start(TransferRequest{{Url("/Docs/README")}, "/tmp", false, true, false}, "copy files"));
  delete refused;
  ASSERT_EQ(script.Boxes().size(), 1u);
  EXPECT_EQ(script.Boxes()[0].caption, "Not Enough Resource");
  EXPECT_EQ(script.Boxes()[0].text,
            "The file transfer could not start because there were too many other transfers already running. Please "
            "wait for the other file transfers to finish and try again.");
  EXPECT_FALSE(busy.load());
  SearchHitTaken() = true;
  ASSERT_TRUE(WaitForOperations());

  // Through the engine: it sees the request and a cancelled one ends quietly.
  TransferRequest seen;
  SetTransferEngine([&seen](NrvFileSystem&, const TransferRequest& request, fsProgress&) {
    seen = request;
    return kCancelledReportNothing;
  });
  auto* transfer = new CTransfer(u"Copy", u"", "", &Panel(), Panel().Gui(), busy);
  ASSERT_TRUE(transfer->Start(TransferRequest{{Url("/Docs/README")}, "/tmp", true, true, false}, "copy files"));
  ASSERT_TRUE(WaitForOperations());
  SetTransferEngine(nullptr);
  EXPECT_EQ(seen.sources, std::vector<std::string>{Url("/Docs/README")});
  EXPECT_TRUE(seen.replace);
  EXPECT_FALSE(busy.load());
}

TEST_F(ExplorerButtons, TheProgressDialogWaitsHalfASecondAndCancelStops) {
  const int64_t t0 = 1'000'000 * kMs;
  EXPECT_EQ(ProgressPump(t0), 0);
  {
    fsProgress quick(u"Quick", u"", u"");
    EXPECT_EQ(ProgressPump(t0 + 100 * kMs), 1);
    EXPECT_EQ(ProgressPump(t0 + 120 * kMs), -1) << "within 50 ms";
    EXPECT_EQ(ProgressPump(t0 + 550 * kMs), 1);
    EXPECT_FALSE(ProgressDialogShown()) << "an operation under 500 ms shows nothing";
  }
  EXPECT_EQ(ProgressPump(t0 + 700 * kMs), 0);
  fsProgress slow(u"Slow copy", u"", u"");
  EXPECT_EQ(ProgressPump(t0 + 800 * kMs), 1);
  EXPECT_EQ(ProgressPump(t0 + 1400 * kMs), 1);
  ASSERT_TRUE(ProgressDialogShown());
  // Cancel in the dialog: the next feed tells the worker to stop.
  wxWindow* cancel = wxWindow::FindWindowById(wxID_CANCEL);
  ASSERT_NE(cancel, nullptr);
  wxCommandEvent click(wxEVT_BUTTON, wxID_CANCEL);
  click.SetEventObject(cancel);
  cancel->ProcessWindowEvent(click);
  EXPECT_EQ(ProgressPump(t0 + 1500 * kMs), 1);
  EXPECT_EQ(slow.keepGoing.load(), 0);
  slow.Finish();
  EXPECT_EQ(ProgressPump(t0 + 1600 * kMs), 1);
  for (int i = 0; i < 3 && ProgressPump(t0 + (1700 + 100 * i) * kMs) != 0; ++i) wxYield();
  EXPECT_EQ(ProgressPump(t0 + 2100 * kMs), 0);
}

// The token pulled from its reader: the list empties, the window goes back
// to the server's root and forgets where it has been.
TEST_F(ExplorerButtons, PullingTheTokenReturnsToTheServerRootWithoutHistory) {
  ASSERT_TRUE(Panel().NavigateTo(Url("/Docs/"), kAnyVaultKind));
  ASSERT_TRUE(Panel().NavigateTo(Url("/Docs/Old/"), kAnyVaultKind));
  TokenInfo& kept = Panel().KeptTokenInfo();
  kept.connected = true;
  kept.tokenId = TokenId{0x12, 0x34, 0x56, 0x78, 0x9A};
  DialogScript script;  // no box expected: the server root lists quietly
  frame_->OnTokenChange();
  EXPECT_FALSE(kept.connected);
  EXPECT_TRUE(Panel().History().empty());
  EXPECT_EQ(Panel().Location(), "nrv://127.0.0.1:" + std::to_string(sim_.port()) + "/");
  EXPECT_EQ(Panel().listMode, 0);
  EXPECT_EQ(Panel().List()->GetItemCount(), static_cast<int>(Panel().Items().size()));
}

TEST_F(ExplorerButtons, ClosingWhileAHitWaitsDoesNotHang) {
  // A taken flag left clear: the search's first hit waits for the window.
  SearchHitTaken() = false;
  ASSERT_TRUE(Panel().NavigateTo(Url("/Docs/?search=e"), kAnyVaultKind));
  frame_->Destroy();
  frame_ = nullptr;
  EXPECT_EQ(ProgressPumpStep(), 0);
  frame_ = new NrvExplorerFrame();
}

}  // namespace
}  // namespace Norvane
