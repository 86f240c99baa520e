// What one start of the explorer does: the product wording, the command
// line, then one request without a window (a remote-management session or
// a link that asks for a change), or the explorer window (hidden for a
// synchronisation link).
#pragma once
#include <wx/app.h>

#include <string>

#include "core/net/vault_state.h"
#include "explorer/command_line.h"

namespace Norvane {

inline constexpr int kExitUsage = 87;
inline constexpr int kExitPinFailed = 5;
inline constexpr char kPinFailedLine[] = "Failed to verify PIN.\n";

// Synchronisation choices: ask, Download, Upload.
inline constexpr int kSyncAsk = -1;
inline constexpr int kSyncDownload = 5103;
inline constexpr int kSyncUpload = 5104;

struct StartOutcome {
  bool runLoop = false;  // the window is up: the event loop runs
  int exitCode = 0;      // else the process ends with this
};

// Runs the start-up on the window thread with wx running. The options'
// PIN is used and wiped.
StartOutcome RunExplorerStartUp(ExplorerOptions& options);

// The failure report's operation for a windowless link of this type.
std::string WindowlessOperationText(int32_t type);
// "nrv://host[:port][/vault]path" with every "\" made "/".
std::string SyncFolderUrl(const VaultUrl& link);

// The application object: OnInit runs the start-up on the options handed
// over before wx calls it.
class MyApp : public wxApp {
 public:
  void TakeOptions(ExplorerOptions options) { options_ = std::move(options); }
  bool OnInit() override;
  int ExitCode() const { return exitCode_; }

 private:
  ExplorerOptions options_;
  int exitCode_ = 0;
};

}  // namespace Norvane
