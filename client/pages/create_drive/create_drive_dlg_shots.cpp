// Pictures of the create-drive dialog: as it opens, filled in with groups
// checked, and with the free space unknown.
#include <gtest/gtest.h>
#include <wx/textctrl.h>

#include "client/pages/create_drive/create_drive_dlg.h"
#include "testing/dialog-script/dialog_script.h"
#include "testing/dialog-script/shots.h"

namespace Norvane {
namespace {

// Already in alphabetical order, so the row numbers used below match this list.
std::vector<GroupEntry> Groups() {
  std::vector<GroupEntry> groups;
  for (const char* name : {"Accounts", "Engineering", "Everyone", "Field Service", "Human Resources", "Sales"}) {
    GroupEntry g;
    g.name = name;
    groups.push_back(g);
  }
  return groups;
}

// ShowModal blocks, so filling in and taking the picture are queued as a step beforehand. The
// picture's callback ends the dialog with Cancel, which lets ShowModal return.
void Shoot(const std::string& step, uint64_t free, const std::function<void(CCreateDriveDlg&)>& fill) {
  SecureDriveRecord record;
  record.shortName = u"ENCRYPTED";
  record.driveNumber = record.preferredDriveNumber = 18;
  // A fixed figure keeps the pictures independent of the disk they are taken on.
  CCreateDriveDlg dialog(nullptr, record, Groups(), [free](const std::string&) { return free; });
  testing::DialogScript script;
  script.Step([&](wxDialog& d) {
    fill(dialog);
    testing::ShootLater(&d, "create-drive", step, [&d] { d.EndModal(wxID_CANCEL); });
  });
  EXPECT_EQ(dialog.ShowModal(), wxID_CANCEL);
}

TEST(CreateDriveShots, Initial) { Shoot("initial", 120ull << 30, [](CCreateDriveDlg&) {}); }

TEST(CreateDriveShots, FilledIn) {
  Shoot("filled-in", 120ull << 30, [](CCreateDriveDlg& d) {
    // SetValue sends a text event, so the name filter runs and the picture shows "Accounts_20",
    // the eleven characters that fit.
    static_cast<wxTextCtrl*>(d.FindWindow(CCreateDriveDlg::kShortName))->SetValue("Accounts 2026");
    static_cast<wxTextCtrl*>(d.FindWindow(CCreateDriveDlg::kDescription))
        ->SetValue("Quarterly statements, invoices and the auditors' working papers");
    static_cast<wxTextCtrl*>(d.FindWindow(CCreateDriveDlg::kSize))->SetValue("2");
    // Rows 0 and 3 are Accounts and Field Service.
    d.CheckRow(0, true);
    d.CheckRow(3, true);
  });
}

// Zero free bytes stands for unknown, so the label reads "Unknown".
TEST(CreateDriveShots, SpaceUnknown) { Shoot("space-unknown", 0, [](CCreateDriveDlg&) {}); }

}  // namespace
}  // namespace Norvane
