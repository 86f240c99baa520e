// Starting a helper program of the desktop (the opener, and the like):
// directly, never through a shell, with stdin on /dev/null and no
// descriptor of ours beyond stdout and stderr; a thread reaps it, so no
// zombie stays, and nobody waits for it.
#pragma once
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace Norvane {

// argv[0] is looked up in PATH. Returns 0 or an errno value.
using ProgramStarter = std::function<int(const std::vector<std::string>& argv)>;

// Starts the program through the starter tests put in, else for real.
int StartDetachedProgram(const std::vector<std::string>& argv);
// The same, and for real waits up to waitMs for the program to end: its
// exit status then goes to `ended` (empty while it runs on, and always
// through a test's starter).
int StartWatchedProgram(const std::vector<std::string>& argv, int waitMs, std::optional<int>& ended);

// Tests replace the starter to record starts; an empty function puts the
// real one back.
void SetProgramStarterForTesting(ProgramStarter starter);

}  // namespace Norvane
