/*
 * These tests fix the arithmetic and path rules behind the primary drive dialog: initial size,
 * required space, small-size test, user-dirs parsing, folder nesting and supported locations. The
 * size and parsing tests pass plain values. The nesting and location tests build paths under a
 * temporary directory, because links have to be resolved on a real file system.
 */
#include "client/pages/create_primary/primary_drive_rules.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "testing/support/test_support.h"

namespace Norvane {
namespace {

constexpr uint64_t kMiB = uint64_t(1) << 20, kGiB = uint64_t(1) << 30;

TEST(PrimaryDriveRules, InitialSizeIsHalfRoundedUpToAGibWhileItFits) {
  EXPECT_EQ(InitialPrimarySize(200 * kGiB), 100 * kGiB);
  // Half of 3 GiB is 1.5, which rounds up to 2 and is still below 3. With 800 MiB the rounded 1
  // GiB would not fit, so the plain half of 400 MiB stays.
  EXPECT_EQ(InitialPrimarySize(3 * kGiB), 2 * kGiB);
  EXPECT_EQ(InitialPrimarySize(3 * kGiB / 2), 1 * kGiB);
  EXPECT_EQ(InitialPrimarySize(800 * kMiB), 400 * kMiB);
  EXPECT_EQ(InitialPrimarySize(0), 0u);
}

TEST(PrimaryDriveRules, RequiredSpaceAndTheSmallSizeTest) {
  // UINT64_MAX stands for an unknown size and must count 0 instead of overflowing the sum.
  const std::array<uint64_t, 4> sizes = {1000, 5 * kMiB, UINT64_MAX, 0};
  EXPECT_EQ(PrimarySpaceRequired(sizes, {false, false, false, false}), 66560u) << "65792 rounded up";
  EXPECT_EQ(PrimarySpaceRequired(sizes, {false, false, true, true}), 66560u) << "unknown and unmeasured count 0";
  EXPECT_EQ(PrimarySpaceRequired(sizes, {true, true, false, false}) % 1024, 0u);

  EXPECT_TRUE(IsSmallPrimarySize(3 * kGiB, 66560, 10 * kGiB));
  EXPECT_FALSE(IsSmallPrimarySize(4 * kGiB, 66560, 10 * kGiB));
  EXPECT_FALSE(IsSmallPrimarySize(1 * kGiB, 66560, 5 * kGiB)) << "exactly 5 GiB is not more";
  // Twice 60 MiB is 120 MiB, which fits in 1 GiB, so 100 MiB is small. With 110 MiB available it
  // does not fit and the rule is dropped.
  EXPECT_TRUE(IsSmallPrimarySize(100 * kMiB, 60 * kMiB, 1 * kGiB));
  EXPECT_FALSE(IsSmallPrimarySize(100 * kMiB, 60 * kMiB, 110 * kMiB)) << "twice does not fit";
}

TEST(PrimaryDriveRules, UserDirsAreParsedAndTheHomeItselfIsNoFolder) {
  const UserFolders f = ParseUserDirs(
      "# written by xdg-user-dirs-update\n"
      "XDG_DESKTOP_DIR=\"$HOME/Desktop\"\n"
      "XDG_DOCUMENTS_DIR=\"$HOME/My Documents\"\n"
      "XDG_PICTURES_DIR=\"$HOME/My Documents/Pictures\"\n"
      "XDG_VIDEOS_DIR=\"$HOME/\"\n"
      "XDG_MUSIC_DIR=\"/srv/music/a\\\"b\"\n"
      "XDG_DOWNLOAD_DIR=$HOME/unquoted\n"
      "garbage line\n",
      "/home/ann");
  EXPECT_EQ(f.desktop.value_or("-"), "/home/ann/Desktop");
  EXPECT_EQ(f.folders[0].value_or("-"), "/home/ann/My Documents");
  EXPECT_EQ(f.folders[1].value_or("-"), "/home/ann/My Documents/Pictures");
  EXPECT_FALSE(f.folders[2]) << "the home itself";
  EXPECT_EQ(f.folders[3].value_or("-"), "/srv/music/a\"b");
  EXPECT_FALSE(ParseUserDirs("XDG_MUSIC_DIR=\"relative\"\n", "/home/ann").folders[3]);
}

TEST(PrimaryDriveRules, NestingComparesWholeComponentsAfterLinks) {
  test::TempDir dir;
  namespace fs = std::filesystem;
  const std::string d = dir.path();
  for (const char* f : {"/Docs/Pictures", "/DocsExtra", "/media/Music"}) fs::create_directories(d + f);
  fs::create_directory_symlink(d + "/media", d + "/Videos");
  const PrimaryFolderPaths paths = {d + "/Docs", d + "/Docs/Pictures", d + "/Videos", d + "/Videos/Music"};
  // Results are 1-based: Pictures lies in folder 1, and Music lies in folder 3 once the Videos
  // link is resolved.
  EXPECT_EQ(FolderNesting(paths), (std::array<int, 4>{0, 1, 0, 3}));
  const PrimaryFolderPaths prefixOnly = {d + "/Docs", d + "/DocsExtra", std::nullopt, d + "/docs/x"};
  EXPECT_EQ(FolderNesting(prefixOnly), (std::array<int, 4>{0, 0, 0, 0})) << "no substring, no case folding";
}

TEST(PrimaryDriveRules, ALocalFolderIsASupportedLocation) {
  test::TempDir dir;
  // Neither the folder nor the file exists yet, and the answer must still be supported.
  EXPECT_FALSE(IsUnsupportedPrimaryLocation(dir.path() + "/new/drive.nrv"));
}

}  // namespace
}  // namespace Norvane
