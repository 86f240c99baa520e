// A picture of the secure-drives page with registered drives, listed
// against a private driver (no token: every drive shows locked).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <wx/frame.h>
#include <wx/listctrl.h>
#include <wx/sizer.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "client/pages/secure_drives/secure_drives_page.h"
#include "client/program/process_objects.h"
#include "driver/control/control_device.h"
#include "driver/norvaned/control_server.h"
#include "platform/kio/file_io.h"
#include "platform/kio/mount_manager.h"
#include "testing/dialog-script/shots.h"
#include "testing/support/test_support.h"

namespace Norvane {
namespace {

// Registers four drives with a private driver instance under a temporary directory and captures
// the page that lists them. The environment and path map are set first, then the mount manager,
// the driver and the control server start in that order, and the end of the test undoes them in
// reverse. The records go through SaveDriveRecord, and the page reads them back on RefreshList.
TEST(SecureDrivesPageShots, RegisteredDrives) {
  test::TempDir dir;
  ::chmod(dir.path().c_str(), 0755);
  const std::string runDir = dir.path() + "/run", drive = dir.path() + "/c";
  std::filesystem::create_directories(drive);
  setenv("NORVANE_RUN_DIR", runDir.c_str(), 1);
  setenv("NORVANE_REGISTRY_ROOT", (dir.path() + "/registry").c_str(), 1);
  const std::string mapFile = dir.path() + "/path-map.conf";
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before Load reads it.
  std::ofstream(mapFile) << "C: = " << drive << "\n";
  setenv("NORVANE_PATH_MAP", mapFile.c_str(), 1);
  PathMap map;
  ASSERT_TRUE(PathMap::Load(mapFile, map));
  kio::SetPathMap(std::move(map));
  ASSERT_EQ(STATUS_SUCCESS, kio::StartMountManager());
  kio::DriverObject driverObject{u"\\Driver\\norvane"};
  ASSERT_EQ(STATUS_SUCCESS, driver::DriverEntry(&driverObject, u"SYSTEM\\CurrentControlSet\\Services\\norvane"));
  driver::ControlServer server;
  ASSERT_EQ(driver::ControlServer::StartResult::Started, server.Start(runDir));
  // Drops a handle left from earlier in the process, so that nothing below uses a connection older
  // than this server.
  TheDriverHandle().Close();

  struct Row {
    const char* file;
    const char16_t* name;
    const char16_t* description;
    const char16_t* size;
    bool primary;
  };
  const Row rows[] = {
      {"primary.nrv", u"PRIMARY", u"Primary Secure Drive", u"2.0 GB", true},
      {"accounts.nrv", u"ACCOUNTS", u"Quarterly statements, invoices and the auditors' papers", u"512 MB", false},
      {"photos.nrv", u"PHOTOS", u"Family photos 2019-2026", u"8.0 GB", false},
      {"new.nrv", u"NONE", u"Unconfigured Secure Drive file", u"0 MB", false},
  };
  for (const Row& r : rows) {
    SecureDriveRecord record;
    record.path = drive + "/" + r.file;
    // The container is a zero-length file; a size such as "2.0 GB" is text in the record and does
    // not come from the file.
    std::ofstream(record.path).close();
    record.shortName = r.name;
    record.description = r.description;
    record.sizeText = r.size;
    record.primaryDrive = r.primary;
    ASSERT_EQ(0, SaveDriveRecord(record, false));
  }

  auto* frame = new wxFrame(nullptr, wxID_ANY, "Secure Drives", wxDefaultPosition, wxSize(720, 420));
  auto* page = new CSecureDriveDlg(frame);
  auto* sizer = new wxBoxSizer(wxVERTICAL);
  sizer->Add(page, 1, wxEXPAND);
  frame->SetSizer(sizer);
  page->RefreshList();
  // Selecting the second row puts a highlighted row into the picture.
  page->List()->SetItemState(1, wxLIST_STATE_SELECTED, wxLIST_STATE_SELECTED);
  EXPECT_EQ(4, page->List()->GetItemCount());
  frame->Show();
  frame->Layout();
  // Pending events are dispatched here so that the window can paint before the shot.
  wxYield();
  testing::TakeShot(frame, "secure-drives-page", "registered");
  frame->Destroy();

  // The client handle closes before the server it talks to stops.
  TheDriverHandle().Close();
  server.Stop();
  // The unload routine is a pointer that may be null, so it is tested before the call.
  if (driverObject.driverUnload) driverObject.driverUnload(&driverObject);
  kio::StopMountManager();
  // An empty map replaces the one that points into the temporary directory.
  kio::SetPathMap(PathMap());
}

}  // namespace
}  // namespace Norvane
