/*
 * Runs the settings reader against real files in a temporary folder that NORVANE_SETTINGS points
 * into. The reader keeps its first result, so Write ends with Reload, and cases that change the
 * file in other ways call Reload themselves. The cases cover parsing, the error texts, and refusal
 * by mode, file type or folder. The last test stands outside the fixture and checks the switch
 * that makes the environment irrelevant.
 */
#include "platform/settings.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>

#include "platform/fixed_paths.h"
#include "platform/registry.h"
#include "platform/win32_errors.h"
#include "testing/support/as_nobody.h"

namespace Norvane::settings {
namespace {

class SettingsFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* old = std::getenv("NORVANE_SETTINGS");
    // Copied at once, because the setenv below may invalidate the pointer from getenv.
    if (old) saved_ = old;
    // The pid keeps test processes that run at the same time out of each other's folder.
    dir_ = std::filesystem::temp_directory_path() /
           ("norvane-settings-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir_);
    path_ = dir_ / "settings.conf";
    setenv("NORVANE_SETTINGS", path_.c_str(), 1);
  }
  void TearDown() override {
    std::filesystem::remove_all(dir_);
    // An empty variable is restored as unset; SettingsPath treats the two alike.
    if (saved_.empty()) unsetenv("NORVANE_SETTINGS");
    else setenv("NORVANE_SETTINGS", saved_.c_str(), 1);
    // Drops the values of the removed file, so that later tests in this process do not read them.
    Reload();
  }
  void Write(const std::string& text, mode_t mode = 0644) {
    // The temporary stream closes at the end of this statement, so the text is on file before
    // Reload.
    std::ofstream(path_) << text;
    // Set explicitly, since the mode of a new file depends on the umask.
    chmod(path_.c_str(), mode);
    Reload();
  }
  std::string saved_;
  std::filesystem::path dir_, path_;
};

TEST_F(SettingsFileTest, ReadsHexAndText) {
  // The key has 12 hex digits with a space and a colon between them, so 6 bytes; the space before
  // its name is trimmed.
  Write("# comment\n card.key = 00112233 44:55\nportal.host = portal.example\n\n");
  SecretBuffer key;
  ASSERT_EQ(ReadBytes("card.key", key), ERROR_SUCCESS);
  const uint8_t want[] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55};
  EXPECT_TRUE(key.Equals(want));
  std::string host;
  ASSERT_EQ(ReadPublicText("portal.host", host), ERROR_SUCCESS);
  EXPECT_EQ(host, "portal.example");
  // The length counts decoded bytes, not the 14 characters of the text.
  EXPECT_EQ(ReadBytes("card.key", 6, key), ERROR_SUCCESS);
}

TEST_F(SettingsFileTest, ErrorsNameTheSettingButNeverTheValue) {
  // The first value fails only at its fifth character, after two good bytes; the second is valid
  // hex but 2 bytes long where 16 are asked for.
  Write("card.key = 0011zz\nshort.key = 0011\n");
  struct Case {
    const char* name;
    // 0 selects the overload that does not check the length.
    size_t size;
    uint32_t result;
  } cases[] = {
      {"missing.key", 0, ERROR_NOT_FOUND},
      {"card.key", 0, ERROR_INVALID_DATA},
      {"short.key", 16, ERROR_INVALID_DATA},
  };
  for (const auto& c : cases) {
    SecretBuffer out;
    std::string error;
    uint32_t r = c.size ? ReadBytes(c.name, c.size, out, &error) : ReadBytes(c.name, out, &error);
    EXPECT_EQ(r, c.result) << c.name;
    EXPECT_NE(error.find(c.name), std::string::npos) << error;
    // Both values begin with 0011, so finding it would mean that the message repeats the value.
    EXPECT_EQ(error.find("0011"), std::string::npos) << error;
  }
}

TEST_F(SettingsFileTest, FileThatOthersCanWriteIsRefused) {
  // The line itself is well formed, so only the mode can cause the refusal.
  Write("card.key = 0011\n", 0666);
  SecretBuffer out;
  std::string error;
  EXPECT_EQ(ReadBytes("card.key", out, &error), ERROR_ACCESS_DENIED);
  EXPECT_NE(error.find("can be written by other users"), std::string::npos) << error;
  EXPECT_NE(error.find("card.key"), std::string::npos) << error;
}

TEST_F(SettingsFileTest, AFileThatIsThereButUnusableIsNoMissingFile) {
  Write("card.key = 0011\n");
  const std::filesystem::path real = dir_ / "real.conf";
  // Frees the path for each case and keeps a good file beside it, to link to or copy from.
  std::filesystem::rename(path_, real);
  struct Case {
    const char* name;
    std::function<void()> make;
    uint32_t result;
  };
  const Case cases[] = {
      {"link at the path", [&] { std::filesystem::create_symlink(real, path_); }, ERROR_ACCESS_DENIED},
      // Must not wait for a writer.
      {"FIFO at the path", [&] { ASSERT_EQ(mkfifo(path_.c_str(), 0600), 0); }, ERROR_INVALID_DATA},
      {"folder at the path", [&] { std::filesystem::create_directory(path_); }, ERROR_INVALID_DATA},
      {"folder others can write",
       [&] {
         std::filesystem::copy_file(real, path_);
         chmod(dir_.c_str(), 0777);
       },
       ERROR_ACCESS_DENIED},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.make();
    // Without this, each case after the first would get the first one's stored result.
    Reload();
    SecretBuffer out;
    EXPECT_EQ(ReadBytes("card.key", out), c.result);
    // Undoes the folder mode and frees the path for the next case. Removing a link leaves its
    // target in place.
    chmod(dir_.c_str(), 0755);
    std::filesystem::remove(path_);
  }
  // A sticky folder (as /tmp) keeps others from replacing the file.
  std::filesystem::copy_file(real, path_);
  // The same write bits as in the refused case plus the sticky bit, so that bit alone explains the
  // different result.
  chmod(dir_.c_str(), 01777);
  Reload();
  SecretBuffer out;
  EXPECT_EQ(ReadBytes("card.key", out), ERROR_SUCCESS);
  chmod(dir_.c_str(), 0755);
}

TEST_F(SettingsFileTest, MissingFileAndMalformedLine) {
  SecretBuffer out;
  // Nothing has been written yet, so the load finds an empty folder.
  Reload();
  EXPECT_EQ(ReadBytes("x", out), ERROR_FILE_NOT_FOUND);
  Write("just words without equals\n");
  // The name "x" is not in the file either, but the malformed line fails the load before any name
  // is looked up.
  EXPECT_EQ(ReadBytes("x", out), ERROR_INVALID_DATA);
}

// Once a process has fixed its paths, the environment no longer moves the
// settings file or the machine hive (checked in a child: the switch is for
// the rest of the process).
TEST(FixedSystemPaths, TheEnvironmentNoLongerMovesTrustedFiles) {
  const std::vector<uint32_t> answers = test::AsUser(0, [] {
    setenv("NORVANE_SETTINGS", "/tmp/elsewhere.conf", 1);
    setenv("NORVANE_REGISTRY_ROOT", "/tmp/elsewhere", 1);
    // Shows that the variables did move both paths before the switch; otherwise the two later
    // answers would prove nothing.
    const bool movedBefore = SettingsPath() == "/tmp/elsewhere.conf" &&
                             registry::MachineHiveFolder() == "/tmp/elsewhere/machine";
    UseFixedSystemPaths();
    return std::vector<uint32_t>{movedBefore, SettingsPath() == "/etc/norvane/settings.conf",
                                 registry::MachineHiveFolder() == "/var/lib/norvane"};
  });
  EXPECT_EQ((std::vector<uint32_t>{1, 1, 1}), answers);
}

}  // namespace
}  // namespace Norvane::settings
