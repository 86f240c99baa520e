/*
 * Checks the path functions against rows of split_paths.txt, then link text and the process image
 * check by hand. The suite points the mount folder and the class id at fixed values before its
 * first test, so the expected results can be built from the two constants below.
 */
#include "vault/paths/shell_paths.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "core/token/codec/text.h"
#include "platform/settings.h"
#include "testing/support/test_support.h"
#include "vault/process/process_image.h"

namespace Norvane {
namespace {

constexpr char kMountFolder[] = "/tmp/norvane-data/nrv";
constexpr char kClassId[] = "5D1A1C2E-0B7F-4A53-9C6E-1F2A3B4C5D6E";

// The mount folder comes from XDG_DATA_HOME (read once per process) and the
// class id from a settings file of the test's own.
class ShellPaths : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ::setenv("XDG_DATA_HOME", "/tmp/norvane-data", 1);
    // An unset variable leaves saved_ empty, which the teardown takes as the order to unset it
    // again.
    if (const char* old = std::getenv("NORVANE_SETTINGS")) saved_ = old;
    std::ofstream(settings_.path() + "/settings.conf") << "vault.shell_class_id = " << kClassId << "\n";
    ::setenv("NORVANE_SETTINGS", (settings_.path() + "/settings.conf").c_str(), 1);
    settings::Reload();
  }
  static void TearDownTestSuite() {
    if (saved_.empty()) ::unsetenv("NORVANE_SETTINGS");
    else ::setenv("NORVANE_SETTINGS", saved_.c_str(), 1);
    settings::Reload();
  }
  static inline std::string saved_;
  static inline test::TempDir settings_{"norvane-shell-paths"};
};

TEST_F(ShellPaths, SplitAndMappingTable) {
  // Every "drive" row builds on this folder, so a different one, kept from an earlier call in the
  // process, stops the test here.
  ASSERT_EQ(GetVaultMountFolder(), kMountFolder);
  const std::u16string shellPrefix = Utf8ToWide(std::string("shell:::{") + kClassId + "}");
  int cases = 0;
  for (const test::DataLine& line : test::ReadDataFile("split_paths.txt")) {
    const auto& f = line.fields;
    SCOPED_TRACE("split_paths.txt:" + std::to_string(line.number) + " " + f.at(1));
    ++cases;
    if (f[0] == "split") {
      ASSERT_EQ(f.size(), 5u);
      EXPECT_EQ(LastPathComponent(f[1]), f[2]);
      // The marker shows whether the call wrote the name, even when the expected name is empty.
      std::string name = "unset";
      EXPECT_EQ(SplitParentPath(f[1], &name), f[3]);
      EXPECT_EQ(name, f[4]);
      EXPECT_EQ(SplitParentPath(f[1]), f[3]);
    } else if (f[0] == "drive") {
      ASSERT_EQ(f.size(), 3u);
      EXPECT_EQ(VaultUrlToDrivePath(f[1]), f[2] == "refused" ? "" : kMountFolder + f[2]);
    } else if (f[0] == "shell") {
      ASSERT_EQ(f.size(), 3u);
      EXPECT_EQ(VaultUrlToShellPath(f[1]), f[2] == "refused" ? u"" : shellPrefix + Utf8ToWide(f[2]));
    } else {
      ADD_FAILURE() << "unknown case kind " << f[0];
    }
  }
  // A data file that yields no rows would otherwise pass.
  EXPECT_GT(cases, 0);
}

TEST_F(ShellPaths, LinkTextKeepsNeitherPortNorQuery) {
  VaultUrl url;
  url.type = VAULT_URL_PATH;
  url.host = "h";
  url.port = 8443;
  url.vault = "1ABCDEF0123";
  url.path = "/a/b";
  url.value = "x";
  url.hardwareSession = 1;
  EXPECT_EQ(VaultUrlToText(url), "nrv://h/1ABCDEF0123/a/b");
  // The vault is still set, so its absence from the text below comes from the link type alone.
  url.type = VAULT_URL_ROOT;
  url.path = "/80-01-02-03-04";
  EXPECT_EQ(VaultUrlToText(url), "nrv://h/80-01-02-03-04");
}

// The leading slash ties the match to the start of a path component.
TEST(ProcessImage, ContainsTheTestProgramsNameWithItsCase) {
  EXPECT_TRUE(ProcessImageContains("/nrvfs_tests"));
  EXPECT_FALSE(ProcessImageContains("/NRVFS_TESTS"));
  EXPECT_FALSE(ProcessImageContains("/explorer.exe"));
}

}  // namespace
}  // namespace Norvane
