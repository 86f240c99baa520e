#include "client/program/client_host.h"

#include <wx/app.h>

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <thread>

#include "client/program/command_line.h"
#include "client/program/main_window.h"
#include "client/program/norvane_app.h"
#include "client/program/process_objects.h"
#include "client/program/usage_dialog.h"
#include "client/pages/create_drive/create_drive_dlg.h"
#include "client/pages/right_click_enc/right_click_enc_dlg.h"
#include "client/progress/progress_display.h"
#include "client/secure_drive/drive_engine.h"
#include "client/secure_drive/drive_records.h"
#include "client/secure_drive/per_file_encryption.h"
#include "client/secure_drive/secure_drive_results.h"
#include "client/secure_drive/secured_folders.h"
#include "client/secure_drive/security_options.h"
#include "client/secure_drive/software_lockdown.h"
#include "client/service/driver_service.h"
#include "platform/instance_finder.h"
#include "platform/registry.h"
#include "platform/win32_errors.h"
#include "ui/frame/dialog_module.h"

namespace Norvane {
namespace {

// What an operation that is not yet part of the program answers.
constexpr int kNotAvailable = -1;

// The user the elevated instance acts for: the one pkexec names, else
// whoever runs it.
uid_t ElevatedForUser() {
  const char* named = std::getenv("PKEXEC_UID");
  if (named == nullptr || *named == '\0') return getuid();
  char* end = nullptr;
  const unsigned long uid = std::strtoul(named, &end, 10);
  return *end == '\0' ? static_cast<uid_t>(uid) : getuid();
}

// The lockdown record as hex on stdin (the caller's pipe).
bool ReadLockdownRecord(KeySet& blob) {
  blob.fill(0);
  std::string hex;
  char buffer[512];
  size_t n = 0;
  while ((n = std::fread(buffer, 1, sizeof buffer, stdin)) > 0) {
    hex.append(buffer, n);
    if (hex.size() > 2 * kKeySetSize + 2) return false;
  }
  while (!hex.empty() && (hex.back() == '\n' || hex.back() == '\r')) hex.pop_back();
  if (hex.empty() || hex.size() % 2 != 0 || hex.size() > 2 * kKeySetSize) return false;
  for (size_t i = 0; i < hex.size(); i += 2) {
    unsigned value = 0;
    if (std::sscanf(hex.c_str() + i, "%2x", &value) != 1 || !std::isxdigit(static_cast<unsigned char>(hex[i])) ||
        !std::isxdigit(static_cast<unsigned char>(hex[i + 1])))
      return false;
    blob[i / 2] = static_cast<uint8_t>(value);
  }
  return true;
}

std::optional<FoundInstance> RunningClient() {
  return FindInstance(kClientFinderName, kClientWindowTag, kClientWindowTitle);
}

// The command line's drive jobs are one-shot: without the driver the
// process ends with -1, as the driver-missing case of the engine asks, and
// tells on stderr why (no window owns the engine's box here). A resident
// client never comes here, so a stopped daemon cannot end it.
void EndUnlessDriverOpens() {
  if (TheDriverHandle().Open()) return;
  std::fprintf(stderr, "norvane: %s\n", DaemonNotRunningText().c_str());
  std::exit(kExitDriverNotInstalled);
}

// A drive job may ask, tell and show the sign-in prompt: the window layer
// runs before it. Without a display such a job cannot run; an unattended
// one goes on with its boxes unshown.
void StartWindowsForJob(bool unattended) {
  if (CNrDialogModule::Start() || unattended) return;
  std::fputs("norvane: cannot open the display, which this job needs for its windows.\n", stderr);
  std::exit(kExitNoDisplay);
}

// The lock-status dialog's two ways of locking every drive.
class EngineLockCalls final : public DriveLockCalls {
 public:
  int TryLockAll(wxWindow* owner) override { return LockAllDrivesQuiet(owner); }
  int ForceLockAll(wxWindow* owner) override { return Norvane::LockAllDrives(owner, true, false); }
};

// The job's volume announcements go out before the process goes on (and
// ends).
int AnnouncedBeforeTheEnd(int result) {
  WaitForVolumeBroadcasts();
  return result;
}

}  // namespace

void ClientHost::Sleep(int milliseconds) { std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds)); }

void ClientHost::ShowUsageBox(bool asked) {
  const std::string_view text = UsageText(asked);
  if (!CNrDialogModule::Start()) {
    std::fprintf(stderr, "%s\n%.*s", kUsageCaption.data(), static_cast<int>(text.size()), text.data());
    return;
  }
  UsageDialog dialog(nullptr, kUsageCaption, text);
  dialog.ShowModal();
}

int ClientHost::InstallDriverService(int retries) {
  auto lockAll = [this](wxWindow*) { return LockAllDrives(/*unattended=*/true, /*lockStatusDialog=*/false); };
  return Norvane::InstallDriverService(nullptr, retries, lockAll) ? 0 : kNotAvailable;
}
int ClientHost::RemoveDriverService(int retries) {
  return Norvane::RemoveDriverService(nullptr, retries) ? 0 : kNotAvailable;
}
bool ClientHost::OpenDriver() { return TheDriverHandle().Open(); }
bool ClientHost::IsLastLoggedOnUser() { return Norvane::IsLastLoggedOnUser(); }
int ClientHost::TerminateOtherClients() { return Norvane::TerminateOtherClients(); }

// No uninstaller window here: its boxes have no owner. Without a display
// nothing can be asked: with secured folders the uninstall stops (their
// contents would be out of reach), without them it goes on.
int ClientHost::PrepareUninstall() {
  if (!CNrDialogModule::Start()) {
    std::vector<SecuredFolderEntry> records;
    (void)LoadSecuredFolders(records);
    if (!records.empty()) {
      std::fputs("norvane: secured folders are in the primary drive; the display is needed to move them out.\n",
                 stderr);
      return 1;
    }
  }
  return AnnouncedBeforeTheEnd(Norvane::PrepareUninstall(nullptr) ? 0 : 1);
}
int ClientHost::LockAllDrives(bool unattended, bool lockStatusDialog) {
  EndUnlessDriverOpens();
  StartWindowsForJob(unattended);
  return AnnouncedBeforeTheEnd(Norvane::LockAllDrives(nullptr, unattended, lockStatusDialog));
}
int ClientHost::EncryptFiles(const std::vector<std::string>& files) {
  EndUnlessDriverOpens();
  StartWindowsForJob(false);
  const GroupChoice chooseGroups = [](wxWindow* owner, SecureDriveRecord& record) {
    return RunRightClickEncDialog(owner, record) == wxID_OK;
  };
  return AnnouncedBeforeTheEnd(Norvane::EncryptFiles(nullptr, files, chooseGroups));
}
int ClientHost::DecryptFile(const std::string& container) {
  EndUnlessDriverOpens();
  StartWindowsForJob(false);
  return AnnouncedBeforeTheEnd(Norvane::DecryptFile(nullptr, container));
}
int ClientHost::LockDrive(const std::string& container, bool unattended) {
  EndUnlessDriverOpens();
  StartWindowsForJob(unattended);
  return AnnouncedBeforeTheEnd(Norvane::LockDrive(nullptr, unattended, container));
}
int ClientHost::UnlockContainerFile(const std::string& container) {
  EndUnlessDriverOpens();
  StartWindowsForJob(false);
  return AnnouncedBeforeTheEnd(Norvane::UnlockContainerFile(nullptr, container));
}
int ClientHost::OpenDriveInExplorer(const std::string& container) {
  EndUnlessDriverOpens();
  StartWindowsForJob(false);
  return AnnouncedBeforeTheEnd(Norvane::OpenDriveInExplorer(nullptr, container));
}
int ClientHost::CreateDriveInEmptyFile(const std::string& container) {
  EndUnlessDriverOpens();
  StartWindowsForJob(false);
  return AnnouncedBeforeTheEnd(Norvane::CreateDriveInEmptyFile(nullptr, container, RunCreateDriveDialog));
}

// Deferred: the unlock shows the display once its PIN prompt is over.
void ClientHost::SetProgressTexts(const std::string& caption, const std::string& text) {
  SetProgressText(text, caption, /*deferred=*/true);
}
void ClientHost::StopProgress() { ::Norvane::StopProgress(); }

bool ClientHost::SetHibernation(bool off) { return Norvane::SetHibernation(off); }

bool ClientHost::SwitchLockdown(bool on) {
  const uid_t user = ElevatedForUser();
  if (!on) {
    const uint32_t rc = DeleteLockdownHdr(user);
    return rc == ERROR_SUCCESS || rc == ERROR_FILE_NOT_FOUND;
  }
  KeySet blob;
  return ReadLockdownRecord(blob) && StoreLockdownHdr(user, blob) == ERROR_SUCCESS;
}

bool ClientHost::FindRunningClient() { return RunningClient().has_value(); }

bool ClientHost::BringRunningClientForward() {
  auto found = RunningClient();
  return found && SendToInstance(*found, kClientWindowTag, kClientWindowTitle, {FinderRequestKind::BringForward});
}

bool ClientHost::SendToRunningClient(uint32_t message, uint64_t wParam, uint64_t lParam) {
  auto found = RunningClient();
  return found && SendToInstance(*found, kClientWindowTag, kClientWindowTitle,
                                 {FinderRequestKind::Message, message, wParam, lParam});
}

bool ClientHost::LockdownCheckPasses() {
  if (!LockdownIsOn()) return true;
  // The token prompt needs the window layer; without it nothing passes.
  if (!CNrDialogModule::Start()) return false;
  return CheckSoftwareLockdown(mainWindow_) == kLockdownPasses;
}

bool ClientHost::LockOnTokenRemoval() {
  SecurityOptionsRecord options;
  (void)options.Load();
  return options.tokenRemoved != 0;
}
bool ClientHost::RefreshDriveList(bool& keepsResident) {
  keepsResident = false;
  std::vector<SecureDriveRecord> list;
  if (Norvane::RefreshDriveList(nullptr, list) != kRefreshDriveListOk) return false;
  keepsResident = std::any_of(list.begin(), list.end(),
                              [](const SecureDriveRecord& r) { return r.mounted || r.alwaysUnlock; });
  return true;
}

bool ClientHost::CreateMainWindow() {
  if (!CNrDialogModule::Start()) {
    std::fputs("norvane: cannot open the display, which the main window needs.\n", stderr);
    std::exit(kExitNoDisplay);
  }
  mainWindow_ = new CNorvaneAdminDlg;
  static EngineLockCalls lockCalls;
  mainWindow_->SetDriveLockCalls(&lockCalls);
  wxTheApp->SetTopWindow(mainWindow_);
  return true;
}

void ClientHost::ShowMainWindow() {
  if (mainWindow_) mainWindow_->ShowNormal();
}

void ClientHost::KeepMainWindowHidden() {
  if (mainWindow_) mainWindow_->Hide();
}

}  // namespace Norvane
