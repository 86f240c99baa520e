// The panel's navigation against the server simulator: a vault folder
// opened from a location typed without a scheme, its rows and columns with
// the tile pictures' file hidden, a file's location showing its folder,
// other schemes refused with code 3, and the status line.
#include <gtest/gtest.h>
#include <wx/listctrl.h>
#include <wx/msgdlg.h>
#include <wx/statusbr.h>
#include <wx/textctrl.h>

#include "core/net/server_messages.h"
#include "core/net/server_test_support.h"
#include "core/token/codec/tlv.h"
#include "core/vault/vault_test_ids.h"
#include "explorer/explorer_frame.h"
#include "explorer/explorer_panel.h"
#include "platform/win32_errors.h"
#include "testing/dialog-script/dialog_script.h"
#include "testing/server-sim/server_sim.h"

namespace Norvane {
namespace {

using testing::DialogScript;
using testing::SimFileVault;
using testing::SimOpening;
using testing::SimVaultFiles;

class ExplorerNavigation : public ::testing::Test {
 protected:
  ExplorerNavigation() : sim_(test::SimConfig(SimOpening::kAnswer)) {}
  void SetUp() override {
    ASSERT_NE(sim_.port(), 0);
    {
      SimVaultFiles& files = sim_.VaultFiles();
      std::lock_guard lock(files.mutex);
      files.vaults[test::kVault] = SimFileVault{test::kVault, 0, false, "V", "", {}, {}};
    }
    frame_ = new NrvExplorerFrame();
    frame_->Panel().shown = true;
    frame_->Show();
    NorvaneGui& gui = frame_->Panel().Gui();
    // Signed in on the vault as the link sign-in leaves it.
    ASSERT_EQ(gui.NrvConnection::Connect("127.0.0.1", sim_.port(), test::kTestTimeoutMs), ERROR_SUCCESS);
    TlvWriter w;
    w.AddUint(4, test::kVault);
    w.AddUint(5, 0);
    w.Wrap(MSG_QUERY_CODE);
    ASSERT_EQ(gui.SendRequest(w, test::kTestTimeoutMs), ERROR_SUCCESS);
    ServerSession& s = *gui.session;
    s.vaultAccountId = 1;
    s.login.vaultAccountKind = 0;
    s.login.currentVault = test::kVaultCode;
    s.login.loggedIn = true;
    for (const char* folder : {"/Docs", "/Docs/Old"}) Make(folder, true);
    for (const char* file : {"/Docs/plan.odt", "/Docs/.VaultTileImages", "/Docs/README"}) Make(file, false);
  }
  void TearDown() override {
    frame_->Destroy();
    wxYield();
  }
  std::string Url(const std::string& path) const {
    return "nrv://127.0.0.1:" + std::to_string(sim_.port()) + "/" + test::kVaultCode + path;
  }
  void Make(const std::string& path, bool folder) {
    NorvaneGui& gui = frame_->Panel().Gui();
    int32_t h = 0;
    ASSERT_EQ(gui.Open(h, Url(path), kOpenCreate | (folder ? kOpenFolder : 0), folder ? 0 : 3, 0), ERROR_SUCCESS)
        << path;
    if (!folder) {
      ASSERT_EQ(gui.Write(h, "hello", 5, 0, nullptr), ERROR_SUCCESS);
    }
    ASSERT_EQ(gui.Close(h), ERROR_SUCCESS);
  }
  std::vector<std::vector<std::string>> Rows() {
    wxListCtrl* list = frame_->Panel().List();
    std::vector<std::vector<std::string>> rows;
    for (long i = 0; i < list->GetItemCount(); ++i) {
      std::vector<std::string> row;
      for (int c = 0; c < 3; ++c) row.push_back(list->GetItemText(i, c).utf8_string());
      rows.push_back(row);
    }
    std::sort(rows.begin(), rows.end());
    return rows;
  }

  test::SessionTestEnvironment environment_;
  testing::ServerSim sim_;
  NrvExplorerFrame* frame_ = nullptr;
};

TEST_F(ExplorerNavigation, AFolderTypedWithoutASchemeOpensWithItsRows) {
  NrvExplorerPanel& panel = frame_->Panel();
  const std::string typed = "127.0.0.1:" + std::to_string(sim_.port()) + "/" + test::kVaultCode + "/Docs";
  ASSERT_TRUE(panel.NavigateTo(typed, kAnyVaultKind));
  EXPECT_EQ(panel.Location(), Url("/Docs/"));
  EXPECT_EQ(panel.AddressBox()->GetValue().utf8_string(), Url("/Docs/"));
  EXPECT_EQ(panel.listMode, 1);
  wxListCtrl* list = panel.List();
  ASSERT_EQ(list->GetColumnCount(), 4);
  wxListItem column;
  column.SetMask(wxLIST_MASK_TEXT);
  list->GetColumn(3, column);
  EXPECT_EQ(column.GetText(), "Date modified");
  const auto rows = Rows();
  ASSERT_EQ(rows.size(), 3u) << "the tile pictures' file stays hidden";
  EXPECT_EQ(rows[0], (std::vector<std::string>{"Old", "", "File folder"}));
  EXPECT_EQ(rows[1], (std::vector<std::string>{"README", "1 KB", "File"}));
  EXPECT_EQ(rows[2][0], "plan.odt");
  EXPECT_FALSE(rows[2][2].empty());
  frame_->UpdateWindowUI(wxUPDATE_UI_RECURSE);
  EXPECT_EQ(frame_->GetStatusBar()->GetStatusText(0), "3 items");
  const long readme = list->FindItem(-1, "README");
  list->SetItemState(readme, wxLIST_STATE_SELECTED, wxLIST_STATE_SELECTED);
  frame_->UpdateWindowUI(wxUPDATE_UI_RECURSE);
  EXPECT_EQ(frame_->GetStatusBar()->GetStatusText(0), "1 item selected");
  EXPECT_EQ(frame_->GetStatusBar()->GetStatusText(1), "Size: 1 KB");
  EXPECT_TRUE(frame_->GetStatusBar()->GetStatusText(2).StartsWith("Modified: "));
}

TEST_F(ExplorerNavigation, AFilesLocationShowsItsFolder) {
  NrvExplorerPanel& panel = frame_->Panel();
  ASSERT_TRUE(panel.NavigateTo(Url("/Docs/README"), kAnyVaultKind));
  EXPECT_EQ(panel.Location(), Url("/Docs/"));
  EXPECT_EQ(Rows().size(), 3u);
}

TEST_F(ExplorerNavigation, OtherSchemesAndVanishedEntriesAreReported) {
  NrvExplorerPanel& panel = frame_->Panel();
  ASSERT_TRUE(panel.NavigateTo(Url("/Docs/"), kAnyVaultKind));
  DialogScript script;
  script.AnswerBox().AnswerBox();
  EXPECT_FALSE(panel.NavigateTo("ftp://files.example.test/Docs", kAnyVaultKind));
  EXPECT_FALSE(panel.NavigateTo(Url("/Docs/gone.txt"), kAnyVaultKind));
  ASSERT_EQ(script.Boxes().size(), 2u);
  EXPECT_EQ(script.Boxes()[0].text, "Failed to connect to server. The system cannot find the path specified.\n");
  EXPECT_EQ(script.Boxes()[0].caption, "Operation Failed");
  EXPECT_EQ(script.Boxes()[1].text,
            "Failed to open path to file or folder. The system cannot find the file specified.\n");
  EXPECT_EQ(panel.Location(), Url("/Docs/"));
  EXPECT_EQ(panel.AddressBox()->GetValue().utf8_string(), Url("/Docs/"));
  EXPECT_EQ(Rows().size(), 3u) << "the current folder is listed again";
}

}  // namespace
}  // namespace Norvane
