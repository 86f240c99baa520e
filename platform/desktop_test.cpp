// The desktop doors of the drive engine: volume announcements between our
// own programs, the drive-folder opener and the host-volume query.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <vector>

#include "platform/drive_opener.h"
#include "platform/host_volume.h"
#include "platform/instance_finder.h"
#include "platform/program_start.h"
#include "platform/volume_broadcast.h"
#include "platform/win32_errors.h"
#include "testing/support/test_support.h"

namespace Norvane {
namespace {

// Gives each test a temporary directory of its own as the runtime directory.
class Desktop : public ::testing::Test {
 protected:
  // The XDG rules want the runtime directory closed to other users, hence mode 0700 before it is
  // announced.
  void SetUp() override {
    ::chmod(dir_.path().c_str(), 0700);
    setenv("XDG_RUNTIME_DIR", dir_.path().c_str(), 1);
  }
  // The starter set by the drive test refers to that test's local vector, so it must not stay
  // installed for later tests.
  void TearDown() override { SetProgramStarterForTesting({}); }
  test::TempDir dir_;
};

TEST_F(Desktop, AnnouncementsReachEveryListenerAndWaitForTheirHandlers) {
  // Guards both vectors, which the handlers fill.
  std::mutex m;
  std::vector<VolumeChange> first, second;
  VolumeChangeListener a, b;
  ASSERT_TRUE(a.Start([&](const VolumeChange& c) { std::lock_guard l(m); first.push_back(c); }));
  // Only one listener per process binds its name: the second takes over.
  EXPECT_EQ(1, BroadcastVolumeMessage({DBT_DEVICEARRIVAL, 1u << 4}));
  ASSERT_TRUE(b.Start([&](const VolumeChange& c) { std::lock_guard l(m); second.push_back(c); }));
  a.Stop();
  // In the unit mask bit 0 is drive A, so 1 << 4 above is E and 0x30 is E and F together.
  EXPECT_EQ(1, BroadcastVolumeMessage({DBT_DEVICEREMOVECOMPLETE, 0x30}));
  // Taken only after the last broadcast: the handlers lock the same mutex, and a broadcast waiting
  // for them could not finish.
  std::lock_guard l(m);
  EXPECT_EQ(first, (std::vector<VolumeChange>{{DBT_DEVICEARRIVAL, 1u << 4}}));
  EXPECT_EQ(second, (std::vector<VolumeChange>{{DBT_DEVICEREMOVECOMPLETE, 0x30}}));
}

TEST_F(Desktop, ASilentOrDeadListenerCostsOnlyItsTimeOut) {
  // A socket that accepts and never answers, and one nobody listens on.
  std::string path = FinderFolder() + "/volume-1.sock";
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strcpy(addr.sun_path, path.c_str());
  ASSERT_EQ(0, ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr));
  // The kernel completes connections from the backlog without an accept, so the sender connects
  // and then gets no answer.
  ASSERT_EQ(0, ::listen(fd, 4));
  // An ordinary file under a socket's name: a connection to it fails.
  std::ofstream(FinderFolder() + "/volume-2.sock") << "";
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(0, BroadcastVolumeMessage({DBT_DEVICEREMOVEPENDING, 1}, 200));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  ::close(fd);
}

TEST_F(Desktop, TheMessageIsTheVolumeRecord) {
  auto m = EncodeVolumeChange({DBT_DEVICEREMOVEPENDING, 0x02000001});
  // Six little-endian words: the event 0x8003, the record size 0x14 (20), the device type 2 for a
  // volume, a reserved 0, the unit mask 0x02000001, and 0 for flags and padding.
  EXPECT_EQ(test::ToHex({m.begin(), m.end()}), "038000001400000002000000000000000100000200000000");
  VolumeChange c;
  EXPECT_TRUE(DecodeVolumeChange(m.data(), m.size(), c));
  // Byte 8 is the low byte of the device type; 3 is no longer a volume.
  m[8] = 3;
  EXPECT_FALSE(DecodeVolumeChange(m.data(), m.size(), c));
}

TEST_F(Desktop, ADriveOpensOnlyThroughItsMappedFolder) {
  std::vector<std::vector<std::string>> starts;
  // Records the command line and reports a successful start, so no real program runs.
  SetProgramStarterForTesting([&](const std::vector<std::string>& argv) {
    starts.push_back(argv);
    return 0;
  });
  std::string folder = dir_.path() + "/drives/E";
  std::filesystem::create_directories(folder);
  PathMap map;
  ASSERT_TRUE(map.SetDrive(u'E', folder));
  ASSERT_TRUE(map.SetDrive(u'F', dir_.path() + "/gone"));
  EXPECT_EQ(ERROR_SUCCESS, OpenDriveFolder(u'E', map));
  EXPECT_EQ(ERROR_PATH_NOT_FOUND, OpenDriveFolder(u'F', map));
  EXPECT_EQ(ERROR_PATH_NOT_FOUND, OpenDriveFolder(u'G', map));
  EXPECT_EQ(starts, (std::vector<std::vector<std::string>>{{"xdg-open", folder}}));
}

TEST_F(Desktop, HostVolumeOfAFileAndOfAPathNotMadeYet) {
  HostVolumeInfo info;
  EXPECT_TRUE(QueryHostVolume(dir_.path() + "/not/yet.nrv", info));
  EXPECT_GE(info.bytesPerSector, 512u);
  EXPECT_FALSE(info.readOnly);
  HostVolumeInfo untouched{7, true};
  // A refused query must leave the caller's structure as it was.
  EXPECT_FALSE(QueryHostVolume("relative.nrv", untouched));
  EXPECT_EQ(7u, untouched.bytesPerSector);
}

}  // namespace
}  // namespace Norvane
