// What the menu's tests share: a private registry with the install folder
// holding a recorder in place of the client program, processes run with a
// bound on their time, and a share lock held by another process.
#pragma once
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "client/program/install_path.h"
#include "platform/registry.h"
#include "platform/win32_errors.h"
#include "testing/support/test_support.h"

extern char** environ;

namespace Norvane::test {

// Runs a program to its end (killed after `limit`): its exit code, or
// nullopt when it could not start, died of a signal or ran too long.
inline std::optional<int> RunProgram(const std::vector<std::string>& args,
                                     std::chrono::milliseconds limit = std::chrono::seconds(30)) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (::posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return std::nullopt;
  const auto end = std::chrono::steady_clock::now() + limit;
  int status = 0;
  while (::waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > end) {
      ::kill(pid, SIGKILL);  // our own child, by its id
      ::waitpid(pid, &status, 0);
      return std::nullopt;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  if (!WIFEXITED(status)) return std::nullopt;
  return WEXITSTATUS(status);
}

// A folder with its own registry, whose install folder holds the recorder
// as "norvane".
class MenuSandbox {
 public:
  explicit MenuSandbox(const std::string& recorder) {
    install_ = dir_.path() + "/install dir/";
    std::filesystem::create_directories(install_);
    std::filesystem::create_symlink(recorder, install_ + "norvane");
    ::setenv("NORVANE_REGISTRY_ROOT", (dir_.path() + "/registry").c_str(), 1);
    ::setenv("NORVANE_ARGV_RECORD", record().c_str(), 1);
    SetInstallPath(install_);
  }
  ~MenuSandbox() {
    ::unsetenv("NORVANE_REGISTRY_ROOT");
    ::unsetenv("NORVANE_ARGV_RECORD");
  }

  static void SetInstallPath(const std::string& folder) {
    registry::RegKey key;
    if (registry::RegKey::Create(registry::Hive::LocalMachine, kInstallKey, registry::Access::Write, key) ==
        ERROR_SUCCESS)
      (void)key.SetStringUtf8(kInstallPathValue, folder);
  }

  const std::string& folder() const { return dir_.path(); }
  const std::string& install() const { return install_; }
  std::string record() const { return dir_.path() + "/argv.record"; }

  // The arguments the recorder was last started with; the record is
  // removed, so that a next start is told from this one.
  std::optional<std::vector<std::string>> TakeRecord(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!std::filesystem::exists(record())) {
      if (std::chrono::steady_clock::now() > end) return std::nullopt;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // The recorder writes and closes at once; let it end.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    std::ifstream in(record(), std::ios::binary);
    const std::string bytes{std::istreambuf_iterator<char>(in), {}};
    std::filesystem::remove(record());
    std::vector<std::string> args;
    size_t start = 0;
    for (size_t i = 0; i < bytes.size(); ++i) {
      if (bytes[i] == '\0') {
        args.push_back(bytes.substr(start, i - start));
        start = i + 1;
      }
    }
    return args;
  }

 private:
  TempDir dir_{"norvane-menus"};
  std::string install_;
};

// Another process holding an open-file-description lock on a file, as the
// volume daemon does on a mounted container (a read lock when it shares
// the file, a write lock when it does not).
class HeldByAnotherProcess {
 public:
  HeldByAnotherProcess(const std::string& path, bool exclusive) {
    int ready[2], release[2];
    if (::pipe2(ready, O_CLOEXEC) != 0) return;
    if (::pipe2(release, O_CLOEXEC) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      // Only system calls in the child; it ends when the test closes its
      // end of the release pipe.
      ::close(ready[0]);
      ::close(release[1]);
      char byte = 0;
      const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
      struct flock lock {};
      lock.l_type = exclusive ? F_WRLCK : F_RDLCK;
      lock.l_whence = SEEK_SET;
      byte = fd >= 0 && ::fcntl(fd, F_OFD_SETLK, &lock) == 0 ? 1 : 0;
      (void)!::write(ready[1], &byte, 1);
      (void)!::read(release[0], &byte, 1);
      ::_exit(0);
    }
    ::close(ready[1]);
    ::close(release[0]);
    release_ = release[1];
    char byte = 0;
    held_ = pid_ > 0 && ::read(ready[0], &byte, 1) == 1 && byte == 1;
    ::close(ready[0]);
  }
  ~HeldByAnotherProcess() {
    if (release_ >= 0) ::close(release_);
    if (pid_ > 0) {
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
  }
  bool held() const { return held_; }

 private:
  pid_t pid_ = -1;
  int release_ = -1;
  bool held_ = false;
};

}  // namespace Norvane::test
