// A stand-in service program for the service manager's tests. What it does
// comes from NORVANE_TEST_SERVICE_MODE:
//   ready        (default) says it is ready, ends on SIGTERM
//   ignore-term  says it is ready and ignores SIGTERM
//   exit         ends with status 1 before it is ready
//   silent       never says it is ready
// Every start adds a line to the file NORVANE_TEST_SERVICE_STARTS names, if
// any; while it holds no more than NORVANE_TEST_SERVICE_FAILURES lines, the
// program ends like "exit".
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

int main() {
  const char* value = std::getenv("NORVANE_TEST_SERVICE_MODE");
  std::string mode = value ? value : "ready";
  if (const char* starts = std::getenv("NORVANE_TEST_SERVICE_STARTS")) {
    std::ofstream(starts, std::ios::app) << "started\n";
    std::ifstream count(starts);
    int lines = 0;
    for (std::string line; std::getline(count, line);) ++lines;
    const char* failures = std::getenv("NORVANE_TEST_SERVICE_FAILURES");
    if (failures && lines <= std::atoi(failures)) return 1;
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
