// A picture of "Norvane Secure Drive Details" for a locked drive with three
// groups (a private driver answers that it is not mounted).
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "client/pages/drive_details/drive_details_dlg.h"
#include "client/program/process_objects.h"
#include "client/secure_drive/container_layout.h"
#include "driver/control/control_device.h"
#include "driver/norvaned/control_server.h"
#include "platform/kio/file_io.h"
#include "platform/kio/mount_manager.h"
#include "testing/dialog-script/dialog_script.h"
#include "testing/dialog-script/shots.h"
#include "testing/support/test_support.h"

namespace Norvane {
namespace {

// Opens the drive details dialog on a locked drive and saves a picture of it. A private driver and
// its control server are started first, then a record is filled by hand and given a blank
// container file, so the rows come from known values. The picture is taken inside the modal loop,
// and its callback ends the dialog. The dialog is gone before the server and driver are stopped.
TEST(DriveDetailsShots, LockedDrive) {
  test::TempDir dir;
  const std::string runDir = dir.path() + "/run";
  setenv("NORVANE_RUN_DIR", runDir.c_str(), 1);
  setenv("NORVANE_REGISTRY_ROOT", (dir.path() + "/registry").c_str(), 1);
  setenv("PCSCLITE_CSOCK_NAME", (dir.path() + "/no-pcscd").c_str(), 1);  // no token
  ASSERT_EQ(STATUS_SUCCESS, kio::StartMountManager());
  kio::DriverObject driver{u"\\Driver\\norvane"};
  ASSERT_EQ(STATUS_SUCCESS, driver::DriverEntry(&driver, u"SYSTEM\\CurrentControlSet\\Services\\norvane"));
  driver::ControlServer server;
  ASSERT_EQ(driver::ControlServer::StartResult::Started, server.Start(runDir));
  // Closes a handle that may have been opened earlier, so the dialog's next request goes to the
  // server just started.
  TheDriverHandle().Close();

  SecureDriveRecord record;
  record.path = dir.path() + "/Projects.nrv";
  {
    // The inner block closes the stream, so the bytes are on file before the dialog opens it.
    std::ofstream file(record.path, std::ios::binary);
    // The 200 bytes past the offset make the file reach beyond the description flag.
    file << std::string(kDescriptionFlagOffset + 200, '\0');
  }
  record.shortName = u"PROJECTS";
  record.description = u"Project files";
  record.sizeText = u"2.0 GB";
  // Each name ends with a semicolon, the last one too; this gives three group rows.
  record.groupListText = u"Accounts;Engineering;Field Service;";
  record.alwaysUnlock = true;
  record.preferredDriveNumber = record.driveNumber = 15;  // P:
  {
    CDriveDetailsDlg dialog(nullptr, record);
    testing::DialogScript script;
    // The callback holds the dialog by reference, which is valid because ShowModal returns only
    // after EndModal.
    script.Step([&](wxDialog& d) { testing::ShootLater(&d, "drive-details", "locked", [&d] { d.EndModal(wxID_CANCEL); }); });
    EXPECT_EQ(dialog.ShowModal(), wxID_CANCEL);
  }
  TheDriverHandle().Close();
  server.Stop();
  if (driver.driverUnload) driver.driverUnload(&driver);
  kio::StopMountManager();
}

}  // namespace
}  // namespace Norvane
