// A picture of the "Folder Encryption" page with two secured folders.
#include <wx/frame.h>
#include <wx/listctrl.h>
#include <wx/sizer.h>

#include <chrono>
#include <cstdlib>

#include "client/pages/folder_encryption/folder_encryption_page.h"
#include "secured_folders_fixture.h"
#include "testing/dialog-script/shots.h"

namespace Norvane {
namespace {

using namespace drive_engine_test;

// Secures two folders through the fixture, shows the page that lists them in a real frame and
// captures it as a picture. SetUp fixes the reader variable before the base fixture starts, and
// the test keeps the event loop running between showing the frame and taking the shot.
class FolderPageShot : public SecuredFolders {
 protected:
  void SetUp() override {
    // The in-process readers need only their names here.
    setenv("NORVANE_RIG_READERS", "Norvane Rig 3 00 00=0;", 0);
    // The variable is in place before the base sets up; its overwrite argument of 0 keeps a value
    // already exported.
    SecuredFolders::SetUp();
  }
};

TEST_F(FolderPageShot, FoldersListed) {
  fs::create_directories(home_ + "/Pictures");
  ASSERT_NO_FATAL_FAILURE(Secure(docs_));
  ASSERT_NO_FATAL_FAILURE(Secure(home_ + "/Pictures"));
  auto* frame = new wxFrame(nullptr, wxID_ANY, "Folder Encryption");
  auto* page = new CFolderEncDlg(frame, [] {}, [] {});
  auto* sizer = new wxBoxSizer(wxVERTICAL);
  sizer->Add(page, 1, wxEXPAND);
  frame->SetSizerAndFit(sizer);
  page->List()->SetItemState(0, wxLIST_STATE_SELECTED, wxLIST_STATE_SELECTED);
  EXPECT_EQ(2, page->List()->GetItemCount());
  frame->Show();
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
  // Pumping for half a second lets paint and layout events run before the capture.
  testing::DialogScript::PumpUntil([until] { return std::chrono::steady_clock::now() > until; });
  (void)testing::TakeShot(frame, "folder-encryption", "folders");
  frame->Destroy();
}

}  // namespace
}  // namespace Norvane
