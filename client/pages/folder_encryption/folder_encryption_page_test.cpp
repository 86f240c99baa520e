// The page without a primary drive: its controls, the refresh-icons choice
// as stored, and the refusals of its commands.
#include "client/pages/folder_encryption/folder_encryption_page.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <wx/button.h>
#include <wx/checkbox.h>
#include <wx/frame.h>
#include <wx/listctrl.h>
#include <wx/msgdlg.h>

#include <cstdlib>

#include "client/secure_drive/page_guard.h"
#include "client/secure_drive/security_option_names.h"
#include "platform/registry.h"
#include "platform/win32_errors.h"
#include "testing/dialog-script/dialog_script.h"
#include "testing/support/test_support.h"

namespace Norvane {
namespace {

// Each test gets its own temporary directory and a page under a bare frame. The two callbacks only
// count, so changed_ and requested_ tell how often the page called its owner.
class FolderPage : public ::testing::Test {
 protected:
  void SetUp() override {
    ::chmod(dir_.path().c_str(), 0700);
    // The variables are set before the key is created and the page is built, so that both work
    // under the temporary directory and not on the user's own settings.
    setenv("XDG_RUNTIME_DIR", dir_.path().c_str(), 1);
    setenv("NORVANE_REGISTRY_ROOT", (dir_.path() + "/registry").c_str(), 1);
    setenv("NORVANE_RUN_DIR", (dir_.path() + "/run").c_str(), 1);  // no daemon
    registry::RegKey key;
    ASSERT_EQ(ERROR_SUCCESS, registry::RegKey::Create(registry::Hive::CurrentUser, kClientOptionsKey,
                                                      registry::Access::Write, key));
    // Nine zeros switch off digit 9 too. The page's member starts at 1, so a 0 read later shows
    // that the stored choice was loaded.
    ASSERT_EQ(ERROR_SUCCESS, key.SetStringUtf8(kSecurityOptionsValue, "000000000"));
    frame_ = new wxFrame(nullptr, wxID_ANY, "Owner");
    page_ = new CFolderEncDlg(frame_, [this] { ++changed_; }, [this] { ++requested_; });
  }
  // The page is a child of the frame and goes with it, so it is not deleted here.
  void TearDown() override { frame_->Destroy(); }

  // Hands the click straight to the button's handlers, with no event loop. The assertion leaves
  // only this helper, not the calling test.
  void Press(int id) {
    auto* button = wxDynamicCast(page_->FindWindow(id), wxButton);
    ASSERT_NE(nullptr, button);
    wxCommandEvent click(wxEVT_BUTTON, id);
    click.SetEventObject(button);
    button->GetEventHandler()->ProcessEvent(click);
  }

  test::TempDir dir_;
  wxFrame* frame_ = nullptr;
  CFolderEncDlg* page_ = nullptr;
  int changed_ = 0;
  int requested_ = 0;
};

TEST_F(FolderPage, ControlsAndTheRefreshChoiceAsStored) {
  EXPECT_EQ("Add Folder", page_->FindWindow(kAddFolderId)->GetLabel());
  EXPECT_EQ("Remove Folder", page_->FindWindow(kRemoveFolderId)->GetLabel());
  wxListItem column;
  column.SetMask(wxLIST_MASK_TEXT);
  ASSERT_TRUE(page_->List()->GetColumn(0, column));
  EXPECT_EQ("Secured Folder Locations", column.GetText());
  EXPECT_TRUE(page_->List()->HasFlag(wxLC_SINGLE_SEL));
  EXPECT_EQ(0, page_->List()->GetItemCount());
  EXPECT_EQ(" Refresh icons when primary Secure Drive is unlocked", page_->RefreshIconsBox()->GetLabel());
  EXPECT_FALSE(page_->RefreshIconsBox()->GetValue());
  EXPECT_EQ(0, page_->RefreshIcons());

  // SetValue sends no event, so the test sends the wxEVT_CHECKBOX of a real click itself.
  page_->RefreshIconsBox()->SetValue(true);
  wxCommandEvent tick(wxEVT_CHECKBOX, kRefreshIconsId);
  tick.SetEventObject(page_->RefreshIconsBox());
  page_->RefreshIconsBox()->GetEventHandler()->ProcessEvent(tick);
  EXPECT_EQ(1, page_->RefreshIcons());
  EXPECT_EQ(1, changed_);
}

TEST_F(FolderPage, WithoutAPrimaryDriveAddAsksTheMainWindowForOne) {
  testing::DialogScript script;
  // The answer is queued before the press, because the message box comes up inside it.
  script.AnswerBox();
  Press(kAddFolderId);
  ASSERT_EQ(1u, script.Boxes().size());
  EXPECT_EQ("Action Failed", script.Boxes()[0].caption);
  EXPECT_EQ("Folders cannot be secured until you have set up a primary Secure Drive.", script.Boxes()[0].text);
  EXPECT_EQ(wxICON_WARNING, script.Boxes()[0].icon);
  EXPECT_EQ(1, requested_);
  // Zero again means that the command gave up its page operation, though it ended in a refusal.
  EXPECT_EQ(0, g_pageBusy);
}

TEST_F(FolderPage, RemoveWantsARowAndCommandsWaitForAnotherPageOperation) {
  {
    testing::DialogScript script;
    script.AnswerBox();
    Press(kRemoveFolderId);
    ASSERT_EQ(1u, script.Boxes().size());
    EXPECT_EQ("No Folder Selected", script.Boxes()[0].caption);
    EXPECT_EQ("You must select which folder to move out of the Secure Drive.", script.Boxes()[0].text);
  }
  // Holding an operation here stands for another page at work; the commands pressed below cannot
  // get one of their own.
  PageOperation other;
  ASSERT_TRUE(other.Held());
  testing::DialogScript script;
  Press(kAddFolderId);
  Press(kRemoveFolderId);
  // Remove would complain about the missing row and Add about the missing drive, so no box at all
  // shows that both gave up before those checks.
  EXPECT_TRUE(script.Boxes().empty());
  EXPECT_EQ(0, requested_);
}

}  // namespace
}  // namespace Norvane
