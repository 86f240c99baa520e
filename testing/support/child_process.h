// A program a test starts as a user would: an argument vector, no shell.
#pragma once
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace Norvane::test {

// Ended by its id (SIGTERM, then reaped) when it outlives the test.
class ChildProcess {
 public:
  ChildProcess() = default;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);  // our own child, by its id
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }

  // args[0] is a path, or a name looked up in PATH.
  bool Start(const std::vector<std::string>& args) {
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    return posix_spawnp(&pid_, argv[0], nullptr, nullptr, argv.data(), environ) == 0;
  }

  // The exit code once it ended within `limit` (signed, as the program
  // returns it; 1000 + the signal when a signal ended it); nullopt while it
  // still runs. `meanwhile` runs between looks (window tests answer their
  // display there).
  std::optional<int> Wait(std::chrono::milliseconds limit, const std::function<void()>& meanwhile = {}) {
    const auto end = std::chrono::steady_clock::now() + limit;
    do {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = 0;
        return WIFEXITED(status) ? static_cast<int8_t>(WEXITSTATUS(status)) : 1000 + WTERMSIG(status);
      }
      if (meanwhile) meanwhile();
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    } while (std::chrono::steady_clock::now() < end);
    return std::nullopt;
  }

 private:
  pid_t pid_ = 0;
};

}  // namespace Norvane::test
