// Opening a web address in the user's browser. Texts from servers and the
// portal carry links, so this is the one door to the shell: only absolute
// http and https addresses pass, and they go to `xdg-open` as one argument,
// started directly (no shell). Anything else is refused and logged.
#pragma once
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace Norvane {

// An absolute http or https address with a host, and no blank or control
// character anywhere.
bool IsWebAddress(std::string_view address);

// ERROR_SUCCESS once the opener runs; ERROR_ACCESS_DENIED for an address
// that is not a web address (nothing starts); else the errno-based code of
// the failed start. Does not wait for the browser.
[[nodiscard]] uint32_t OpenWebAddress(std::string_view address);

// How OpenWebAddress starts a program: argv[0] is looked up in PATH. Returns
// 0 or an errno value. Tests replace it to record starts; an empty function
// puts the real one back.
using ProgramStarter = std::function<int(const std::vector<std::string>& argv)>;
void SetProgramStarterForTesting(ProgramStarter starter);

}  // namespace Norvane
