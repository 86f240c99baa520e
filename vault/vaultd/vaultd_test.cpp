// norvane-vaultd as its user runs it: it states its role, mounts the vault
// drive, signs in where it can without asking, ends on SIGTERM taking the
// drive away, and runs once per user session.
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
#include <thread>

#include "core/net/server_test_support.h"
#include "platform/fs_kit/fs_kit.h"
#include "platform/vault_host.h"
#include "testing/support/as_nobody.h"
#include "testing/support/command_output.h"
#include "testing/support/test_support.h"

extern char** environ;

namespace Norvane {
namespace {

// One started program: its standard output through a pipe, its standard
// error into a file.
struct Child {
  pid_t pid = 0;
  int out = -1;
  std::string buffer;
  std::string errFile;

  // The next line, waiting up to 30 s.
  std::string Line() {
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    for (;;) {
      if (const size_t end = buffer.find('\n'); end != std::string::npos) {
        std::string line = buffer.substr(0, end);
        buffer.erase(0, end + 1);
        return line;
      }
      if (std::chrono::steady_clock::now() > limit) return "(nothing)";
      pollfd p{out, POLLIN, 0};
      if (poll(&p, 1, 200) <= 0) continue;
      char chunk[256];
      const ssize_t n = read(out, chunk, sizeof chunk);
      if (n <= 0) return "(ended)";
      buffer.append(chunk, static_cast<size_t>(n));
    }
  }
  // The exit status, -1 when it did not end by itself within 30 s.
  int Wait() {
    for (int i = 0; i < 300; ++i) {
      int status = 0;
      if (waitpid(pid, &status, WNOHANG) == pid) {
        pid = 0;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return -1;
  }
  std::string Errors() const {
    std::ifstream in(errFile);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  ~Child() {
    if (pid > 0) {
      kill(pid, SIGKILL);  // our own child, by its id, when a test failed
      waitpid(pid, nullptr, 0);
    }
    if (out >= 0) close(out);
  }
};

class VaultProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string entry = *e;
      for (const char* drop : {"NORVANE_REGISTRY_ROOT=", "XDG_DATA_HOME=", "XDG_CONFIG_HOME=", "DBUS_SESSION_BUS_ADDRESS=",
                               "NORVANE_SETTINGS=", "XDG_RUNTIME_DIR=", "XDG_SESSION_ID="})
        if (entry.rfind(drop, 0) == 0) goto skip;
      env.push_back(entry);
    skip:;
    }
    env.push_back("NORVANE_REGISTRY_ROOT=" + dir_.path() + "/registry");
    env.push_back("XDG_DATA_HOME=" + dir_.path() + "/data");
    env.push_back("XDG_CONFIG_HOME=" + dir_.path() + "/config");
    env.push_back("DBUS_SESSION_BUS_ADDRESS=unix:path=" + dir_.path() + "/no-bus");
    // A session of its own: the instance socket is this test's alone.
    ASSERT_EQ(mkdir((dir_.path() + "/run").c_str(), 0700), 0);
    env.push_back("XDG_RUNTIME_DIR=" + dir_.path() + "/run");
    env.push_back("XDG_SESSION_ID=vaultd-test");
    env_ = env;
  }
  // The children are gone by now; a killed one leaves its mount behind.
  void TearDown() override { (void)DetachStaleMount(MountPoint()); }
  std::string MountPoint() const { return dir_.path() + "/data/nrv"; }

  void Start(Child& child) {
    int out[2];
    ASSERT_EQ(pipe(out), 0);
    child.errFile = dir_.path() + "/stderr-" + std::to_string(++started_);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, child.errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    std::vector<char*> envp;
    for (auto& e : env_) envp.push_back(e.data());
    envp.push_back(nullptr);
    char* argv[] = {const_cast<char*>(NORVANE_VAULTD), nullptr};
    ASSERT_EQ(posix_spawn(&child.pid, argv[0], &actions, nullptr, argv, envp.data()), 0);
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    child.out = out[0];
  }
  void UseDefaultServer() {
    std::ofstream(dir_.path() + "/settings.conf") << "vault.default_server = vault.example.test\n";
    env_.push_back("NORVANE_SETTINGS=" + dir_.path() + "/settings.conf");
  }

  test::TempDir dir_{"norvane-vaultd"};
  std::vector<std::string> env_;
  int started_ = 0;
};

TEST_F(VaultProcess, StatesItsRoleMountsTheDriveSignsInWhereItCanAndEndsOnSigterm) {
  UseDefaultServer();
  Child vaultd;
  ASSERT_NO_FATAL_FAILURE(Start(vaultd));
  EXPECT_EQ(vaultd.Line(), "norvane-vaultd: drive role, home nrv://vault.example.test");
  const std::string mount = MountPoint();
  EXPECT_EQ(vaultd.Line(), "norvane-vaultd: drive mounted on " + mount);
  // Nobody signed in and nothing to sign in with: no window, no wait.
  EXPECT_EQ(vaultd.Line(), "norvane-vaultd: not signed in");
  // PINs pass through it: no core file.
  EXPECT_EQ(test::CommandOutputLines("awk '/^Max core file size/ {print $5, $6}' /proc/" +
                                     std::to_string(vaultd.pid) + "/limits"),
            std::vector<std::string>{"0 0"});
  EXPECT_EQ(test::CommandOutputLines("findmnt -n -o FSTYPE,SOURCE '" + mount + "'"),
            std::vector<std::string>{"fuse.nrvfs NorvaneVault"});
  EXPECT_EQ(test::CommandOutputLines("ls '" + mount + "'"), std::vector<std::string>{"vault.example.test"});
  ASSERT_EQ(kill(vaultd.pid, SIGTERM), 0);
  EXPECT_EQ(vaultd.Line(), "norvane-vaultd: ended");
  EXPECT_EQ(vaultd.Wait(), 0);
  struct stat st {};
  EXPECT_EQ(::stat(mount.c_str(), &st), -1);  // unmounted, its folder gone
  // The vault folder is bookmarked for the file manager.
  std::ifstream bookmarks(dir_.path() + "/config/gtk-3.0/bookmarks");
  std::string line;
  std::getline(bookmarks, line);
  EXPECT_EQ(line, "file://" + dir_.path() + "/data/nrv NorvaneVault");
}

TEST_F(VaultProcess, OnePerSessionASecondStartSaysSoAndEnds1) {
  UseDefaultServer();
  Child first;
  ASSERT_NO_FATAL_FAILURE(Start(first));
  ASSERT_EQ(first.Line(), "norvane-vaultd: drive role, home nrv://vault.example.test");
  ASSERT_EQ(first.Line(), "norvane-vaultd: drive mounted on " + MountPoint());
  ASSERT_EQ(first.Line(), "norvane-vaultd: not signed in");

  Child second;
  ASSERT_NO_FATAL_FAILURE(Start(second));
  EXPECT_EQ(second.Wait(), 1);
  EXPECT_EQ(second.Line(), "(ended)") << "the library was never started";
  EXPECT_EQ(second.Errors(), "norvane-vaultd: already running in this session\n");
  EXPECT_EQ(kill(first.pid, 0), 0) << "the first runs on";

  // A killed instance leaves its socket behind: the next start replaces it.
  ASSERT_EQ(kill(first.pid, SIGKILL), 0);
  EXPECT_EQ(first.Wait(), 128 + SIGKILL);
  Child third;
  ASSERT_NO_FATAL_FAILURE(Start(third));
  EXPECT_EQ(third.Line(), "norvane-vaultd: drive role, home nrv://vault.example.test");
  // Its stale mount is detached and the drive mounted again in its place.
  EXPECT_EQ(third.Line(), "norvane-vaultd: drive mounted on " + MountPoint());
  EXPECT_EQ(third.Line(), "norvane-vaultd: not signed in");
  ASSERT_EQ(kill(third.pid, SIGTERM), 0);
  EXPECT_EQ(third.Wait(), 0);
}

// The file manager's extension reaches it through its instance socket:
// from this user's processes only.
TEST_F(VaultProcess, AnswersTheFileManagersExtensionOnlyFromItsOwnUser) {
  UseDefaultServer();
  Child vaultd;
  ASSERT_NO_FATAL_FAILURE(Start(vaultd));
  ASSERT_EQ(vaultd.Line(), "norvane-vaultd: drive role, home nrv://vault.example.test");
  ASSERT_EQ(vaultd.Line(), "norvane-vaultd: drive mounted on " + MountPoint());
  ASSERT_EQ(vaultd.Line(), "norvane-vaultd: not signed in");

  // In its session, as the extension in the user's file manager is.
  struct SessionEnvironment {
    explicit SessionEnvironment(const std::string& run) {
      for (const char* name : {"XDG_RUNTIME_DIR", "XDG_SESSION_ID"})
        if (const char* value = std::getenv(name)) saved.emplace_back(name, value);
      ::setenv("XDG_RUNTIME_DIR", run.c_str(), 1);
      ::setenv("XDG_SESSION_ID", "vaultd-test", 1);
    }
    ~SessionEnvironment() {
      ::unsetenv("XDG_RUNTIME_DIR");
      ::unsetenv("XDG_SESSION_ID");
      for (const auto& [name, value] : saved) ::setenv(name.c_str(), value.c_str(), 1);
    }
    std::vector<std::pair<std::string, std::string>> saved;
  } session(dir_.path() + "/run");

  // The server's folder has no vault items, and no vault's Properties.
  const std::string server = MountPoint() + "/vault.example.test";
  EXPECT_EQ(AskVaultMenu(false, {server}), VaultMenu{});
  EXPECT_EQ(AskVaultProperties(server), std::optional<int64_t>(87));
  const auto reached = test::AsUser(test::kOtherUser, [&] {
    return std::vector<uint32_t>{AskVaultMenu(false, {server}).has_value(), AskVaultProperties(server).has_value()};
  });
  EXPECT_EQ(reached, (std::vector<uint32_t>{0, 0}));

  ASSERT_EQ(kill(vaultd.pid, SIGTERM), 0);
  EXPECT_EQ(vaultd.Wait(), 0);
}

}  // namespace
}  // namespace Norvane
