#include "platform/program_start.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <thread>

extern char** environ;

namespace Norvane {
namespace {

int SpawnDetached(const std::vector<std::string>& args) {
  if (args.empty()) return EINVAL;
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  if (posix_spawn_file_actions_init(&actions) != 0) return ENOMEM;
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return rc;
  std::thread([pid] {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return 0;
}

std::mutex starterMutex;
ProgramStarter& Starter() {
  static ProgramStarter starter;
  return starter;
}

}  // namespace

int StartDetachedProgram(const std::vector<std::string>& argv) {
  ProgramStarter starter;
  {
    std::lock_guard lock(starterMutex);
    starter = Starter();
  }
  return starter ? starter(argv) : SpawnDetached(argv);
}

void SetProgramStarterForTesting(ProgramStarter starter) {
  std::lock_guard lock(starterMutex);
  Starter() = std::move(starter);
}

}  // namespace Norvane
