// The panel's navigation against the server simulator: a vault folder
// opened from a location typed without a scheme, its rows and columns with
// the tile pictures' file hidden, a file's location showing its folder,
// other schemes refused with code 3, and the status line.
#include <gtest/gtest.h>

#include <cstdlib>
#include <wx/listctrl.h>
#include <wx/msgdlg.h>
#include <wx/statusbr.h>
#include <wx/textctrl.h>

#include "explorer/explorer_navigation_test_support.h"
#include "testing/dialog-script/dialog_script.h"

namespace Norvane {
namespace {

using testing::DialogScript;

// Starts each test with a folder "/Docs" that holds one subfolder and three files, one of them the
// tile pictures' file.
class ExplorerNavigation : public test::SignedInVault {
 protected:
  void SetUp() override {
    // The base class makes the window and signs in, which Make needs for its requests.
    SignedInVault::SetUp();
    // Parents come first: "/Docs" has to exist before "/Docs/Old" is made in it.
    for (const char* folder : {"/Docs", "/Docs/Old"}) Make(folder, true);
    for (const char* file : {"/Docs/plan.odt", "/Docs/.VaultTileImages", "/Docs/README"}) Make(file, false);
  }
};

TEST_F(ExplorerNavigation, AFolderTypedWithoutASchemeOpensWithItsRows) {
  NrvExplorerPanel& panel = frame_->Panel();
  // The simulator's port is part of the text, so this also covers a port in a location without a
  // scheme.
  const std::string typed = "127.0.0.1:" + std::to_string(sim_.port()) + "/" + test::kVaultCode + "/Docs";
  ASSERT_TRUE(panel.NavigateTo(typed, kAnyVaultKind));
  EXPECT_EQ(panel.Location(), Url("/Docs/"));
  EXPECT_EQ(panel.AddressBox()->GetValue().utf8_string(), Url("/Docs/"));
  EXPECT_EQ(panel.listMode, 1);
  wxListCtrl* list = panel.List();
  ASSERT_EQ(list->GetColumnCount(), 4);
  wxListItem column;
  // GetColumn fills in only what the mask asks for.
  column.SetMask(wxLIST_MASK_TEXT);
  list->GetColumn(3, column);
  EXPECT_EQ(column.GetText(), "Date modified");
  const auto rows = Rows();
  ASSERT_EQ(rows.size(), 3u) << "the tile pictures' file stays hidden";
  // Rows() sorts by bytes, with capitals before small letters, so "README" comes before "plan.odt"
  // whatever order the list shows.
  EXPECT_EQ(rows[0], (std::vector<std::string>{"Old", "", "File folder"}));
  // The file holds the five bytes of "hello", which are shown as 1 KB. Without an extension its
  // type is plain "File".
  EXPECT_EQ(rows[1], (std::vector<std::string>{"README", "1 KB", "File"}));
  EXPECT_EQ(rows[2][0], "plan.odt");
  // The type's name comes from the desktop and differs between machines, so it is only checked to
  // be there.
  EXPECT_FALSE(rows[2][2].empty());
  // The status line is filled by the update events, which are sent by hand here and again after
  // the selection changes.
  frame_->UpdateWindowUI(wxUPDATE_UI_RECURSE);
  EXPECT_EQ(frame_->GetStatusBar()->GetStatusText(0), "3 items");
  const long readme = list->FindItem(-1, "README");
  list->SetItemState(readme, wxLIST_STATE_SELECTED, wxLIST_STATE_SELECTED);
  frame_->UpdateWindowUI(wxUPDATE_UI_RECURSE);
  EXPECT_EQ(frame_->GetStatusBar()->GetStatusText(0), "1 item selected");
  EXPECT_EQ(frame_->GetStatusBar()->GetStatusText(1), "Size: 1 KB");
  EXPECT_TRUE(frame_->GetStatusBar()->GetStatusText(2).StartsWith("Modified: "));
}

// The file itself is opened from a private copy; without a runtime folder
// for it the opening is reported.
TEST_F(ExplorerNavigation, AFilesLocationShowsItsFolder) {
  NrvExplorerPanel& panel = frame_->Panel();
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  // Copied at once, because the pointer from getenv may not outlive the change of the environment.
  const std::string saved = runtime != nullptr ? runtime : "";
  ::unsetenv("XDG_RUNTIME_DIR");
  DialogScript script;
  script.AnswerBox();
  // The navigation succeeds although opening the file fails: the folder is shown, and the failure
  // gets its own box.
  ASSERT_TRUE(panel.NavigateTo(Url("/Docs/README"), kAnyVaultKind));
  if (!saved.empty()) ::setenv("XDG_RUNTIME_DIR", saved.c_str(), 1);
  EXPECT_EQ(panel.Location(), Url("/Docs/"));
  EXPECT_EQ(Rows().size(), 3u);
  ASSERT_EQ(script.Boxes().size(), 1u);
  // Searching backwards from position 0 can match only at the start, so this checks the beginning
  // of the text and leaves the reason open.
  EXPECT_EQ(script.Boxes()[0].text.rfind("Failed to download file 'README'.", 0), 0u) << script.Boxes()[0].text;
}

TEST_F(ExplorerNavigation, OtherSchemesAndVanishedEntriesAreReported) {
  NrvExplorerPanel& panel = frame_->Panel();
  ASSERT_TRUE(panel.NavigateTo(Url("/Docs/"), kAnyVaultKind));
  DialogScript script;
  // One answer for each of the two failures; the reload of the folder must not bring up a third
  // box.
  script.AnswerBox().AnswerBox();
  EXPECT_FALSE(panel.NavigateTo("ftp://files.example.test/Docs", kAnyVaultKind));
  EXPECT_FALSE(panel.NavigateTo(Url("/Docs/gone.txt"), kAnyVaultKind));
  ASSERT_EQ(script.Boxes().size(), 2u);
  EXPECT_EQ(script.Boxes()[0].text, "Failed to connect to server. The system cannot find the path specified.\n");
  EXPECT_EQ(script.Boxes()[0].caption, "Operation Failed");
  EXPECT_EQ(script.Boxes()[1].text,
            "Failed to open path to file or folder. The system cannot find the file specified.\n");
  // Neither failure moves the panel: location and address are still those of the folder opened
  // first.
  EXPECT_EQ(panel.Location(), Url("/Docs/"));
  EXPECT_EQ(panel.AddressBox()->GetValue().utf8_string(), Url("/Docs/"));
  EXPECT_EQ(Rows().size(), 3u) << "the current folder is listed again";
}

}  // namespace
}  // namespace Norvane
