#include "client/progress/status_launcher.h"

#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <thread>
#include <cerrno>
#include <system_error>
#include <utility>
#include <vector>

#include "client/progress/progress_texts.h"
#include "client/progress/status_channel.h"
#include "platform/unique_fd.h"

extern char** environ;

namespace Norvane {
namespace {

// A helper told to stop is reaped as soon as it has ended, by a thread of
// its own, so that it never lingers as a zombie while the client runs on.
void ReapWhenEnded(pid_t pid) {
  int status = 0;
  if (::waitpid(pid, &status, WNOHANG) != 0) return;  // ended already, or not ours
  std::thread([pid] {
    int ended = 0;
    while (::waitpid(pid, &ended, 0) < 0 && errno == EINTR) {
    }
  }).detach();
}

class HelperDisplay : public StatusDisplay {
 public:
  HelperDisplay(int fd, pid_t pid) : fd_(fd), pid_(pid) {}
  ~HelperDisplay() override {
    // End of stream is the helper's signal to go.
    fd_.reset();
    ReapWhenEnded(pid_);
  }
  bool Update(std::string_view caption, std::string_view text) override {
    return fd_.get() >= 0 && SendStatusTexts(fd_.get(), caption, text);
  }

 private:
  UniqueFd fd_;
  pid_t pid_;
};

class SpawnActions {
 public:
  SpawnActions() { ok_ = ::posix_spawn_file_actions_init(&actions_) == 0; }
  ~SpawnActions() {
    if (ok_) ::posix_spawn_file_actions_destroy(&actions_);
  }
  SpawnActions(const SpawnActions&) = delete;
  SpawnActions& operator=(const SpawnActions&) = delete;
  bool ok_;
  posix_spawn_file_actions_t actions_;
};

}  // namespace

std::unique_ptr<StatusDisplay> HelperStatusLauncher::Launch(std::string_view caption, std::string_view text) {
  if (helperPath_.empty()) return nullptr;
  int ends[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) return nullptr;
  UniqueFd ours(ends[0]), theirs(ends[1]);
  // The first texts are queued before the helper runs; it reads them first.
  if (!SendStatusTexts(ours.get(), caption, text)) return nullptr;

  SpawnActions spawn;
  // The helper's standard input is its end; nothing else of ours reaches it.
  if (!spawn.ok_ || ::posix_spawn_file_actions_adddup2(&spawn.actions_, theirs.get(), STDIN_FILENO) != 0 ||
      ::posix_spawn_file_actions_addclosefrom_np(&spawn.actions_, STDERR_FILENO + 1) != 0)
    return nullptr;
  std::string program = helperPath_;
  char* argv[] = {program.data(), nullptr};
  pid_t pid = 0;
  if (::posix_spawn(&pid, program.c_str(), &spawn.actions_, nullptr, argv, environ) != 0) return nullptr;
  return std::make_unique<HelperDisplay>(ours.release(), pid);
}

std::string StatusHelperBesideProgram() {
  std::error_code error;
  std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error || self.empty()) return {};
  return (self.parent_path() / kStatusHelperName).string();
}

}  // namespace Norvane
