// The drive engine's requests and the drive list against a private driver
// in this process, reached through its control socket as the client
// reaches the daemon: the mounted state of registered containers, details
// of a mounted one, and a daemon that is missing or goes away.
#include <gtest/gtest.h>
#include <wx/frame.h>
#include <wx/msgdlg.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "client/program/process_objects.h"
#include "client/secure_drive/container_file.h"
#include "client/secure_drive/drive_engine.h"
#include "client/secure_drive/drive_records.h"
#include "client/secure_drive/secure_drive_results.h"
#include "client/secure_drive/test_containers.h"
#include "core/token/card/key_records.h"
#include "driver/control/control_device.h"
#include "driver/interface/control_interface.h"
#include "driver/norvaned/control_server.h"
#include "platform/byte_order.h"
#include "platform/device_io/device_io.h"
#include "platform/kio/file_io.h"
#include "platform/kio/mount_manager.h"
#include "platform/settings.h"
#include "testing/dialog-script/dialog_script.h"
#include "testing/support/test_support.h"

namespace Norvane {
namespace {

using Bytes = std::vector<uint8_t>;
namespace m = driver::mount_request;

// A container made by the client's writer, with a description and a key
// set naming one group.
struct Container {
  Container(const std::string& path, uint64_t size, std::u16string_view description) {
    ContainerPlan plan = *PlanContainer(size);
    test::FillPassword(password);
    test::SystemRandomSource random;
    SecretBuffer area(kHeaderAreaSize);
    std::span<uint8_t, kHeaderAreaSize> span(area.data(), kHeaderAreaSize);
    VolumeWriteKeys keys;
    EXPECT_EQ(0, BuildHeaderArea(password, span, keys, plan.volumeSize, plan.volumeSize, random));
    KeySet keySet{};
    StoreLe32(keySet.data(), kKeySetMagic);
    keySet[kKeySetGroupsOffset] = 0x81;
    keySet[kKeySetGroupsOffset + 4] = 0x05;
    PutKeySetAndDescription(span, keySet, description);
    EXPECT_EQ(0, WriteContainerFile(path, plan, span, keys, 0x5EC0DE, nullptr));
    volumeSize = plan.volumeSize;
  }
  HeaderPasswordBlock password;
  uint64_t volumeSize = 0;
};

class DriveList : public ::testing::Test {
 protected:
  void SetUp() override {
    runDir_ = dir_.path() + "/run";
    drive_ = dir_.path() + "/c";
    std::filesystem::create_directories(drive_);
    setenv("NORVANE_RUN_DIR", runDir_.c_str(), 1);
    setenv("NORVANE_REGISTRY_ROOT", (dir_.path() + "/registry").c_str(), 1);
    setenv("PCSCLITE_CSOCK_NAME", (dir_.path() + "/no-pcscd").c_str(), 1);  // no token
    std::string mapFile = dir_.path() + "/path-map.conf";
    std::ofstream(mapFile) << "C: = " << drive_ << "\n";
    setenv("NORVANE_PATH_MAP", mapFile.c_str(), 1);
    PathMap map;
    ASSERT_TRUE(map.SetDrive(u'C', drive_));
    kio::SetPathMap(std::move(map));
    ASSERT_EQ(STATUS_SUCCESS, kio::StartMountManager());
    ASSERT_EQ(STATUS_SUCCESS, driver::DriverEntry(&driver_, u"SYSTEM\\CurrentControlSet\\Services\\norvane"));
    owner_ = new wxFrame(nullptr, wxID_ANY, "Owner");
    TheDriverHandle().Close();  // the process-wide handle of an earlier test
  }

  void TearDown() override {
    owner_->Destroy();
    if (handle_ != INVALID_HANDLE_VALUE) CloseHandle(handle_);
    server_.Stop();
    if (driver_.driverUnload) driver_.driverUnload(&driver_);
    kio::StopMountManager();
    kio::SetPathMap(PathMap());
  }

  void StartDaemon() {
    ASSERT_EQ(driver::ControlServer::StartResult::Started, server_.Start(runDir_));
    if (handle_ == INVALID_HANDLE_VALUE)
      handle_ = CreateFileW(driver::kControlWin32Name, 0, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(INVALID_HANDLE_VALUE, handle_);
  }

  // Mounts through the test's own connection, sharing the host.
  void Mount(std::u16string_view win32Path, const Container& c, int drive) {
    Bytes b(m::kSize, 0);
    driver::WritePathField({&b[m::kPath], driver::kPathBytes}, win32Path);
    const HeaderPassword& p = c.password.record();
    StoreLe32(&b[m::kPassword], uint32_t(p.length));
    std::memcpy(&b[m::kPassword + driver::header_password::kText], p.text, sizeof p.text);
    StoreLe32(&b[m::kDriveNumber], uint32_t(drive));
    uint32_t returned = 0;
    ASSERT_TRUE(DeviceIoControl(handle_, driver::IOCTL_MOUNT_VOLUME, b.data(), m::kSize, b.data(), m::kSize,
                                &returned, nullptr));
    ASSERT_EQ(0u, LoadLe32(&b[m::kResult]));
  }

  void Register(const std::string& path, int drive) {
    SecureDriveRecord r;
    r.path = path;
    r.driveNumber = drive;
    r.sizeText = std::u16string(kEmptyContainerSize);
    ASSERT_EQ(kSaveDriveRecordOk, SaveDriveRecord(r, false));
  }

  test::TempDir dir_;
  std::string runDir_, drive_;
  kio::DriverObject driver_{u"\\Driver\\norvane"};
  driver::ControlServer server_;
  HANDLE handle_ = INVALID_HANDLE_VALUE;
  wxFrame* owner_ = nullptr;
};

TEST_F(DriveList, RecordsCarryTheMountedStateTheDaemonReports) {
  StartDaemon();
  Container e(drive_ + "/e.nrv", 1 << 20, u"Drive E"), g(drive_ + "/g.nrv", 1 << 20, u"Drive G");
  std::ofstream(drive_ + "/locked.nrv") << "x";
  Mount(u"C:\\e.nrv", e, 4);
  Mount(u"C:\\g.nrv", g, 6);
  Register(drive_ + "/e.nrv", 25);
  Register(drive_ + "/g.nrv", 6);
  Register(drive_ + "/locked.nrv", 10);

  uint32_t mask = 0;
  MountedPaths paths;
  ASSERT_EQ(kQueryMountedOk, QueryMountedVolumes(owner_, mask, &paths));
  EXPECT_EQ((1u << 4) | (1u << 6), mask);
  EXPECT_EQ(drive_ + "/e.nrv", paths[4]);
  EXPECT_EQ("", paths[5]);

  std::vector<SecureDriveRecord> list;
  ASSERT_EQ(kRefreshDriveListOk, RefreshDriveList(owner_, list));
  ASSERT_EQ(3u, list.size());
  for (const SecureDriveRecord& r : list) {
    SCOPED_TRACE(r.path);
    if (r.path == drive_ + "/e.nrv") {
      EXPECT_TRUE(r.mounted);
      EXPECT_EQ(4, r.driveNumber);
      EXPECT_EQ(25, r.preferredDriveNumber);
    } else if (r.path == drive_ + "/g.nrv") {
      EXPECT_TRUE(r.mounted);
      EXPECT_EQ(6, r.driveNumber);
    } else {
      EXPECT_FALSE(r.mounted);
      EXPECT_EQ(10, r.driveNumber);
    }
  }

  int drive = -1;
  EXPECT_TRUE(IsContainerMounted(owner_, drive_ + "/g.nrv", &drive));
  EXPECT_EQ(6, drive);
  // Paths compare exactly.
  EXPECT_FALSE(IsContainerMounted(owner_, drive_ + "/G.nrv", &drive));
  EXPECT_FALSE(IsContainerMounted(owner_, drive_ + "/locked.nrv", &drive));

  // Details of a mounted drive: the size from the driver, the rest from the file.
  SecureDriveRecord record;
  record.path = drive_ + "/e.nrv";
  Bytes properties;
  ASSERT_EQ(kReadDriveDetailsOk, ReadDriveDetails(owner_, record, &properties));
  EXPECT_TRUE(record.mounted);
  EXPECT_EQ(FormatVolumeSize(int64_t(e.volumeSize)), record.sizeText);
  EXPECT_EQ(u"Drive E", record.description);
  EXPECT_EQ(u"81-00-00-00-05;", record.groupListText);
  ASSERT_EQ(driver::volume_properties::kSize, properties.size());
  EXPECT_EQ(4u, LoadLe32(&properties[driver::volume_properties::kDriveNumber]));
  EXPECT_EQ(e.volumeSize, LoadLe64(&properties[driver::volume_properties::kVolumeSize]));
}

TEST_F(DriveList, AMissingDaemonShowsOneBoxAndEndsNothing) {
  testing::DialogScript script;
  script.AnswerBox().AnswerBox();
  uint32_t mask = 1;
  EXPECT_EQ(kQueryMountedFailed, QueryMountedVolumes(owner_, mask, nullptr));
  EXPECT_EQ(0u, mask);
  ASSERT_EQ(1u, script.Boxes().size());
  EXPECT_EQ("Driver is Missing", script.Boxes()[0].caption);
  std::string page;
  ASSERT_EQ(0u, settings::ReadPublicText("ui.download_page", page));
  // What is missing here is the daemon; the reinstall advice follows where a
  // download page is set.
  EXPECT_EQ(DaemonNotRunningText() +
                "\n\nThe Norvane encryption driver is not installed properly. Please reinstall the Norvane "
                "software. The latest software version can be found at " + page,
            script.Boxes()[0].text);
  EXPECT_EQ(long(wxICON_ERROR), script.Boxes()[0].icon);
  // The same outage asks nothing more.
  EXPECT_FALSE(IsContainerMounted(owner_, drive_ + "/e.nrv"));
  EXPECT_EQ(1u, script.Boxes().size());

  // The daemon comes: the next request opens the device.
  StartDaemon();
  EXPECT_EQ(kQueryMountedOk, QueryMountedVolumes(owner_, mask, nullptr));
  // It goes: the broken connection fails its request quietly and is let go.
  server_.Stop();
  EXPECT_EQ(kQueryMountedFailed, QueryMountedVolumes(owner_, mask, nullptr));
  EXPECT_EQ(1u, script.Boxes().size());
  // The next request finds no device: a new outage, told once more.
  EXPECT_EQ(kQueryMountedFailed, QueryMountedVolumes(owner_, mask, nullptr));
  EXPECT_EQ(2u, script.Boxes().size());
  // Without an owner nothing is shown; it comes back and the handle reopens.
  EXPECT_EQ(kQueryMountedFailed, QueryMountedVolumes(nullptr, mask, nullptr));
  ASSERT_EQ(driver::ControlServer::StartResult::Started, server_.Start(runDir_));
  EXPECT_EQ(kQueryMountedOk, QueryMountedVolumes(nullptr, mask, nullptr));
  EXPECT_EQ(2u, script.Boxes().size());
}

}  // namespace
}  // namespace Norvane
