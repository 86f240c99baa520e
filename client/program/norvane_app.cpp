/*
 * Decides the order of a client start and the exit code it leaves, while the work itself goes
 * through the StartUpHost. A switch job runs first and stores its result; the single-instance step
 * then ends the process, hands over to a running client or makes the main window. Both steps
 * answer false to end the process, and exitCode_ then keeps what was last stored. The host is held
 * by reference and must outlive the object.
 */
#include "client/program/norvane_app.h"

#include "core/token/codec/text.h"

namespace Norvane {

CNorvaneAdminApp::CNorvaneAdminApp(StartUpHost& host, CMyCommandLineInfo::Resolver resolver)
    : host_(host), cmdInfo_(std::move(resolver)) {}

bool CNorvaneAdminApp::InitInstance(int argc, const char* const* argv) {
  exitCode_ = kExitOk;
  SetTokenWording("Norvane", "Norvane Token");
  cmdInfo_.ParseCommandLine(argc, argv);
  // Comes before the validity check, so a command line that ends in the usage box waits as well.
  if (cmdInfo_.pause) host_.Sleep(kPauseMs);
  if (!cmdInfo_.valid) {
    host_.ShowUsageBox(cmdInfo_.helpAsked);
    return false;
  }
  if (!RunSwitchBranch()) return false;
  return SingleInstanceStep();
}

bool CNorvaneAdminApp::RunSwitchBranch() {
  const CMyCommandLineInfo& c = cmdInfo_;
  // The order of these tests is the precedence: with several switches set, the first match wins
  // and the later ones are ignored.
  if (c.installDriver) {
    if (host_.InstallDriverService(kInstallDriverRetries) != 0) exitCode_ = kExitDriverNotInstalled;
    return false;
  }
  if (c.removeDriver) {
    if (host_.OpenDriver()) {
      // Has to succeed before the drives are locked and the service is removed. A failure returns
      // here, with the driver still installed.
      if (host_.IsLastLoggedOnUser() && host_.PrepareUninstall() != 0) {
        exitCode_ = kExitRemoveFoldersStopped;
        return false;
      }
      (void)host_.LockAllDrives(/*unattended=*/true, /*lockStatusDialog=*/false);
    }
    while (host_.TerminateOtherClients() == 0) {
    }
    (void)host_.RemoveDriverService(kRemoveDriverRetries);
    return false;
  }
  if (c.clearSecuredFolders) {
    if (host_.PrepareUninstall() != 0) exitCode_ = kExitClearFoldersStopped;
    return false;
  }
  if (c.stopOtherClients) {
    if (host_.OpenDriver()) (void)host_.LockAllDrives(true, false);
    // An answer of 0 asks for another round and any other ends the loop; the cap ends it when 0
    // keeps coming.
    for (int i = 0; i < kMaxTerminateRounds; ++i) {
      if (host_.TerminateOtherClients() != 0) break;
    }
    return false;
  }
  // Job failures are reported by the jobs; start-up goes on regardless,
  // and a process that ends after its job ends with the job's result.
  if (c.encrypt) {
    exitCode_ = host_.EncryptFiles(c.files);
  } else if (c.decrypt) {
    exitCode_ = host_.DecryptFile(c.firstFile);
  } else if (c.lock) {
    exitCode_ = host_.LockDrive(c.firstFile, /*unattended=*/false);
  } else if (c.unlock) {
    host_.SetProgressTexts(std::string(kProgressCaption), std::string(kUnlockingText));
    exitCode_ = host_.UnlockContainerFile(c.firstFile);
    // An empty file isn't a failure: creating a drive in it replaces the answer 100. The progress
    // display is closed first and StopProgress runs again below, so the host must accept a second
    // call.
    if (exitCode_ == kUnlockEmptyContainer) {
      host_.StopProgress();
      exitCode_ = host_.CreateDriveInEmptyFile(c.firstFile);
    }
    host_.StopProgress();
  } else if (c.lockAll) {
    exitCode_ = host_.LockAllDrives(/*unattended=*/false, /*lockStatusDialog=*/false);
  } else if (c.privacySettings) {
    PrivacySettings();
    return false;
  } else if (!c.firstFile.empty()) {
    host_.SetProgressTexts(std::string(kProgressCaption), std::string(kOpeningText));
    exitCode_ = host_.OpenDriveInExplorer(c.firstFile);
    if (exitCode_ == kUnlockEmptyContainer) {
      host_.StopProgress();
      exitCode_ = host_.CreateDriveInEmptyFile(c.firstFile);
    }
    host_.StopProgress();
  }
  return true;
}

void CNorvaneAdminApp::PrivacySettings() {
  // The operand went through the path resolver: only its end counts.
  const std::string& operand = cmdInfo_.firstFile;
  if (operand.empty()) return;
  const char last = operand.back();
  if (last == kLockdownOnOperand || last == kLockdownOffOperand) {
    if (!host_.SwitchLockdown(last == kLockdownOnOperand)) exitCode_ = kExitElevatedChangeFailed;
    return;
  }
  // The two digits are the last two characters. A resolved "/cwd/10" has '1' in the last place but
  // one, which asks for hibernation off; any other character there asks for on.
  if (operand.size() < 2) return;
  // Digit 8 (swap cleared at shut-down) has no switch here.
  if (!host_.SetHibernation(operand[operand.size() - 2] == '1')) exitCode_ = kExitElevatedChangeFailed;
  if (host_.FindRunningClient()) (void)host_.SendToRunningClient(WMU_RELOAD_OPTIONS, 0, 0);
}

bool CNorvaneAdminApp::SingleInstanceStep() {
  const bool silent = cmdInfo_.silent;
  if (host_.FindRunningClient()) {
    if (silent) return false;
    if (!host_.LockdownCheckPasses()) return false;
    (void)host_.BringRunningClientForward();
    return false;
  }
  // A silent start stays resident for one of two reasons: the lock on token removal, or a drive
  // list that calls for it. A list that can't be read ends the process.
  if (silent && !host_.LockOnTokenRemoval()) {
    bool keepsResident = false;
    if (!host_.RefreshDriveList(keepsResident) || !keepsResident) return false;
  }
  if (!host_.CreateMainWindow()) return false;
  // The resident client ends with 0 whatever its job answered.
  exitCode_ = kExitOk;
  if (silent) {
    host_.KeepMainWindowHidden();
  } else if (host_.LockdownCheckPasses()) {
    host_.ShowMainWindow();
  }
  // The event loop runs even if the lockdown check failed; the window then exists but stays
  // unshown.
  return true;
}

}  // namespace Norvane
