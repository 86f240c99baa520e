// The explorer's command line: the options, at most one link, and the
// usage text. Pure: no window, no token.
#pragma once
#include <string>
#include <string_view>

#include "platform/secret_buffer.h"

namespace Norvane {

// Written to standard output and shown in the "Invalid Parameter" box.
inline constexpr std::string_view kExplorerUsage =
    "\nUsage:\tNorvaneVault Explorer [OPTIONS] [SERVER_URL]\n\n"
    "Options:\n"
    "  --pin=USER_PIN    Specify Norvane PIN (not recommended)\n"
    "  --remote-manage   Start a remote management session\n"
    "  --manage-any      Start a remote management session with\n"
    "                    support for plain-text commands\n"
    "  --download        Always download when synchronizing\n"
    "  --upload          Always upload when synchronizing\n\n";

struct ExplorerOptions {
  bool usageError = false;
  // The last "--pin=" given; empty: no PIN check.
  SecretBuffer pin;
  bool remoteManage = false;
  bool manageAny = false;
  bool download = false;
  bool upload = false;
  std::string serverUrl;
  bool urlGiven = false;
};

// Reads argv[1..argc-1] left to right, every comparison exact. The value of
// each "--pin=" argument is copied into the locked buffer and overwritten
// in argv with NULs, so that the process's command line (/proc/<pid>/
// cmdline) no longer holds it; this happens for every such argument, also
// after a usage error.
ExplorerOptions ParseExplorerCommandLine(int argc, char** argv);

// The remote-management session the options ask for: mode 2 with flag 0
// for "--manage-any" (which wins), mode 1 with flag 1 for
// "--remote-manage"; mode 0 for none.
struct RemoteManagementMode {
  int mode = 0;
  int flag = 0;
};
RemoteManagementMode RemoteManagementModeOf(const ExplorerOptions& options);

}  // namespace Norvane
