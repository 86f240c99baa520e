#include "client/program/file_argument.h"

#include <gtest/gtest.h>

namespace Norvane {
namespace {

class FileArgumentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(map_.SetDrive(u'Z', "/mnt/z"));         // a network drive
    ASSERT_TRUE(map_.SetDrive(u'E', "/media/secure"));  // a local drive
    ASSERT_TRUE(map_.SetShare(u"fileserver", u"Drives", "/srv/drives"));
  }
  std::string Resolve(std::string_view text) {
    return ResolveFileArgument(
        text, map_, [](char16_t letter) { return letter == u'Z' ? std::u16string(u"\\\\FileServer\\drives") : u""; },
        "/home/ann/work");
  }
  PathMap map_;
};

TEST_F(FileArgumentTest, AMappedNetworkDriveGivesTheSharesPath) {
  EXPECT_EQ(Resolve("Z:\\Drives\\My.nrv"), "/srv/drives/Drives/My.nrv");
  EXPECT_EQ(Resolve("z:\\Drives\\.\\x\\..\\My.nrv"), "/srv/drives/Drives/My.nrv");
  // The same file through the drive's folder, and through the share itself.
  EXPECT_EQ(Resolve("/mnt/z/Drives/My.nrv"), "/srv/drives/Drives/My.nrv");
  EXPECT_EQ(Resolve("\\\\fileserver\\drives\\Drives\\My.nrv"), "/srv/drives/Drives/My.nrv");
}

TEST_F(FileArgumentTest, OtherPathsKeepTheirFullLocalForm) {
  EXPECT_EQ(Resolve("E:\\Vault.nrv"), "/media/secure/Vault.nrv");
  EXPECT_EQ(Resolve("/media/secure/Vault.nrv"), "/media/secure/Vault.nrv");
  EXPECT_EQ(Resolve("My.nrv"), "/home/ann/work/My.nrv");
  EXPECT_EQ(Resolve("../x/./My.nrv"), "/home/ann/x/My.nrv");
  EXPECT_EQ(Resolve("10"), "/home/ann/work/10");
  // Names differ by case: two files, compared exactly.
  EXPECT_EQ(Resolve("/Mnt/z/My.nrv"), "/Mnt/z/My.nrv");
  // A folder whose name only begins like the drive's is not on it.
  EXPECT_EQ(Resolve("/mnt/zz/My.nrv"), "/mnt/zz/My.nrv");
}

TEST_F(FileArgumentTest, NoFullPathForWhatTheMapDoesNotKnow) {
  EXPECT_EQ(Resolve(""), "");
  EXPECT_EQ(Resolve("Q:\\My.nrv"), "");
  EXPECT_EQ(Resolve("\\\\other\\share\\My.nrv"), "");
  EXPECT_EQ(Resolve("E:\\..\\..\\etc\\passwd"), "");
}

TEST_F(FileArgumentTest, ANetworkDriveWhoseShareIsUnknownStaysLocal) {
  auto resolve = [&](std::string_view text) {
    return ResolveFileArgument(text, map_, [](char16_t) { return std::u16string(u"\\\\nowhere\\x"); }, "/");
  };
  EXPECT_EQ(resolve("Z:\\My.nrv"), "/mnt/z/My.nrv");
  EXPECT_EQ(resolve("/mnt/z/My.nrv"), "/mnt/z/My.nrv");
}

}  // namespace
}  // namespace Norvane
