// A stand-in service program for the service manager's tests. What it does
// comes from NORVANE_TEST_SERVICE_MODE:
//   ready        (default) says it is ready, ends on SIGTERM
//   ignore-term  says it is ready and ignores SIGTERM
//   exit         ends with status 1 before it is ready
//   silent       never says it is ready
//   fail-once    ends like "exit" when NORVANE_TEST_SERVICE_MARK names no file
//                (and creates it), else like "ready"
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

int main() {
  const char* value = std::getenv("NORVANE_TEST_SERVICE_MODE");
  std::string mode = value ? value : "ready";
  if (mode == "fail-once") {
    const char* mark = std::getenv("NORVANE_TEST_SERVICE_MARK");
    if (!mark) return 2;
    if (access(mark, F_OK) != 0) {
      std::ofstream(mark) << "started once\n";
      return 1;
    }
    mode = "ready";
  }
  if (mode == "exit") return 1;
  sigset_t term;
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  if (mode == "ignore-term") signal(SIGTERM, SIG_IGN);
  else sigprocmask(SIG_BLOCK, &term, nullptr);
  if (mode != "silent") {
    std::printf("ready\n");
    std::fflush(stdout);
  }
  if (mode == "ready") {
    int caught = 0;
    sigwait(&term, &caught);
    return 0;
  }
  for (;;) pause();
}
