/*
 * Packs files or one folder into a new container drive beside the first of them, copies such a
 * container back out, deletes a drive, and makes a drive in an empty file. Encryption settles
 * name, size and groups before it creates the container, so a refusal up to then leaves nothing to
 * undo; after that a failed transfer deletes what was made. Decryption remembers whether the drive
 * was mounted when it started, and on failure leaves a drive it did not mount itself open. A
 * record passed by reference carries path, letter and groups from step to step.
 */
#include "client/secure_drive/per_file_encryption.h"

#include <sys/stat.h>
#include <unistd.h>
#include <wx/utils.h>

#include <algorithm>
#include <cerrno>

#include "client/progress/progress_display.h"
#include "client/secure_drive/create_drive.h"
#include "client/secure_drive/drive_engine.h"
#include "client/secure_drive/engine_services.h"
#include "client/secure_drive/file_transfer.h"
#include "client/secure_drive/secure_drive_results.h"
#include "client/secure_drive/secured_folders.h"
#include "client/secure_drive/security_option_names.h"
#include "client/secure_drive/volume_label.h"
#include "core/token/codec/text.h"
#include "platform/registry.h"
#include "platform/win32_errors.h"

namespace Norvane {
namespace {

constexpr int kLastNumberedName = 997;

constexpr char kCaption[] = "Norvane Encryption";
constexpr char kBadNameCaption[] = "Bad File Name";
constexpr char kBadName[] = "Failed to encrypt file because an available file name could not be found.";
constexpr char kAskKeepCaption[] = "Norvane Encrypting File";
constexpr char kAskKeep[] = "Would you like to leave the existing file unencrypted?";
constexpr char kListing[] = "Creating encryption file list...";
constexpr char kDiskFullCaption[] = "Disk Full";
constexpr char kEncryptDiskFull[] = "There is not enough disk space available for the encrypted file.";
constexpr char kEncrypting[] = "Norvane is encrypting file(s)...";
constexpr char kMoveFolderFailed[] = "All or part of the folder could not be moved into the Secure Drive.";
constexpr char kMoveFolderAborted[] =
    "The file transfer to the Secure Drive was aborted. Would you like to move all files back to their original "
    "locations?";
constexpr char kMoveFileFailed[] = "Norvane failed to move file into encrypted Secure Drive.";
constexpr char kCopyFailed[] = "Norvane failed to create an encrypted version of the file.";
constexpr char16_t kShortName[] = u"SECURE_FILE";
constexpr char16_t kDescriptionOne[] = u"Encrypted version of ";
constexpr char16_t kDescriptionMany[] = u"Encrypted files including ";

constexpr char kDecrypting[] = "Norvane is decrypting file(s)...";
constexpr char kNotConfigured[] = "The Secure Drive file is not configured and cannot be decrypted.";
constexpr char kDecryptDiskFull[] = "There is not enough disk space available to decrypt the file.";
constexpr char kAskKeepContainerCaption[] = "Norvane Decrypting File";
constexpr char kAskKeepContainer[] = "Would you like to keep the encrypted version of the file?";
constexpr char kDecryptFailed[] = "Norvane failed to make a decrypted version of the file.";

constexpr char kDeleteFailedCaption[] = "Delete Failed";
constexpr char kNotLocked[] = "The Secure Drive failed to lock and cannot be deleted.";
constexpr char kNotDeleted[] = "The Secure Drive file could not be deleted.";

constexpr char kCreating[] = "Creating Secure Drive. Please wait...";
constexpr char kCreatedCaption[] = "Secure Drive Created";
constexpr char kCreated[] =
    "The Secure Drive has been created successfully.\r\n\r\nImportant Notice:\r\nYour Norvane will be required to "
    "access any files within this Secure Drive. If your Norvane is ever lost or stolen the data within this Secure "
    "Drive may become unrecoverable. As with all electronic storage, you should keep backups of all important "
    "documents on at least one other media such as a CD or DVD.";
constexpr char16_t kEmptyFileShortName[] = u"ENCRYPTED";
constexpr int32_t kEmptyFileDriveNumber = 18;  // S:

constexpr int kEnded = -1;

// Uses lstat, so a symbolic link whose target is gone still counts as a taken name.
bool Taken(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// Drive numbers count from A, so 18 gives S. A letter without a folder in the path map gives an
// empty string, which callers must test before building paths on it.
std::string DriveRoot(int32_t drive) {
  return LoadPathMap().DriveFolder(static_cast<char16_t>(u'A' + drive)).value_or(std::string());
}

std::string LastComponent(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string WithoutTrailingSlash(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

void Tell(wxWindow* owner, const char* text, const char* caption, BoxIcon icon) {
  (void)DriveBox(owner, text, caption, BoxButtons::Ok, icon);
}

// Puts the mount state back when decryption stops early: a drive the user already had open stays
// open, one opened for the copy is locked.
void LockUnlessMountedBefore(wxWindow* owner, const std::string& container, bool mountedBefore) {
  if (!mountedBefore) (void)LockDrive(owner, true, container);
}

// The progress display stays on screen for the operation's steps; every
// way out stops it.
struct ProgressScope {
  explicit ProgressScope(const char* text) { SetProgressText(text, kCaption, false); }
  ~ProgressScope() { StopProgress(); }
};

}  // namespace

bool FindGroupByName(std::string_view name, const std::vector<GroupEntry>& groups, GroupEntry& out) {
  const auto found = std::find_if(groups.begin(), groups.end(), [&](const GroupEntry& g) { return g.name == name; });
  if (found == groups.end()) return false;
  out.id = found->id;
  return true;
}

RightClickMode ReadRightClickMode() {
  registry::RegKey key;
  std::u16string options;
  // A missing key, a missing value or a string too short to reach the digit gives kKeep, the mode
  // that leaves the source in place without asking. An unknown digit below does the same.
  if (registry::RegKey::Open(registry::Hive::CurrentUser, kClientOptionsKey, registry::Access::Read, key) !=
          ERROR_SUCCESS ||
      key.GetString(kSecurityOptionsValue, options) != ERROR_SUCCESS || options.size() <= kRightClickDigitIndex)
    return RightClickMode::kKeep;
  switch (options[kRightClickDigitIndex]) {
    case u'0' + kRightClickReplace: return RightClickMode::kReplace;
    case u'0' + kRightClickAsk: return RightClickMode::kAsk;
    default: return RightClickMode::kKeep;
  }
}

std::optional<std::string> PerFileContainerName(const std::string& firstPath) {
  std::string base = WithoutTrailingSlash(firstPath);
  // The dot must stand fourth from the end with no slash after it. "/a/report.doc" becomes
  // "/a/report", "/a/page.html" keeps its ending, and in "/a/x.d/f" the dot belongs to the folder,
  // so that stays whole too.
  if (base.size() >= 4 && base[base.size() - 4] == '.' && base.find('/', base.size() - 4) == std::string::npos)
    base.resize(base.size() - 4);
  if (!Taken(base + ".nrv")) return base + ".nrv";
  for (int n = 1; n <= kLastNumberedName; ++n) {
    std::string candidate = base + std::to_string(n) + ".nrv";
    if (!Taken(candidate)) return candidate;
  }
  return std::nullopt;
}

int EncryptFiles(wxWindow* owner, const std::vector<std::string>& paths, const GroupChoice& chooseGroups) {
  if (paths.empty()) return kEnded;
  if (EnsureDriveToken(owner) != 0) return kEnded;
  const auto container = PerFileContainerName(paths.front());
  if (!container) {
    Tell(owner, kBadName, kBadNameCaption, BoxIcon::Error);
    return kEnded;
  }
  bool replace = false;
  // Replacing is considered for a single path; several paths are copied and their sources kept,
  // whatever the option says. The question asks whether to leave the file unencrypted, so No is
  // the answer that turns replacing on.
  if (paths.size() == 1) {
    const RightClickMode mode = ReadRightClickMode();
    replace = mode == RightClickMode::kReplace ||
              (mode == RightClickMode::kAsk &&
               DriveBox(owner, kAskKeep, kAskKeepCaption, BoxButtons::YesNo, BoxIcon::Question) == BoxAnswer::No);
  }
  ProgressScope progress(kListing);

  // The space rule per path (its messages, the in-use check in replace
  // mode), then what FAT must hold, refused before anything is made.
  uint64_t ruleSize = 0;
  bool isFolder = false;
  for (const std::string& path : paths) {
    const uint64_t need = GetSpaceNeeded(owner, path, &isFolder, replace);
    if (need == kSizeNotMeasured) return kEnded;
    ruleSize += need;
  }
  FatContent content;
  std::string offender;
  if (const FatCheck check = MeasureForFat(paths, content, offender); check != FatCheck::kOk) {
    const bool hidden = HideDriveProgress();
    ShowFatRefusal(owner, check, offender);
    if (hidden) StartDriveProgress();
    return kEnded;
  }
  const uint64_t size = PerFileContainerSize(content, ruleSize);
  // The container lies beside the first path, so that volume's free space counts. A size equal to
  // the free space passes; a size of 0 takes the same refusal as one too large.
  if (size == 0 || size > GetFreeSpaceOfVolume(paths.front())) {
    StopProgress();
    Tell(owner, kEncryptDiskFull, kDiskFullCaption, BoxIcon::Error);
    return kEnded;
  }

  SecureDriveRecord record;
  record.path = *container;
  record.shortName = kShortName;
  record.description = (paths.size() == 1 ? kDescriptionOne : kDescriptionMany) + Utf8ToWide(paths.front());
  record.preferredDriveNumber = kDefaultDriveNumber;
  record.driveNumber = kDefaultDriveNumber;
  (void)ChooseDriveLetter(owner, record.driveNumber, true, false);
  (void)HideDriveProgress();
  // A missing chooser ends the operation as a cancelled dialog does. The container is not made
  // yet, so a plain return is enough.
  if (!chooseGroups || !chooseGroups(owner, record)) return kEnded;

  SetProgressText(kEncrypting, kCaption, false);
  wxBusyCursor busy;
  if (CreateSecureDrive(owner, record, size) != kCreateDriveOk) return kEnded;

  // From here the container exists, so a failure sets `failed` and runs to the deletion below
  // instead of returning. A drive without a folder counts as such a failure.
  const std::string root = DriveRoot(record.driveNumber);
  (void)HideDriveProgress();
  bool failed = root.empty();
  if (!failed) {
    if (paths.size() == 1 && replace && isFolder) {
      const std::string folder = WithoutTrailingSlash(paths.front());
      // Only 3, everything moved back to the source, counts as failure here. After a partial move
      // that the user kept, deleting the container would take the files already inside it.
      failed = MoveFolderInto(owner, root + "/" + LastComponent(folder), folder, kMoveFolderFailed,
                              kMoveFolderAborted) == 3;
    } else if (paths.size() == 1 && replace) {
      failed = MoveFiles(owner, root, paths.front(), kMoveFileFailed) != 0;
    } else {
      failed = CopyFiles(owner, paths, root, kCopyFailed, false) != 0;
    }
  }
  if (failed) {
    (void)DeleteSecureDrive(nullptr, record.path, record.primaryDrive);
    return kEnded;
  }
  StartDriveProgress();
  (void)DeleteDriveRecord(record.path);
  (void)LockDrive(owner, true, record.path);
  return 0;
}

int DecryptFile(wxWindow* owner, const std::string& container) {
  if (EnsureDriveTokenFor(owner, container) != 0) return kEnded;
  ProgressScope progress(kDecrypting);

  SecureDriveRecord record;
  record.path = container;
  int drive = -1;
  // Steers the exits below: this function locks on failure what it mounted itself, and uses the
  // letter already in force when the drive was open.
  const bool mountedBefore = IsContainerMounted(owner, container, &drive);
  if (mountedBefore) {
    record.driveNumber = drive;
  } else {
    record.driveNumber = kDefaultDriveNumber;
    (void)ChooseDriveLetter(owner, record.driveNumber, true, false);
    const int unlocked = UnlockDrive(owner, record, false);
    if (unlocked == kUnlockEmptyFile) {
      Tell(owner, kNotConfigured, kCaption, BoxIcon::Warning);
      return kEnded;
    }
    if (unlocked != kUnlockOk) return kEnded;
  }

  const std::string root = DriveRoot(record.driveNumber);
  const std::string source = root + "/*";
  const size_t slash = container.rfind('/');
  // A container directly under the root, such as "/a.nrv", has its slash at 0, where substr would
  // give an empty folder; "/home/x/a.nrv" gives "/home/x".
  const std::string destination = slash == 0 ? "/" : container.substr(0, slash);
  const uint64_t need = root.empty() ? kSizeNotMeasured : GetSpaceNeeded(owner, source, nullptr, false);
  if (need == kSizeNotMeasured) {
    LockUnlessMountedBefore(owner, container, mountedBefore);
    return kEnded;
  }
  if (need > GetFreeSpaceOfVolume(destination)) {
    Tell(owner, kDecryptDiskFull, kDiskFullCaption, BoxIcon::Error);
    LockUnlessMountedBefore(owner, container, mountedBefore);
    return kEnded;
  }
  const RightClickMode mode = ReadRightClickMode();
  // Asked before the copy and acted on after it succeeded, so a failed copy leaves the container
  // in place. No to keeping means delete.
  const bool deleteContainer =
      mode == RightClickMode::kReplace ||
      (mode == RightClickMode::kAsk && DriveBox(owner, kAskKeepContainer, kAskKeepContainerCaption, BoxButtons::YesNo,
                                                BoxIcon::Question) == BoxAnswer::No);
  (void)HideDriveProgress();
  // The drive's items, never its volume label.
  if (CopyFiles(owner, DriveFolderItems(record.driveNumber, root), destination, kDecryptFailed, true) != 0) {
    LockUnlessMountedBefore(owner, container, mountedBefore);
    return kEnded;
  }
  StartDriveProgress();
  // A drive that was open and is to be kept stays mounted with its record. Otherwise the record
  // goes and the drive is locked; a deletion that then fails does not change the result, since the
  // files are out.
  if (mountedBefore && !deleteContainer) return 0;
  (void)DeleteDriveRecord(container);
  (void)LockDrive(owner, true, container);
  if (deleteContainer) (void)DeleteSecureDrive(owner, container, record.primaryDrive);
  return 0;
}

int DeleteSecureDrive(wxWindow* owner, const std::string& container, bool primary) {
  // The records go; the folders' contents and their links stay as they are.
  if (primary) {
    // The list is read to its end before the first deletion, because LoadSecuredFolders walks the
    // values by index and removing one midway could shift the rest.
    std::vector<SecuredFolderEntry> records;
    (void)LoadSecuredFolders(records);
    for (const SecuredFolderEntry& entry : records) (void)DeleteSecuredFolderRecord(entry);
  }
  // Anything but kLockOk stops before the file is touched, kLockWritesLost included, although that
  // code means the drive did lock.
  if (LockDrive(owner, true, container) != kLockOk) {
    if (owner) Tell(owner, kNotLocked, kDeleteFailedCaption, BoxIcon::Error);
    return -1;
  }
  // A container that is already gone counts as deleted, so its record is still cleaned up.
  if (::unlink(container.c_str()) != 0 && errno != ENOENT) {
    if (owner) Tell(owner, kNotDeleted, kDeleteFailedCaption, BoxIcon::Error);
    (void)DeleteDriveRecord(container);
    return -2;
  }
  (void)DeleteDriveRecord(container);
  return 0;
}

int CreateDriveInEmptyFile(wxWindow* owner, const std::string& container, const DriveChoice& choose) {
  if (EnsureDriveToken(owner) != 0) return kEnded;
  SecureDriveRecord record;
  record.path = container;
  record.shortName = kEmptyFileShortName;
  record.driveNumber = record.preferredDriveNumber = kEmptyFileDriveNumber;
  (void)ChooseDriveLetter(owner, record.driveNumber, true, false);
  // ChooseDriveLetter may have moved off S, so the preferred letter follows it and the dialog
  // starts with the two equal.
  record.preferredDriveNumber = record.driveNumber;
  uint64_t size = 0;
  if (!choose || !choose(owner, record, size)) return kEnded;

  wxBusyCursor busy;
  ProgressGuard progress(kCreating, kCaption, false);
  if (CreateSecureDrive(owner, record, size) != kCreateDriveOk) return kEnded;
  StopProgress();
  (void)ShowMessageBox(owner, kCreated, kCreatedCaption, BoxButtons::Ok, BoxIcon::Information);
  (void)OpenDriveInExplorer(owner, record.path);
  return 0;
}

}  // namespace Norvane
