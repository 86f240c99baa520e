/*
 * Leads the user from the first question to a filled primary drive. CreatePrimaryDrive guards
 * against re-entry, checks the token, prepares a record with defaults and shows the dialog, which
 * writes the user's choices into that record. CreateAndFill then creates the drive, passes the
 * chosen folders one by one to the caller's step, writes the desktop entry and reports the result.
 * The drive has to exist before a folder is moved, and the dialog object must stay alive until the
 * end because its choices are read from it.
 */
#include "client/pages/create_primary/create_primary_drive.h"

#include <wx/dialog.h>
#include <wx/utils.h>
#include <wx/window.h>

#include "client/pages/create_primary/create_primary_dlg.h"
#include "client/program/install_path.h"
#include "client/progress/progress_display.h"
#include "client/secure_drive/create_drive.h"
#include "client/secure_drive/drive_engine.h"
#include "client/secure_drive/engine_services.h"
#include "client/secure_drive/file_transfer.h"
#include "client/secure_drive/page_guard.h"
#include "ui/frame/message_box.h"

namespace Norvane {
namespace {

constexpr char kNoPrimaryCaption[] = "No Primary Secure Drive";
constexpr char kNoPrimary[] =
    "You must create a Secure Drive in order to keep your files encrypted with a Norvane. Files you move into the "
    "Secure Drive will be encrypted. If you already have a Secure Drive you can select 'No' and then run a search "
    "for it.\n\nWould you like to create your primary Secure Drive now?";
constexpr char kProgressCaption[] = "Norvane Encryption";
constexpr char kCreating[] = "Creating Secure Drive. Please wait...";
constexpr char kMoving[] = "Moving files into Secure Drive...";
constexpr char kContinueCaption[] = "Norvane Moving Files";
constexpr char kContinue[] = "Would you like to continue to move other folders into the Secure Drive?";
constexpr char kFailedCaption[] = "Norvane Security";
constexpr char kFailed[] =
    "There was an error while moving folders into the Secure Drive. Some or all of your files may not be "
    "encrypted.";
constexpr char kCreatedCaption[] = "Secure Drive Created";
constexpr char kCreated[] =
    "The primary Secure Drive has been created successfully.\n\nImportant Notice:\nYour Norvane will be required "
    "to access any files within this Secure Drive. If your Norvane is ever lost or stolen the data within this "
    "Secure Drive may become unrecoverable. As with all electronic storage, you should keep backups of all "
    "important documents on at least one other media such as a CD or DVD.";
constexpr char kShortcutName[] = "/Secure Drive.desktop";
constexpr char kClientProgram[] = "norvane";
constexpr char kDriveIcon[] = "DriveIcon.ico";
constexpr int32_t kPreferredLetter = 18;  // S:

// Modal boxes keep handling events, so the flow could be entered again while one is open; this
// flag turns the second call away.
bool g_creatingPrimary = false;

// Creates the drive and moves the folders; false when the user stopped
// after a failed folder (no shortcut and no result box then).
void CreateAndFill(wxWindow* owner, SecureDriveRecord& record, const CCreatePrimaryDrvDlg& dialog,
                   const UserFolders& folders, const SecureFolderStep& secureFolder) {
  ProgressGuard progress(kCreating, kProgressCaption, false);
  // Any non-zero answer ends the flow here: no folder is moved, no shortcut is written and neither
  // result box appears.
  if (CreateSecureDrive(owner, record, dialog.SizeInBytes()) != 0) return;
  SetProgressText(kMoving, kProgressCaption, false);
  (void)StartProgress();

  const auto& chosen = dialog.FolderChoices();
  bool failed = false;
  for (size_t n = 0; n < kPrimaryFolderCount; ++n) {
    if (!chosen[n]) continue;
    const std::optional<std::string>& path = folders.folders[n];
    if (!path) {
      failed = true;  // skipped without a question
      continue;
    }
    // A missing step counts as a failure, so the success text is not shown for folders that were
    // not moved.
    if (!secureFolder || secureFolder(owner, *path) != 0) failed = true;
    bool later = false;
    // The question makes sense only if another chosen folder follows. With Documents and Music
    // chosen, a failure on Documents asks; a failure on Music goes straight to the result box.
    for (size_t m = n + 1; m < kPrimaryFolderCount; ++m) later |= chosen[m];
    // failed stays set once raised, so the question can return after a later folder as well. An
    // answer other than Yes leaves at once.
    if (failed && later &&
        MessageBoxWithProgress(owner, kContinue, kContinueCaption, BoxButtons::YesNo, BoxIcon::Question) !=
            BoxAnswer::Yes)
      return;
  }
  // Also reached after failures the user chose to pass over, since the drive itself exists by
  // then.
  if (dialog.DesktopShortcut() && folders.desktop) {
    const std::string install = ReadInstallPath();
    (void)CreateShortcutFile(*folders.desktop + kShortcutName, install + kClientProgram, record.path,
                             WideToNarrow(record.description), install + kDriveIcon);
  }
  // Taken down before the result box, so the two are not on screen together.
  StopProgress();
  if (failed)
    (void)ShowMessageBox(owner, kFailed, kFailedCaption, BoxButtons::Ok, BoxIcon::Warning);
  else
    (void)ShowMessageBox(owner, kCreated, kCreatedCaption, BoxButtons::Ok, BoxIcon::Information);
}

}  // namespace

int CreatePrimaryDrive(wxWindow* owner, const SecureFolderStep& secureFolder,
                       const std::function<void()>& refreshFolderPage) {
  PageOperation operation;
  // Both early exits come before the question and skip the refresh callback too.
  if (!operation.Held() || g_creatingPrimary) return 1;
  g_creatingPrimary = true;
  if (owner) owner->Show();
  if (ShowMessageBox(owner, kNoPrimary, kNoPrimaryCaption, BoxButtons::YesNo, BoxIcon::Question) == BoxAnswer::Yes &&
      EnsureDriveToken(owner) == 0) {
    SecureDriveRecord record;
    record.shortName = u"SECUREDRIVE";
    record.alwaysUnlock = true;
    record.primaryDrive = true;
    // S: is proposed first. The next call may change driveNumber if S: is taken, while the
    // preferred number stays 18 until the dialog's OK sets both to the letter selected there.
    record.preferredDriveNumber = record.driveNumber = kPreferredLetter;
    (void)ChooseDriveLetter(owner, record.driveNumber, true, false);
    record.description = u"Primary Secure Drive";
    PrimaryDriveSetup setup = SystemPrimaryDriveSetup();
    // Copied before setup is moved into the dialog, because the paths are needed again for moving
    // the folders and for the desktop entry.
    const UserFolders folders = setup.folders;
    CCreatePrimaryDrvDlg dialog(owner, record, std::move(setup));
    // The token is checked a second time because it may have been removed while the dialog was
    // open.
    if (dialog.ShowModal() == wxID_OK && EnsureDriveToken(owner) == 0) {
      wxBusyCursor wait;
      CreateAndFill(owner, record, dialog, folders, secureFolder);
    }
  }
  g_creatingPrimary = false;
  // Runs whether the user declined, cancelled or finished. The flag is already cleared, so the
  // callback may start the flow again.
  if (refreshFolderPage) refreshFolderPage();
  return 1;
}

}  // namespace Norvane
