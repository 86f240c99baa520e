// Pictures of the explorer's main window: as it opens, and a vault folder
// with long names and a deep path in each view mode.
#include <gtest/gtest.h>
#include <wx/app.h>
#include <wx/textctrl.h>

#include <chrono>
#include <thread>

#include "explorer/about_dialog.h"
#include "explorer/explorer_navigation_test_support.h"
#include "explorer/operation_dialogs.h"
#include "explorer/progress_record.h"
#include "testing/dialog-script/dialog_script.h"
#include "testing/dialog-script/shots.h"

namespace Norvane {
namespace {

// Alternates 30 event-loop passes with 10 ms sleeps, at least 300 ms in all, so that events
// arriving between two passes are handled too before a picture is taken.
void Settle() {
  for (int i = 0; i < 30; ++i) {
    wxYield();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// Shoot fills the test vault, opens its deepest folder and takes one picture; the other tests call
// TakeShot themselves or go through ShootDialog.
class ExplorerShots : public test::SignedInVault {
 protected:
  // One picture per test: build.sh runs each test in a process of its own.
  void Shoot(int viewMode, const char* step) {
    const std::string deep = "/Quarterly Reports 2026/Finance and Controlling/Budget Planning";
    std::string path;
    // Makes each ancestor before its child: the loop stops at every slash after the leading one
    // and at the end, giving "/Quarterly Reports 2026", then that plus "/Finance and Controlling",
    // then the full path. It starts at 1, as 0 would yield an empty path, and tests for the end
    // first so that deep[at] is read only inside the text. Afterwards path holds the whole of
    // deep.
    for (size_t at = 1; at <= deep.size(); ++at) {
      if (at == deep.size() || deep[at] == '/') {
        path = deep.substr(0, at);
        Make(path, true);
      }
    }
    Make(path + "/Archive", true);
    // Long, non-ASCII and short names, and one without an extension, so that one picture shows how
    // each is cut, drawn and typed.
    for (const char* file : {"/Jahresübersicht 2026 (Entwurf) – Abteilungen Nord, Süd und West.xlsx", "/notes.txt",
                             "/Präsentation Vorstand.odp", "/scan-0001.pdf", "/README"})
      Make(path + file, false);
    NrvExplorerPanel& panel = frame_->Panel();
    ASSERT_TRUE(panel.NavigateTo(Url(path), kAnyVaultKind));
    frame_->SetViewMode(viewMode);
    // Updates the menu and toolbar states at once, so that the picture shows them for the new view
    // mode.
    frame_->UpdateWindowUI(wxUPDATE_UI_RECURSE);
    Settle();
    // A failed picture counts only when NORVANE_SHOTS_DIR is set; without it the test still drives
    // the window and passes.
    EXPECT_TRUE(testing::TakeShot(frame_, "explorer", step) || std::getenv("NORVANE_SHOTS_DIR") == nullptr);
  }
};

// The search view: hits named by their path below the searched folder.
TEST_F(ExplorerShots, SearchHits) {
  // Parents come before their children, as each call makes one folder.
  for (const char* folder : {"/Projects", "/Projects/Customer Portal Relaunch", "/Projects/Customer Portal Relaunch/Specs"})
    Make(folder, true);
  for (const char* file : {"/Projects/Customer Portal Relaunch/Specs/Requirements for the login and sign-up pages.txt",
                           "/Projects/readme.txt", "/Projects/budget.txt"})
    Make(file, false);
  ASSERT_TRUE(frame_->Panel().NavigateTo(Url("/Projects/?search=*.txt"), kAnyVaultKind));
  // The search goes on while events are handled, so each round settles and then asks again. The
  // loop ends when ProgressPumpStep returns 0, or after 300 rounds, which is at least 90 seconds.
  for (int i = 0; i < 300 && ProgressPumpStep() != 0; ++i) Settle();
  Settle();
  EXPECT_TRUE(testing::TakeShot(frame_, "explorer", "search-hits") || std::getenv("NORVANE_SHOTS_DIR") == nullptr);
}

// The operations' dialogs, each shown as it is when it asks.
void ShootDialog(wxDialog& dialog, const char* name) {
  dialog.Layout();
  // Show, unlike ShowModal, returns at once, so the picture can be taken from here without a
  // script answering the dialog.
  dialog.Show();
  Settle();
  EXPECT_TRUE(testing::TakeShot(&dialog, name, "shown") || std::getenv("NORVANE_SHOTS_DIR") == nullptr);
  dialog.Hide();
}

TEST_F(ExplorerShots, FindDialog) {
  FindFilesDlg find(frame_, kFindFilesTitle);
  // ChangeValue sets the text without sending a text event.
  find.TextField()->ChangeValue("*quarterly report*.xlsx");
  ShootDialog(find, "explorer-find");
}
TEST_F(ExplorerShots, OverwriteDialog) {
  DlgAskOverwite ask(frame_, wxString::FromUTF8(
                     "The file 'Jahresübersicht 2026 (Entwurf) – Abteilungen Nord, Süd und West.xlsx' already exists "
                     "in the folder 'Budget Planning'."));
  ShootDialog(ask, "explorer-overwrite");
}
TEST_F(ExplorerShots, SynchronizeDialog) {
  DlgAskSynchronize ask(frame_);
  ShootDialog(ask, "explorer-synchronize");
}
TEST_F(ExplorerShots, AboutDialog) {
  // The script has to be in place before ShowAboutDialog, because its step acts on the dialog
  // while that call is running. Pressing OK in the step closes the dialog and lets the call
  // return.
  testing::DialogScript script(std::chrono::seconds(30));
  script.Step([](wxDialog& about) {
    Settle();
    EXPECT_TRUE(testing::TakeShot(&about, "explorer-about", "shown") || std::getenv("NORVANE_SHOTS_DIR") == nullptr);
    testing::DialogScript::Press(&about, wxID_OK);
  });
  ShowAboutDialog(frame_);
  EXPECT_TRUE(script.Done());
}

// A synchronisation link's question names the server and the whole local
// folder.
TEST_F(ExplorerShots, SyncLinkDialog) {
  // Passes its own title and question, where SynchronizeDialog shows the defaults.
  DlgAskSynchronize ask(frame_, "Synchronize Files in Folders",
                        wxString::FromUTF8("Synchronizing 'Quarterly Reports' on the server vault.example.test:443 "
                                           "with '/home/ann/Documents/Finance/Quarterly Reports 2026/' on the local "
                                           "computer."));
  ShootDialog(ask, "explorer-sync-link");
}

// The server's root: the management columns and the vaults listed there.
TEST_F(ExplorerShots, ServerRoot) {
  // The port is the simulated server's, so the address is put together at run time; no vault
  // follows the host.
  ASSERT_TRUE(frame_->Panel().NavigateTo("nrv://127.0.0.1:" + std::to_string(sim_.port()) + "/", kAnyVaultKind));
  frame_->UpdateWindowUI(wxUPDATE_UI_RECURSE);
  Settle();
  EXPECT_TRUE(testing::TakeShot(frame_, "explorer", "server-root") || std::getenv("NORVANE_SHOTS_DIR") == nullptr);
}

TEST_F(ExplorerShots, Opened) {
  Settle();
  EXPECT_TRUE(testing::TakeShot(frame_, "explorer", "opened") || std::getenv("NORVANE_SHOTS_DIR") == nullptr);
}
// The numbers are the frame's view modes: 0 large icons, 1 small icons, 2 list, 3 details.
TEST_F(ExplorerShots, FolderDetails) { Shoot(3, "folder-details"); }
TEST_F(ExplorerShots, FolderLargeIcons) { Shoot(0, "folder-large-icons"); }
TEST_F(ExplorerShots, FolderSmallIcons) { Shoot(1, "folder-small-icons"); }
TEST_F(ExplorerShots, FolderList) { Shoot(2, "folder-list"); }

}  // namespace
}  // namespace Norvane
