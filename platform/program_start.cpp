/*
 * Sends program starts to a replaceable starter or, when none is set, to the real spawn code.
 * Callers copy the starter under the mutex and run it unlocked, so a slow starter blocks nobody
 * and may itself call these functions.
 */
#include "platform/program_start.h"

#include <mutex>

#include "platform/processes.h"

namespace Norvane {
namespace {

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
  return starter ? starter(argv) : StartDetached(argv, /*searchPath=*/true);
}

int StartWatchedProgram(const std::vector<std::string>& argv, int waitMs, std::optional<int>& ended) {
  // Cleared here because a replaced starter never receives `ended`.
  ended.reset();
  ProgramStarter starter;
  {
    std::lock_guard lock(starterMutex);
    starter = Starter();
  }
  return starter ? starter(argv) : StartDetachedAndWatch(argv, /*searchPath=*/true, waitMs, ended);
}

void SetProgramStarterForTesting(ProgramStarter starter) {
  std::lock_guard lock(starterMutex);
  Starter() = std::move(starter);
}

}  // namespace Norvane
