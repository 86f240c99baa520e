// A picture of the group dialog of per-file encryption.
#include <gtest/gtest.h>

#include "client/pages/right_click_enc/right_click_enc_dlg.h"
#include "testing/dialog-script/dialog_script.h"
#include "testing/dialog-script/shots.h"

namespace Norvane {
namespace {

TEST(RightClickEncShots, Groups) {
  std::vector<GroupEntry> groups;
  for (const char* name : {"Accounts", "Engineering", "Everyone", "Field Service", "Human Resources"}) {
    GroupEntry g;
    g.name = name;
    groups.push_back(g);
  }
  SecureDriveRecord record;
  CRightClickEncDlg dialog(nullptr, record, groups);
  testing::DialogScript script;
  // The step is set up before ShowModal, which does not return until the dialog ends. It checks
  // row 1, "Engineering", and closes with Cancel once the picture is taken, so the record is never
  // filled.
  script.Step([&](wxDialog& d) {
    dialog.CheckRow(1, true);
    testing::ShootLater(&d, "right-click-enc", "groups", [&d] { d.EndModal(wxID_CANCEL); });
  });
  EXPECT_EQ(dialog.ShowModal(), wxID_CANCEL);
}

}  // namespace
}  // namespace Norvane
