// Processes through /proc and signals: the listing, the executable and
// start time of one process, and programs started without waiting for them.
#pragma once
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace Norvane {

// Every process id in /proc, however many there are.
std::vector<pid_t> ListProcessIds();

// The program a process runs (/proc/<pid>/exe); empty when it cannot be
// read (ended, a zombie, another user's process without the right).
std::string ProcessExecutable(pid_t pid);

// The process's start time in clock ticks after boot; with the pid it names
// one process for the life of the system. 0 for a process that is gone or a
// zombie.
uint64_t ProcessStartTime(pid_t pid);

// A descriptor that holds the process (pidfd), so that a signal never hits
// a reused pid; readable once the process has ended. -1 with errno.
int OpenProcessFd(pid_t pid);
// 0, or -1 with errno.
int SignalProcessFd(int pidfd, int signal);

// Starts argv[0] with stdin on /dev/null and no descriptor of ours beyond
// stdout and stderr; a thread reaps it so no zombie stays. With searchPath
// argv[0] is looked up in PATH, else it must be a path. 0 or an errno value.
int StartDetached(const std::vector<std::string>& argv, bool searchPath);

// As StartDetached with argv[0] a path, with `input` written to its stdin
// (then closed); `ended`, when given, is called on the reaping thread with
// the exit status (-1 after a signal). 0 or an errno value.
using ProcessEnded = std::function<void(int status)>;
// As StartDetached, and waits up to waitMs for the program to end: `ended`
// receives its exit status (-1 after a signal), or stays empty while it
// runs on (it is reaped later all the same). 0 or an errno value.
int StartDetachedAndWatch(const std::vector<std::string>& argv, bool searchPath, int waitMs,
                          std::optional<int>& ended);
int StartDetachedWithInput(const std::vector<std::string>& argv, std::string input, ProcessEnded ended);

}  // namespace Norvane
