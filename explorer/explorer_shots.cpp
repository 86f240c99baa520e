// Pictures of the explorer's main window: as it opens, and a vault folder
// with long names and a deep path in each view mode.
#include <gtest/gtest.h>
#include <wx/app.h>

#include <chrono>
#include <thread>

#include "explorer/explorer_navigation_test_support.h"
#include "testing/dialog-script/shots.h"

namespace Norvane {
namespace {

void Settle() {
  for (int i = 0; i < 30; ++i) {
    wxYield();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

class ExplorerShots : public test::SignedInVault {
 protected:
  // One picture per test: build.sh runs each test in a process of its own.
  void Shoot(int viewMode, const char* step) {
    const std::string deep = "/Quarterly Reports 2026/Finance and Controlling/Budget Planning";
    std::string path;
    for (size_t at = 1; at <= deep.size(); ++at) {
      if (at == deep.size() || deep[at] == '/') {
        path = deep.substr(0, at);
        Make(path, true);
      }
    }
    Make(path + "/Archive", true);
    for (const char* file : {"/Jahresübersicht 2026 (Entwurf) – Abteilungen Nord, Süd und West.xlsx", "/notes.txt",
                             "/Präsentation Vorstand.odp", "/scan-0001.pdf", "/README"})
      Make(path + file, false);
    NrvExplorerPanel& panel = frame_->Panel();
    ASSERT_TRUE(panel.NavigateTo(Url(path), kAnyVaultKind));
    frame_->SetViewMode(viewMode);
    frame_->UpdateWindowUI(wxUPDATE_UI_RECURSE);
    Settle();
    EXPECT_TRUE(testing::TakeShot(frame_, "explorer", step) || std::getenv("NORVANE_SHOTS_DIR") == nullptr);
  }
};

TEST_F(ExplorerShots, Opened) {
  Settle();
  EXPECT_TRUE(testing::TakeShot(frame_, "explorer", "opened") || std::getenv("NORVANE_SHOTS_DIR") == nullptr);
}
TEST_F(ExplorerShots, FolderDetails) { Shoot(3, "folder-details"); }
TEST_F(ExplorerShots, FolderLargeIcons) { Shoot(0, "folder-large-icons"); }
TEST_F(ExplorerShots, FolderSmallIcons) { Shoot(1, "folder-small-icons"); }
TEST_F(ExplorerShots, FolderList) { Shoot(2, "folder-list"); }

}  // namespace
}  // namespace Norvane
