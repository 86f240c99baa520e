// The "Folder Encryption" page on a mounted primary drive: folders added
// through the folder picker, listed, removed, and opened.
#include <wx/button.h>
#include <wx/frame.h>
#include <wx/listctrl.h>

#include "client/pages/folder_encryption/folder_encryption_page.h"
#include "platform/program_start.h"
#include "secured_folders_fixture.h"

namespace Norvane {
namespace {

using namespace drive_engine_test;

// Drives the page as a user would, with scripted folder choices and synthesized events, then
// compares the rows with the links, records and files on disk. SetUp builds the page on top of the
// fixture's drive, Press runs a button's handler and Rows reads the list back. The single test is
// one continuous story, so its later steps depend on the folders left by the earlier ones.
class FolderPageOnADrive : public SecuredFolders {
 protected:
  void SetUp() override {
    SecuredFolders::SetUp();
    // A fatal failure or skip in the base returns from the base's SetUp alone, so it has to be
    // checked before the page is built.
    if (HasFatalFailure() || IsSkipped()) return;
    frame_ = new wxFrame(nullptr, wxID_ANY, "Owner");
    page_ = new CFolderEncDlg(frame_, [] {}, [this] { ++requested_; });
  }
  void TearDown() override {
    // The test's starter refers to a vector local to the test body, so it must not outlive the
    // test.
    SetProgramStarterForTesting({});
    // The frame is null when SetUp returned early.
    if (frame_) frame_->Destroy();
    SecuredFolders::TearDown();
  }
  void Press(int id) {
    auto* button = wxDynamicCast(page_->FindWindow(id), wxButton);
    ASSERT_NE(nullptr, button);
    wxCommandEvent click(wxEVT_BUTTON, id);
    click.SetEventObject(button);
    // ProcessEvent runs the handler before it returns, so the caller's script is still in scope
    // for a dialog it opens.
    button->GetEventHandler()->ProcessEvent(click);
  }
  std::vector<std::string> Rows() {
    std::vector<std::string> rows;
    for (long i = 0; i < page_->List()->GetItemCount(); ++i) rows.push_back(page_->List()->GetItemText(i).utf8_string());
    return rows;
  }

  wxFrame* frame_ = nullptr;
  CFolderEncDlg* page_ = nullptr;
  int requested_ = 0;
};

TEST_F(FolderPageOnADrive, AddListsRemoveMovesBackAndADoubleClickOpens) {
  const std::string pictures = home_ + "/Pictures";
  fs::create_directories(pictures);
  for (const std::string& folder : {docs_, pictures}) {
    testing::DialogScript script;
    script.AnswerFolder(folder);
    Press(kAddFolderId);
    EXPECT_TRUE(script.Boxes().empty());
  }
  EXPECT_EQ((std::vector<std::string>{docs_, pictures}), Rows());
  EXPECT_TRUE(IsLink(docs_));
  {
    testing::DialogScript script;
    script.AnswerFolder("");  // cancelled: nothing secured
    Press(kAddFolderId);
  }
  EXPECT_EQ(2u, Records().size());

  std::vector<std::vector<std::string>> started;
  SetProgramStarterForTesting([&](const std::vector<std::string>& argv) {
    started.push_back(argv);
    return 0;
  });
  page_->List()->SetItemState(1, wxLIST_STATE_SELECTED, wxLIST_STATE_SELECTED);
  wxListEvent activated(wxEVT_LIST_ITEM_ACTIVATED, kSecuredFolderListId);
  activated.SetEventObject(page_->List());
  // The event carries its own row index; selecting the row does not fill it in.
  activated.m_itemIndex = 1;
  page_->List()->GetEventHandler()->ProcessEvent(activated);
  EXPECT_EQ((std::vector<std::vector<std::string>>{{"xdg-open", pictures}}), started);

  page_->List()->SetItemState(0, wxLIST_STATE_SELECTED, wxLIST_STATE_SELECTED);
  testing::DialogScript script;
  Press(kRemoveFolderId);
  EXPECT_TRUE(script.Boxes().empty());
  EXPECT_EQ((std::vector<std::string>{pictures}), Rows());
  // Removal turns the link back into a plain folder with its contents in place.
  EXPECT_FALSE(IsLink(docs_));
  EXPECT_EQ("alpha", Read(docs_ + "/a.txt"));

  // Locked: the rows go; unlocked: they come back.
  ASSERT_EQ(kLockOk, LockDrive(nullptr, true, primary_));
  page_->Refresh();
  EXPECT_TRUE(Rows().empty());
  SecureDriveRecord record = Primary();
  ASSERT_EQ(kUnlockOk, UnlockDrive(nullptr, record, false));
  page_->Refresh();
  EXPECT_EQ((std::vector<std::string>{pictures}), Rows());
  // The page's second callback did not run in any of the steps above.
  EXPECT_EQ(0, requested_);
}

}  // namespace
}  // namespace Norvane
