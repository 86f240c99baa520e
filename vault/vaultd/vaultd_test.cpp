// norvane-vaultd as its user runs it: it states its role, mounts the vault
// drive, signs in where it can without asking and ends on SIGTERM, taking
// the drive away.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>

#include "core/net/server_test_support.h"
#include "platform/fs_kit/fs_kit.h"
#include "testing/support/command_output.h"
#include "testing/support/test_support.h"

extern char** environ;

namespace Norvane {
namespace {

class VaultProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string entry = *e;
      for (const char* drop : {"NORVANE_REGISTRY_ROOT=", "XDG_DATA_HOME=", "XDG_CONFIG_HOME=", "DBUS_SESSION_BUS_ADDRESS=",
                               "NORVANE_SETTINGS="})
        if (entry.rfind(drop, 0) == 0) goto skip;
      env.push_back(entry);
    skip:;
    }
    env.push_back("NORVANE_REGISTRY_ROOT=" + dir_.path() + "/registry");
    env.push_back("XDG_DATA_HOME=" + dir_.path() + "/data");
    env.push_back("XDG_CONFIG_HOME=" + dir_.path() + "/config");
    env.push_back("DBUS_SESSION_BUS_ADDRESS=unix:path=" + dir_.path() + "/no-bus");
    env_ = env;
  }
  void TearDown() override {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);  // our own child, by its id, when a test failed
      waitpid(pid_, nullptr, 0);
      (void)DetachStaleMount(dir_.path() + "/data/nrv");
    }
    if (out_ >= 0) close(out_);
  }

  void Start() {
    int out[2];
    ASSERT_EQ(pipe(out), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    std::vector<char*> envp;
    for (auto& e : env_) envp.push_back(e.data());
    envp.push_back(nullptr);
    char* argv[] = {const_cast<char*>(NORVANE_VAULTD), nullptr};
    ASSERT_EQ(posix_spawn(&pid_, argv[0], &actions, nullptr, argv, envp.data()), 0);
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    out_ = out[0];
  }
  // The next line, waiting up to 30 s.
  std::string Line() {
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    for (;;) {
      if (const size_t end = buffer_.find('\n'); end != std::string::npos) {
        std::string line = buffer_.substr(0, end);
        buffer_.erase(0, end + 1);
        return line;
      }
      if (std::chrono::steady_clock::now() > limit) return "(nothing)";
      pollfd p{out_, POLLIN, 0};
      if (poll(&p, 1, 200) <= 0) continue;
      char chunk[256];
      const ssize_t n = read(out_, chunk, sizeof chunk);
      if (n <= 0) return "(ended)";
      buffer_.append(chunk, static_cast<size_t>(n));
    }
  }

  test::TempDir dir_{"norvane-vaultd"};
  std::vector<std::string> env_;
  pid_t pid_ = 0;
  int out_ = -1;
  std::string buffer_;
};

TEST_F(VaultProcess, StatesItsRoleMountsTheDriveSignsInWhereItCanAndEndsOnSigterm) {
  std::ofstream(dir_.path() + "/settings.conf") << "vault.default_server = vault.example.test\n";
  env_.push_back("NORVANE_SETTINGS=" + dir_.path() + "/settings.conf");
  Start();
  EXPECT_EQ(Line(), "norvane-vaultd: drive role, home nrv://vault.example.test");
  const std::string mount = dir_.path() + "/data/nrv";
  EXPECT_EQ(Line(), "norvane-vaultd: drive mounted on " + mount);
  // Nobody signed in and nothing to sign in with: no window, no wait.
  EXPECT_EQ(Line(), "norvane-vaultd: not signed in");
  EXPECT_EQ(test::CommandOutputLines("findmnt -n -o FSTYPE,SOURCE '" + mount + "'"),
            std::vector<std::string>{"fuse.nrvfs NorvaneVault"});
  EXPECT_EQ(test::CommandOutputLines("ls '" + mount + "'"), std::vector<std::string>{"vault.example.test"});
  ASSERT_EQ(kill(pid_, SIGTERM), 0);
  EXPECT_EQ(Line(), "norvane-vaultd: ended");
  int status = 0;
  ASSERT_EQ(waitpid(pid_, &status, 0), pid_);
  pid_ = 0;
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  struct stat st {};
  EXPECT_EQ(::stat(mount.c_str(), &st), -1);  // unmounted, its folder gone
  // The vault folder is bookmarked for the file manager.
  std::ifstream bookmarks(dir_.path() + "/config/gtk-3.0/bookmarks");
  std::string line;
  std::getline(bookmarks, line);
  EXPECT_EQ(line, "file://" + dir_.path() + "/data/nrv NorvaneVault");
}

}  // namespace
}  // namespace Norvane
