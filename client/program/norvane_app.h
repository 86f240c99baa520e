// CNorvaneAdminApp: the client's start-up. InitInstance parses the command
// line, runs the one branch its switches ask for, then the single-instance
// step; it answers true when the main window was made and the program's
// event loop is to run, and leaves the process's exit code in ExitCode().
#pragma once
#include <cstdint>
#include <string_view>

#include "client/program/command_line.h"
#include "client/program/start_up_host.h"
#include "ui/frame/private_messages.h"  // WMU_SHOW_LOCK_STATUS

namespace Norvane {

// The running client's main window: its tag (the letters "AMBR", the first
// in the most significant byte) and title.
inline constexpr uint32_t kClientWindowTag = 0x414D4252;
inline constexpr std::string_view kClientWindowTitle = "Norvane Secure Drives";
// The program name of the single-instance finder.
inline constexpr std::string_view kClientFinderName = "norvane-client";

// Private messages of the main window.
inline constexpr uint32_t WMU_TRAY_NOTIFY = 0x8064;
inline constexpr uint32_t WMU_PAGE_CHANGED = 0x8065;
inline constexpr uint32_t WMU_CHECK_TOKEN = 0x806A;
inline constexpr uint32_t WMU_RELOAD_OPTIONS = 0x806C;
// Answers of the lock-status message (WMU_SHOW_LOCK_STATUS).
inline constexpr int kLockStatusLocked = 0;
inline constexpr int kLockStatusCancelled = -1;

// Exit codes of the process.
inline constexpr int kExitOk = 0;
inline constexpr int kExitDriverNotInstalled = -1;
inline constexpr int kExitRemoveFoldersStopped = -2;
inline constexpr int kExitClearFoldersStopped = 1;
// A drive job that needs windows found no display.
inline constexpr int kExitNoDisplay = 2;
// The elevated instance's operands beside the two privacy digits.
inline constexpr char kLockdownOnOperand = 'L';
inline constexpr char kLockdownOffOperand = 'U';
// The elevated instance could not make its change.
inline constexpr int kExitElevatedChangeFailed = 3;

// An unlock's answer for an empty container file.
inline constexpr int kUnlockEmptyContainer = 100;

inline constexpr int kPauseMs = 4000;
inline constexpr int kRemoveDriverRetries = 3;
inline constexpr int kInstallDriverRetries = 1;
inline constexpr int kMaxTerminateRounds = 1000;

inline constexpr std::string_view kProgressCaption = "Norvane Encryption";
inline constexpr std::string_view kUnlockingText = "Unlocking Secure Drive. Please wait...";
inline constexpr std::string_view kOpeningText = "Opening Secure Drive in the file manager...";

class CNorvaneAdminApp {
 public:
  CNorvaneAdminApp(StartUpHost& host, CMyCommandLineInfo::Resolver resolver);

  // argv as main got it (argv[0] the program).
  bool InitInstance(int argc, const char* const* argv);
  int ExitCode() const { return exitCode_; }
  const CMyCommandLineInfo& CommandLine() const { return cmdInfo_; }

 private:
  // The branch of the switches; false when it ends the process.
  bool RunSwitchBranch();
  bool SingleInstanceStep();
  void PrivacySettings();

  StartUpHost& host_;
  CMyCommandLineInfo cmdInfo_;
  int exitCode_ = kExitOk;
};

}  // namespace Norvane
