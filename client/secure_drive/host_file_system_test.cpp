/*
 * Checks the mountinfo parser and the mount lookup against recorded data files, then the whole
 * path once on the running machine. The recorded cases give fixed answers, while the live test
 * asserts only what holds on any Linux host with /proc mounted.
 */
#include "client/secure_drive/host_file_system.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "client/secure_drive/test_containers.h"

namespace Norvane {
namespace {

std::string ReadTestFile(const std::string& name) {
  std::ifstream in(std::string(NORVANE_TEST_DATA_DIR) + "/" + name);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The lookup compares unescaped paths, so the \040 in a data file's path must become a real space
// first.
std::string Spaces(std::string s) {
  for (size_t at; (at = s.find("\\040")) != std::string::npos;) s.replace(at, 4, " ");
  return s;
}

TEST(HostFileSystem, ParsesMountInfo) {
  const std::vector<MountInfoEntry> mounts = ParseMountInfo(ReadTestFile("mountinfo.txt"));
  ASSERT_EQ(9u, mounts.size());  // the four malformed lines are left out
  EXPECT_EQ("/media/usb stick", mounts[2].mountPoint);
  EXPECT_EQ(8u, mounts[2].major);
  EXPECT_EQ(17u, mounts[2].minor);
  EXPECT_EQ("vfat", mounts[2].type);
  EXPECT_EQ("/backup", mounts[5].root);
  EXPECT_EQ("tmpfs", mounts[4].type);  // past two optional fields
}

TEST(HostFileSystem, TypeOfTheMountHoldingAPath) {
  const std::vector<MountInfoEntry> mounts = ParseMountInfo(ReadTestFile("mountinfo.txt"));
  for (const test::DataLine& line : test::ReadDataFile("host_file_system.txt")) {
    SCOPED_TRACE(testing::Message() << "host_file_system.txt:" << line.number);
    ASSERT_EQ(3u, line.fields.size());
    const std::string& device = line.fields[0];
    const size_t colon = device.find(':');
    const uint32_t major = static_cast<uint32_t>(std::stoul(device.substr(0, colon)));
    const uint32_t minor = static_cast<uint32_t>(std::stoul(device.substr(colon + 1)));
    EXPECT_EQ(line.fields[2], FileSystemTypeFor(mounts, major, minor, Spaces(line.fields[1])));
  }
  // Without mounts there is nothing to match, and a relative path lies below no mount point, not
  // even "/". Both give an empty type.
  EXPECT_EQ("", FileSystemTypeFor({}, 8, 1, "/a"));
  EXPECT_EQ("", FileSystemTypeFor(mounts, 8, 1, "relative/path"));
}

TEST(HostFileSystem, FatInAnyForm) {
  for (const char* type : {"vfat", "msdos", "exfat", "FAT32", "umsdos"}) EXPECT_TRUE(IsFatFileSystemType(type)) << type;
  for (const char* type : {"ext4", "tmpfs", "btrfs", "ntfs3", "fuseblk", ""}) EXPECT_FALSE(IsFatFileSystemType(type)) << type;
}

// The scratch folder's type depends on the machine, so it only has to be non-empty. /proc/self is
// a link whose target is still below /proc, and the missing file fails at stat.
TEST(HostFileSystem, OfThisMachine) {
  test::ScratchDir dir;
  EXPECT_NE("", HostFileSystemType(dir.path()));
  EXPECT_EQ("proc", HostFileSystemType("/proc/self"));
  EXPECT_EQ("", HostFileSystemType(dir / "missing"));
}

}  // namespace
}  // namespace Norvane
