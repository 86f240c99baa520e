/*
 * Reads facts about processes from /proc, signals them through pidfds and starts programs with
 * posix_spawn. Each successful start hands the child's pid to a detached thread that waits for it,
 * so the caller learns whether the spawn worked but never has to wait for the child. StartDetached
 * is the watching start with a wait of zero; the start with input has its own spawn code because
 * its stdin is a pipe and its thread must feed that pipe before it waits.
 */
#include "platform/processes.h"

#include <dirent.h>
#include <fcntl.h>
#include <spawn.h>
#include <pthread.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <future>
#include <memory>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

extern char** environ;

namespace Norvane {

std::vector<pid_t> ListProcessIds() {
  std::vector<pid_t> ids;
  DIR* proc = opendir("/proc");
  if (!proc) return ids;
  while (dirent* entry = readdir(proc)) {
    char* end = nullptr;
    long id = std::strtol(entry->d_name, &end, 10);
    // Keeps a name only if all of it is a number: "1234" passes, while "self" and "12ab" stop at a
    // letter.
    if (end != entry->d_name && *end == 0 && id > 0) ids.push_back(pid_t(id));
  }
  closedir(proc);
  return ids;
}

std::string ProcessExecutable(pid_t pid) {
  std::string link = "/proc/" + std::to_string(pid) + "/exe";
  std::string target(4096, '\0');
  ssize_t n = readlink(link.c_str(), target.data(), target.size());
  // readlink does not report a cut: a result that fills all 4096 bytes may be incomplete, so it
  // counts as unreadable.
  if (n <= 0 || size_t(n) >= target.size()) return {};
  target.resize(size_t(n));
  return target;
}

uint64_t ProcessStartTime(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return 0;
  // The name in parentheses may hold anything; the fields follow its last ')'.
  size_t close = line.rfind(')');
  if (close == std::string::npos) return 0;
  // From "12 (a) b) S 1 ..." this leaves " S 1 ...", so the first word read is the state.
  std::istringstream fields(line.substr(close + 1));
  std::string state, field;
  fields >> state;
  if (state == "Z" || state == "X") return 0;
  // Field 22 is the start time; the state was field 3.
  for (int i = 4; i <= 22; ++i) {
    if (!(fields >> field)) return 0;
  }
  // The loop overwrites one string 19 times, so what is left is field 22.
  return std::strtoull(field.c_str(), nullptr, 10);
}

// Through the system calls: the C library's declarations lack C linkage.
int OpenProcessFd(pid_t pid) { return int(syscall(SYS_pidfd_open, pid, 0)); }
int SignalProcessFd(int pidfd, int signal) {
  return int(syscall(SYS_pidfd_send_signal, pidfd, signal, nullptr, 0));
}

int StartDetachedAndWatch(const std::vector<std::string>& args, bool searchPath, int waitMs,
                          std::optional<int>& ended) {
  ended.reset();
  if (args.empty()) return EINVAL;
  std::vector<char*> argv;
  // The pointers borrow the caller's strings and are needed only until the spawn call returns.
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  if (posix_spawn_file_actions_init(&actions) != 0) return ENOMEM;
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  pid_t pid = 0;
  int rc = searchPath ? posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ)
                      : posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return rc;
  // The thread holds a share of the promise, so it can still deliver the status after this
  // function has timed out and returned.
  auto outcome = std::make_shared<std::promise<int>>();
  std::future<int> status = outcome->get_future();
  std::thread([pid, outcome] {
    int raw = 0;
    while (waitpid(pid, &raw, 0) < 0 && errno == EINTR) {
    }
    outcome->set_value(WIFEXITED(raw) ? WEXITSTATUS(raw) : -1);
  }).detach();
  // With waitMs 0 the future is not looked at and `ended` stays empty, which is what StartDetached
  // asks for.
  if (waitMs > 0 && status.wait_for(std::chrono::milliseconds(waitMs)) == std::future_status::ready)
    ended = status.get();
  return 0;
}

int StartDetached(const std::vector<std::string>& args, bool searchPath) {
  std::optional<int> ended;
  return StartDetachedAndWatch(args, searchPath, 0, ended);
}

int StartDetachedWithInput(const std::vector<std::string>& args, std::string input, ProcessEnded ended) {
  if (args.empty()) return EINVAL;
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  int pipeFds[2];
  // Without close-on-exec, a program started by another thread at this moment could inherit the
  // write end, and this child would then not see the end of its input.
  if (pipe2(pipeFds, O_CLOEXEC) != 0) return errno;
  posix_spawn_file_actions_t actions;
  if (posix_spawn_file_actions_init(&actions) != 0) {
    close(pipeFds[0]);
    close(pipeFds[1]);
    return ENOMEM;
  }
  posix_spawn_file_actions_adddup2(&actions, pipeFds[0], STDIN_FILENO);
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  pid_t pid = 0;
  int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // The parent must drop its read end: while it is open, writing to a child that has ended would
  // block on a full pipe instead of failing with EPIPE.
  close(pipeFds[0]);
  if (rc != 0) {
    close(pipeFds[1]);
    return rc;
  }
  std::thread([pid, writer = pipeFds[1], input = std::move(input), ended = std::move(ended)] {
    // A child that does not read: EPIPE here; the SIGPIPE stays blocked on
    // this thread and goes with it.
    sigset_t pipeSignal;
    sigemptyset(&pipeSignal);
    sigaddset(&pipeSignal, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipeSignal, nullptr);
    size_t done = 0;
    while (done < input.size()) {
      ssize_t n = write(writer, input.data() + done, input.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      // A write may take only a part: if 60 of 100 bytes go through, the next round sends the 40
      // from offset 60.
      done += static_cast<size_t>(n);
    }
    // This must come before waitpid: a child that reads to the end of its input would otherwise
    // wait for this thread while this thread waits for it.
    close(writer);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (ended) ended(WIFEXITED(status) ? WEXITSTATUS(status) : -1);
  }).detach();
  return 0;
}

}  // namespace Norvane
