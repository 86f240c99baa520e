// The explorer as a user runs it: a process of its own on the test's
// display, in private XDG folders with a settings file of the test's, its
// standard output read through a pipe, its windows answered from outside by
// keys typed into them or their close box.
#pragma once
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <wx/uiaction.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "testing/dialog-script/x_display.h"
#include "testing/support/test_support.h"

extern char** environ;

namespace Norvane::test {

using namespace std::chrono_literals;

class ExplorerProcess {
 public:
  ExplorerProcess() = default;
  ExplorerProcess(const ExplorerProcess&) = delete;
  ExplorerProcess& operator=(const ExplorerProcess&) = delete;
  ~ExplorerProcess() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);  // our own child, by its id, when a test failed
      ::waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0) ::close(out_);
  }

  bool Start(const std::vector<std::string>& args, const std::vector<std::string>& env) {
    int pipeFds[2];
    if (::pipe2(pipeFds, O_CLOEXEC) != 0) return false;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDOUT_FILENO);
    std::vector<char*> argv{const_cast<char*>(NORVANE_VAULT_EXPLORER)};
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    const int rc = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipeFds[1]);
    out_ = pipeFds[0];
    return rc == 0;
  }
  pid_t pid() const { return pid_; }

  // The exit code once it ended within `limit` (its low byte); nullopt
  // while it still runs. Its output is collected meanwhile.
  std::optional<int> Wait(std::chrono::milliseconds limit = 60s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    do {
      Drain(20);
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = 0;
        Drain(0);
        return WIFEXITED(status) ? WEXITSTATUS(status) : 1000 + WTERMSIG(status);
      }
    } while (std::chrono::steady_clock::now() < end);
    return std::nullopt;
  }
  const std::string& Output() {
    Drain(0);
    return output_;
  }

 private:
  void Drain(int waitMs) {
    pollfd p{out_, POLLIN, 0};
    while (::poll(&p, 1, waitMs) > 0) {
      char chunk[1024];
      const ssize_t n = ::read(out_, chunk, sizeof chunk);
      if (n <= 0) return;
      output_.append(chunk, static_cast<size_t>(n));
      waitMs = 0;
    }
  }

  pid_t pid_ = 0;
  int out_ = -1;
  std::string output_;
};

// Private folders and settings for the programs a test starts.
class ExplorerSurroundings {
 public:
  explicit ExplorerSurroundings(const std::string& extraSettings = "") {
    for (const char* sub : {"/home", "/data", "/config", "/run"}) ::mkdir((dir_.path() + sub).c_str(), 0700);
    std::string previous;
    if (const char* path = std::getenv("NORVANE_SETTINGS")) {
      std::ifstream in(path);
      previous.assign(std::istreambuf_iterator<char>(in), {});
    }
    const std::string settings = dir_.path() + "/settings.conf";
    std::ofstream(settings) << previous << "\nui.support_page = https://support.example.test/downloads\n"
                            << "vault.default_server = vault.example.test\n" << extraSettings;
    ::chmod(settings.c_str(), 0600);
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string entry = *e;
      bool replaced = false;
      for (const char* name : {"HOME=", "XDG_DATA_HOME=", "XDG_CONFIG_HOME=", "XDG_RUNTIME_DIR=", "NORVANE_SETTINGS=",
                               "NORVANE_REGISTRY_ROOT=", "DBUS_SESSION_BUS_ADDRESS="})
        replaced = replaced || entry.rfind(name, 0) == 0;
      if (!replaced) env_.push_back(entry);
    }
    env_.push_back("HOME=" + dir_.path() + "/home");
    env_.push_back("XDG_DATA_HOME=" + dir_.path() + "/data");
    env_.push_back("XDG_CONFIG_HOME=" + dir_.path() + "/config");
    env_.push_back("XDG_RUNTIME_DIR=" + dir_.path() + "/run");
    env_.push_back("NORVANE_SETTINGS=" + settings);
    env_.push_back("NORVANE_REGISTRY_ROOT=" + dir_.path() + "/registry");
    env_.push_back("DBUS_SESSION_BUS_ADDRESS=unix:path=" + dir_.path() + "/no-bus");
  }
  const std::vector<std::string>& env() const { return env_; }
  const std::string& folder() const { return dir_.path(); }

 private:
  TempDir dir_{"norvane-explorer"};
  std::vector<std::string> env_;
};

// Types `key` into the window titled `title` once it shows, as a person
// does who clicked into it first.
inline void PressIn(const std::string& title, int key = WXK_RETURN, int modifiers = wxMOD_NONE) {
  testing::XDisplay x;
  ASSERT_TRUE(x);
  ASSERT_TRUE(x.WaitFor(title, true, 60s)) << "no window \"" << title << "\"";
  std::this_thread::sleep_for(500ms);
  ASSERT_TRUE(x.Focus(title));
  std::this_thread::sleep_for(200ms);
  wxUIActionSimulator keys;
  keys.Char(key, modifiers);
}

// Closes the window titled `title` through its close box once it shows.
inline void CloseWindow(const std::string& title) {
  testing::XDisplay x;
  ASSERT_TRUE(x);
  ASSERT_TRUE(x.WaitFor(title, true, 60s)) << "no window \"" << title << "\"";
  std::this_thread::sleep_for(300ms);
  ASSERT_TRUE(x.Close(title));
}

}  // namespace Norvane::test
