/*
 * Turns the argument vector into options in a single pass and derives the remote-management mode
 * from them. A usage error is sticky: later arguments are no longer interpreted, yet the loop runs
 * on so that their PIN values are still overwritten.
 */
#include "explorer/command_line.h"

namespace Norvane {
namespace {

constexpr std::string_view kPinOption = "--pin=";

}  // namespace

ExplorerOptions ParseExplorerCommandLine(int argc, char** argv) {
  ExplorerOptions options;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg.starts_with(kPinOption)) {
      // Before anything else reads it; the value must not outlive this.
      const std::string_view value = arg.substr(kPinOption.size());
      // The view points into argv, so the copy has to precede the wipe.
      if (!options.usageError) options.pin = SecretBuffer(value.data(), value.size());
      SecureWipe(argv[i] + kPinOption.size(), value.size());
      continue;
    }
    if (options.usageError) continue;
    if (arg == "--remote-manage") {
      options.remoteManage = true;
    } else if (arg == "--manage-any") {
      options.manageAny = true;
    } else if (arg == "--download") {
      options.download = true;
    } else if (arg == "--upload") {
      options.upload = true;
    } else if (arg.starts_with('-') || options.urlGiven) {
      // Reached by an unknown option or a second link.
      options.usageError = true;
    } else {
      options.serverUrl = std::string(arg);
      // An empty argument also counts as the link, which an empty serverUrl alone could not show.
      options.urlGiven = true;
    }
    if (options.download && options.upload) options.usageError = true;
  }
  // Drops a PIN accepted before the error turned up.
  if (options.usageError) options.pin = SecretBuffer();
  return options;
}

RemoteManagementMode RemoteManagementModeOf(const ExplorerOptions& options) {
  if (options.manageAny) return {2, 0};
  if (options.remoteManage) return {1, 1};
  return {};
}

}  // namespace Norvane
