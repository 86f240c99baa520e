/*
 * Moves folders into the primary secure drive, leaves a symbolic link in their place, and moves
 * them back. A registry value per folder ties the two sides together: its name picks the store
 * folder inside the drive, its data is the original path. Securing runs its refusals and
 * measurements first, then moves, writes the record and links; unsecuring removes the link, moves,
 * clears the empty store folders and deletes the record last, so a failure before that still has a
 * way to the data. Listing, icon refresh and uninstalling work from the same records, and listing
 * needs the drive mounted.
 */
#include "client/secure_drive/secured_folders.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>
#include <syslog.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <thread>

#include "client/program/process_objects.h"
#include "client/progress/progress_display.h"
#include "client/secure_drive/drive_engine.h"
#include "client/secure_drive/engine_services.h"
#include "client/secure_drive/file_transfer.h"
#include "client/secure_drive/file_transfer_texts.h"
#include "client/secure_drive/host_file_system.h"
#include "client/secure_drive/per_file_encryption.h"
#include "client/secure_drive/secure_drive_results.h"
#include "client/secure_drive/security_option_names.h"
#include "client/secure_drive/volume_label.h"
#include "core/token/codec/text.h"
#include "platform/registry.h"
#include "platform/win32_errors.h"

namespace Norvane {
namespace {

namespace fs = std::filesystem;

constexpr char kAlreadySecuredCaption[] = "Folder Already Secured";
constexpr char kAlreadySecured[] = "This folder is already stored in an encrypted Secure Drive.";
constexpr char kSubFolderCaption[] = "Sub Folder Already Secured";
constexpr char kSubFolder[] =
    "This folder contains a sub folder that is already stored in an encrypted Secure Drive. Unsecure any secured "
    "sub folders before continuing.";
constexpr char kUnsupportedCaption[] = "Unsupported Location";
constexpr char kUnsupported[] = "This feature only supports folders on the local system drive.";
constexpr char kNotFoundCaption[] = "File Not Found";
constexpr char kNotFound[] = "Norvane failed to secure the folder because it cannot be found.";
constexpr char kNotSupportedCaption[] = "Operation Not Supported";
constexpr char kNotSupported[] = "This encryption option is only supported for whole folders, not single files.";
constexpr char kActionFailedCaption[] = "Action Failed";
constexpr char kJunction[] = "This operation is not supported on junction points.";
constexpr char kNoPrimary[] = "The folder could not be moved because there is no primary Secure Drive.";
constexpr char kDriveFullCaption[] = "Secure Drive Full";
constexpr char kDriveFull[] = "The selected folder will not fit in your Secure Drive.";
constexpr char kMoveInFailed[] =
    "All or part of the folder could not be moved into the Secure Drive. One or more files may be opened by another "
    "application.";
constexpr char kMoveInAborted[] =
    "The file transfer to the Secure Drive was aborted. Would you like to move all files back to their original "
    "locations?";
constexpr char kWriteFailedCaption[] = "Write Failed";
constexpr char kWriteFailed[] = "There was an error while writing to the Norvane settings store.";
constexpr char kShortcutFailedCaption[] = "Folder Shortcut Failed";
constexpr char kSecureShortcutFailed[] =
    "Norvane failed to create a folder shortcut to replace the secured folder. You may need to unsecure the folder "
    "and try securing it again later.";

constexpr char kNotSecured[] = "This folder is not secured by Norvane.";
constexpr char kMergeCaption[] = "Unsecuring Folder";
constexpr char kMerge[] =
    "The folder shortcut created by Norvane is no longer in place. Norvane will attempt to merge the data, but if "
    "new files now exist in place of the secured folder they will be overwritten when the secured folder is moved "
    "back to that location.\n\nWould you like to continue to unsecure this folder?";
constexpr char kOutOfSpaceCaption[] = "Drive Out of Space";
constexpr char kOutOfSpace[] = "The selected folder will not fit unencrypted on your hard drive.";
constexpr char kMoveOutFailed[] =
    "All or part of the folder could not be moved out of the Secure Drive. One or more files may be opened by "
    "another application.";
constexpr char kMoveOutAborted[] =
    "The file transfer from the Secure Drive was aborted. Would you like to copy all files back to their original "
    "locations?";
constexpr char kUnsecureShortcutFailed[] = "Norvane failed to create a folder shortcut for the secure folder.";

constexpr char kFilesInDriveCaption[] = "Files in Secure Drive";
constexpr char kFilesInDrive[] =
    "There appears to be one or more secured folders inside the primary Secure Drive. Without the Norvane software "
    "these files will become inaccessible.\n\nWould you like to move these folders out of the Secure Drive right "
    "now?";
constexpr char kProgressCaption[] = "Norvane Encryption";
constexpr char kMovingFailedCaption[] = "File Moving Failed";
constexpr char kMovingFailed[] =
    "Some or all of the folders could not be moved out of the Secure Drive.\n\nDo you still want to uninstall "
    "Norvane?";
constexpr char kUninstallCaption[] = "Norvane Uninstall";
constexpr char kDeleteDrive[] =
    "The secured folders were successfully moved out of the Secure Drive. If you don't have any other files in the "
    "Secure Drive, and it is no longer needed, you can delete it to free up disk space.\n\nWould you like to delete "
    "the Secure Drive file now?";

constexpr int kSettleMs = 400;
constexpr size_t kRefreshIconsDigitIndex = 8;

// File systems reached over the network: refused like a network drive.
constexpr std::string_view kNetworkTypes[] = {"nfs",   "nfs4",     "cifs",  "smb3",   "smbfs", "ncpfs",
                                              "afs",   "9p",       "ceph",  "davfs",  "coda",  "fuse.sshfs",
                                              "fuse.glusterfs", "fuse.rclone", "fuse.s3fs", "glusterfs", "lustre",
                                              "gfs2", "ocfs2"};

// Keeps record names apart when two folders are secured within the same second by one process.
std::atomic<int> g_recordCounter{0};
std::atomic<int> g_iconRefreshWaitMs{3000};

std::function<FolderDriveType(const std::string&)>& DriveTypeHook() {
  static std::function<FolderDriveType(const std::string&)> hook;
  return hook;
}

BoxAnswer Box(wxWindow* owner, const char* text, const char* caption, BoxIcon icon,
              BoxButtons buttons = BoxButtons::Ok) {
  return DriveBox(owner, text, caption, buttons, icon);
}

std::string WithoutTrailingSlash(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

std::string Leaf(const std::string& path) { return fs::path(WithoutTrailingSlash(path)).filename().string(); }

// A path as its resolved parent and its own name: a link is judged as
// itself, whatever leads to its folder.
fs::path AsItself(const std::string& path) {
  // With /home/me/link leading to /data, "/home/me/link/Docs" becomes "/data/Docs", and Docs is
  // not followed even when it is a link. The root, which has no name of its own, and a parent that
  // cannot be resolved give the plain normalised path.
  const fs::path p = fs::absolute(fs::path(WithoutTrailingSlash(path))).lexically_normal();
  std::error_code ec;
  const fs::path parent = fs::weakly_canonical(p.parent_path(), ec);
  if (ec || p.filename().empty()) return p;
  return parent / p.filename();
}

// The path with every link resolved, as far as it exists.
fs::path Resolved(const std::string& path) {
  std::error_code ec;
  const fs::path r = fs::weakly_canonical(fs::absolute(fs::path(path)), ec);
  return ec ? fs::absolute(fs::path(path)).lexically_normal() : r;
}

// Whether `inner` lies below `outer`, compared component by component;
// `orSame` counts the folder itself.
bool IsBelow(const fs::path& inner, const fs::path& outer, bool orSame) {
  // Whole components are compared, so /a/bc is not below /a/b although the text starts alike. For
  // /a/b/c the loop uses up /a/b and `inner` still has "c", which makes it below; /a runs out
  // first and is not.
  auto i = inner.begin();
  for (auto o = outer.begin(); o != outer.end(); ++o, ++i) {
    if (o->empty()) continue;  // a trailing separator
    if (i == inner.end() || *i != *o) return false;
  }
  while (i != inner.end() && i->empty()) ++i;
  return orSame || i != inner.end();
}

bool IsLink(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

// lstat keeps a link to a folder from counting as one, so CreateJunction does not try to rmdir a
// link and a listed store must be a real folder.
bool IsFolder(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Seconds since the epoch followed directly by the counter: second 1500 with counter 2 gives
// "15002". The counter starts at 0 again in a new process.
std::u16string NewRecordName() {
  return Utf8ToWide(std::to_string(static_cast<long long>(std::time(nullptr))) +
                    std::to_string(g_recordCounter.fetch_add(1)));
}

[[nodiscard]] bool WriteRecord(const SecuredFolderEntry& entry) {
  registry::RegKey key;
  return registry::RegKey::Create(registry::Hive::CurrentUser, kSecuredFoldersKey, registry::Access::Write, key) ==
             ERROR_SUCCESS &&
         key.SetStringUtf8(entry.recordName, entry.folderPath) == ERROR_SUCCESS;
}

bool RefreshIconsOn() {
  registry::RegKey key;
  std::u16string options;
  if (registry::RegKey::Open(registry::Hive::CurrentUser, kClientOptionsKey, registry::Access::Read, key) !=
          ERROR_SUCCESS ||
      key.GetString(kSecurityOptionsValue, options) != ERROR_SUCCESS || options.size() <= kRefreshIconsDigitIndex)
    return true;  // the option's default
  return options[kRefreshIconsDigitIndex] != u'0';
}

// The drive's free bytes and cluster size: from its file system, or from
// its FAT where the file system does not tell them (fusefat).
struct DriveSpace {
  uint64_t freeBytes = 0;
  uint32_t clusterBytes = 0;
};
std::optional<DriveSpace> SpaceOfDrive(const std::string& folder, int32_t driveNumber) {
  struct statvfs s {};
  // A block count of 0 is taken as a file system that reports nothing. The free bytes are those
  // open to ordinary users, and the fragment size stands for the cluster.
  if (::statvfs(folder.c_str(), &s) == 0 && s.f_blocks > 0)
    return DriveSpace{uint64_t(s.f_bavail) * s.f_frsize, static_cast<uint32_t>(s.f_frsize)};
  DriveSpace space;
  if (ReadVolumeFreeSpace(driveNumber, space.freeBytes, space.clusterBytes)) return space;
  return std::nullopt;
}

// Whether the folder's content fits the drive, in bytes and counted as
// FAT stores it; the record folder ("." and "..") and its entry in the
// parent take one cluster each at most.
bool FitsDrive(uint64_t need, const FatContent& measured, const DriveSpace& space) {
  if (need > space.freeBytes) return false;
  const uint64_t cluster = space.clusterBytes;
  // A size that cannot be a FAT cluster here, being 0, no whole number of sectors or more than 128
  // of them, leaves the byte test to decide alone.
  if (cluster == 0 || cluster % kFatSectorSize != 0 || cluster / kFatSectorSize > 128) return true;
  FatContent content = measured;
  content.rootEntries += 1;  // "." and ".." where the count had the label
  FatFormatParameters p;
  p.type = FatType::Fat32;
  p.bytesPerSector = kFatSectorSize;
  p.sectorsPerCluster = static_cast<uint8_t>(cluster / kFatSectorSize);
  const uint64_t clusters = space.freeBytes / cluster;
  // Guards the unsigned subtraction below, where 0 would wrap. One cluster is held back: 10 MiB
  // free in clusters of 4096 bytes is 2560, of which 2559 are offered to the content.
  if (clusters < 1) return false;
  p.clusterCount = static_cast<uint32_t>(std::min<uint64_t>(clusters - 1, UINT32_MAX));
  return FatVolumeHolds(p, content);
}

// rmdir refuses a folder that still holds something, so callers may try it on leftovers without
// losing files.
bool RemoveEmptyFolder(const std::string& path) { return ::rmdir(path.c_str()) == 0; }

}  // namespace

void SetDriveTypeForTesting(std::function<FolderDriveType(const std::string&)> type) {
  DriveTypeHook() = std::move(type);
}

void SetIconRefreshWaitForTesting(int milliseconds) { g_iconRefreshWaitMs = milliseconds; }

FolderDriveType DriveTypeOfFolder(const std::string& path) {
  if (DriveTypeHook()) return DriveTypeHook()(path);
  struct stat st {};
  // stat follows links, so a link is judged by the file system it leads to. A path that cannot be
  // reached gives kUnknown, which SecureFolder lets pass to its own not-found check.
  if (::stat(path.c_str(), &st) != 0) return FolderDriveType::kUnknown;
  const std::string type = HostFileSystemType(path);
  for (std::string_view network : kNetworkTypes)
    if (type == network) return FolderDriveType::kNetwork;
  // A removable block device, or a partition of one.
  const std::string device =
      "/sys/dev/block/" + std::to_string(major(st.st_dev)) + ":" + std::to_string(minor(st.st_dev));
  // A partition has no flag of its own: for device 8:1 the first name is absent and
  // "8:1/../removable" reaches the disk's. The first flag that can be read decides.
  for (const std::string& flag : {device + "/removable", device + "/../removable"}) {
    std::ifstream in(flag);
    char c = 0;
    if (in >> c) return c == '1' ? FolderDriveType::kRemovable : FolderDriveType::kFixed;
  }
  return type.empty() ? FolderDriveType::kUnknown : FolderDriveType::kFixed;
}

int LoadSecuredFolders(std::vector<SecuredFolderEntry>& list) {
  registry::RegKey key;
  if (registry::RegKey::Open(registry::Hive::CurrentUser, kSecuredFoldersKey, registry::Access::Read, key) !=
      ERROR_SUCCESS)
    return kLoadSecuredFoldersNoKey;
  // Read whole: a path longer than 259 characters must not end the list,
  // or the folders after it could never be unsecured.
  std::u16string name;
  // Entries are appended and the caller's list is not cleared. A value that cannot be read or is
  // not REG_SZ is passed over, so one bad entry does not hide those after it.
  for (uint32_t i = 0; key.EnumValue(i, name) == ERROR_SUCCESS; ++i) {
    std::string path;
    if (key.GetStringUtf8(name, path) != ERROR_SUCCESS) continue;
    uint32_t type = 0;
    std::vector<uint8_t> data;
    if (key.QueryValue(name, type, data) != ERROR_SUCCESS || type != registry::REG_SZ) continue;
    list.push_back({path, name});
  }
  return kLoadSecuredFoldersOk;
}

int DeleteSecuredFolderRecord(const SecuredFolderEntry& entry) {
  registry::RegKey key;
  if (registry::RegKey::Create(registry::Hive::CurrentUser, kSecuredFoldersKey, registry::Access::Write, key) !=
      ERROR_SUCCESS)
    return kDeleteSecuredFolderNoKey;
  return key.DeleteValue(entry.recordName) == ERROR_SUCCESS ? kDeleteSecuredFolderOk : kDeleteSecuredFolderNotDeleted;
}

// For the record "15002" of /home/me/Docs the store is "15002/Docs" under the shared top folder,
// and without the leaf it ends at "15002". The store itself is not created here, so callers test
// for it or move into it; an empty result means the primary's letter has no folder.
std::string GetSecuredFolderStore(const SecuredFolderEntry& entry, const SecureDriveRecord& primary, bool withLeaf) {
  const auto root = LoadPathMap().DriveFolder(static_cast<char16_t>(u'A' + primary.driveNumber));
  if (!root) return {};
  const std::string top = WithoutTrailingSlash(*root) + "/" + std::string(kEncryptedFoldersName);
  (void)::mkdir(top.c_str(), 0700);
  std::string store = top + "/" + WideToUtf8(entry.recordName);
  if (withLeaf) store += "/" + Leaf(entry.folderPath);
  return store;
}

void ListSecuredFolders(wxWindow* owner, std::vector<SecuredFolderEntry>& list) {
  list.clear();
  SecureDriveRecord primary;
  // With noUnlock set a locked primary gives an empty list, so an empty result can mean locked as
  // well as nothing secured.
  GetPrimaryDrive(owner, primary, /*noUnlock=*/true);
  if (!primary.mounted) return;
  std::vector<SecuredFolderEntry> all;
  (void)LoadSecuredFolders(all);
  for (SecuredFolderEntry& entry : all) {
    const std::string store = GetSecuredFolderStore(entry, primary, true);
    if (!store.empty() && IsFolder(store)) list.push_back(std::move(entry));
  }
}

int SecureFolder(wxWindow* owner, const std::string& folderPath) {
  const std::string folder = WithoutTrailingSlash(folderPath);
  std::vector<SecuredFolderEntry> secured;
  ListSecuredFolders(owner, secured);
  // Both folders are compared as written and with their parents resolved, so a link on the way
  // cannot hide that one contains the other.
  const fs::path literal = fs::absolute(fs::path(folder)).lexically_normal();
  const fs::path itself = AsItself(folder);
  for (const SecuredFolderEntry& entry : secured) {
    const fs::path other = fs::absolute(fs::path(entry.folderPath)).lexically_normal();
    const fs::path otherItself = AsItself(entry.folderPath);
    // With /home/me/Docs secured, /home/me/Docs/Sub is refused here and /home/me by the next test.
    // Docs itself passes both, as `orSame` is false, and is caught later because it is now a link.
    if (IsBelow(literal, other, false) || IsBelow(itself, otherItself, false)) {
      Box(owner, kAlreadySecured, kAlreadySecuredCaption, BoxIcon::Warning);
      return kSecureFolderAlreadySecured;
    }
    if (IsBelow(other, literal, false) || IsBelow(otherItself, itself, false)) {
      Box(owner, kSubFolder, kSubFolderCaption, BoxIcon::Warning);
      return kSecureFolderHoldsSecured;
    }
  }

  // Inside a mounted secure drive, also through a link on the way there
  // (a link itself is judged below).
  uint32_t mask = 0;
  if (QueryMountedVolumes(owner, mask, nullptr) != kQueryMountedOk) return kSecureFolderFailed;
  const PathMap map = LoadPathMap();
  for (int d = 0; d < kDriveLetterCount; ++d) {
    if (!(mask & (1u << d))) continue;
    const auto root = map.DriveFolder(static_cast<char16_t>(u'A' + d));
    if (!root) continue;
    if (IsBelow(itself, Resolved(*root), true) ||
        IsBelow(literal, fs::path(WithoutTrailingSlash(*root)).lexically_normal(), true)) {
      Box(owner, kAlreadySecured, kAlreadySecuredCaption, BoxIcon::Warning);
      return kSecureFolderAlreadySecured;
    }
  }

  const FolderDriveType type = DriveTypeOfFolder(folder);
  if (type == FolderDriveType::kRemovable || type == FolderDriveType::kNetwork) {
    Box(owner, kUnsupported, kUnsupportedCaption, BoxIcon::Warning);
    return kSecureFolderFailed;
  }

  struct stat own {};
  if (::lstat(folder.c_str(), &own) != 0) {
    Box(owner, kNotFound, kNotFoundCaption, BoxIcon::Error);
    return kSecureFolderFailed;
  }
  struct stat target {};
  // A link to a folder, or one whose target is gone, counts as a folder so that it reaches the
  // junction refusal below; a link to a file gets the message about single files.
  const bool isFolder = S_ISLNK(own.st_mode) ? (::stat(folder.c_str(), &target) != 0 || S_ISDIR(target.st_mode))
                                             : S_ISDIR(own.st_mode);
  if (!isFolder) {
    Box(owner, kNotSupported, kNotSupportedCaption, BoxIcon::Error);
    return kSecureFolderAlreadySecured;
  }
  std::string linkTarget;
  if (ReadJunction(folder, linkTarget) != 0) {
    Box(owner, kJunction, kActionFailedCaption, BoxIcon::Error);
    return kSecureFolderHoldsSecured;
  }

  SecureDriveRecord primary;
  // The drive is asked for here without noUnlock, after the refusals that do not need it. A
  // primary without a path means there is none; one that stays locked ends without a further box
  // here.
  GetPrimaryDrive(owner, primary, /*noUnlock=*/false);
  if (primary.path.empty()) {
    Box(owner, kNoPrimary, kActionFailedCaption, BoxIcon::Error);
    return kSecureFolderNoPrimary;
  }
  if (!primary.mounted) return kSecureFolderPrimaryLocked;

  const SecuredFolderEntry entry{folder, NewRecordName()};
  const std::string store = GetSecuredFolderStore(entry, primary, true);
  const std::string recordFolder = GetSecuredFolderStore(entry, primary, false);
  if (store.empty()) return kSecureFolderPrimaryLocked;

  // What FAT cannot hold is refused before anything moves; the need is
  // counted in the drive's free clusters as well as in bytes.
  const uint64_t need = GetSpaceNeeded(owner, folder, nullptr, true);
  if (need == kSizeNotMeasured) return kSecureFolderNotMeasured;
  FatContent content;
  std::string offender;
  if (FatCheck check = MeasureForFat({folder}, content, offender); check != FatCheck::kOk) {
    ShowFatRefusal(owner, check, offender);
    return kSecureFolderNotMeasured;
  }
  // The record folder does not exist yet, so free space is asked of the top folder, which
  // GetSecuredFolderStore has just tried to make.
  const std::string storeParent = fs::path(recordFolder).parent_path().string();
  const auto space = SpaceOfDrive(storeParent, primary.driveNumber);
  if (!space || !FitsDrive(need, content, *space)) {
    Box(owner, kDriveFull, kDriveFullCaption, BoxIcon::Error);
    return kSecureFolderDriveFull;
  }

  // Only 3, moved back, ends here, and the empty leftovers go innermost first. After other results
  // the drive may hold part or all of the folder, so the record must still be written.
  if (MoveFolderInto(owner, store, folder, kMoveInFailed, kMoveInAborted) == 3) {
    (void)RemoveEmptyFolder(store);
    (void)RemoveEmptyFolder(recordFolder);
    return kSecureFolderMovedBack;
  }
  // The record comes before the link: the list of secured folders is built from records, so a
  // folder whose link then fails can still be unsecured.
  if (!WriteRecord(entry)) {
    Box(owner, kWriteFailed, kWriteFailedCaption, BoxIcon::Error);
    return kSecureFolderRecordNotWritten;
  }
  // The emptied folder gives way to the link; one that kept files (a
  // partial move the user kept) cannot.
  if (!CreateJunction(folder, store)) {
    Box(owner, kSecureShortcutFailed, kShortcutFailedCaption, BoxIcon::Error);
    return kSecureFolderLinkFailed;
  }
  return kSecureFolderOk;
}

int UnsecureFolder(wxWindow* owner, const SecuredFolderEntry& given) {
  SecuredFolderEntry entry = given;
  std::vector<SecuredFolderEntry> records;
  (void)LoadSecuredFolders(records);
  for (const SecuredFolderEntry& r : records)
    if (r.folderPath == given.folderPath && r.recordName == given.recordName) entry = r;
  if (entry.folderPath.empty()) {
    Box(owner, kNotSecured, kActionFailedCaption, BoxIcon::Warning);
    return kUnsecureFolderNoPath;
  }
  const std::string folder = WithoutTrailingSlash(entry.folderPath);
  // Stays empty when no link stands at the path, which then differs from the store and leads to
  // the merge question.
  std::string current;
  (void)ReadJunction(folder, current);

  SecureDriveRecord primary;
  GetPrimaryDrive(owner, primary, /*noUnlock=*/false);
  if (!primary.mounted) return kUnsecureFolderDeclined;
  const std::string store = GetSecuredFolderStore(entry, primary, true);
  if (store.empty()) return kUnsecureFolderDeclined;
  // The link's text is compared as it stands, so a store now reached under another mount folder
  // also asks.
  if (current != store &&
      Box(owner, kMerge, kMergeCaption, BoxIcon::Warning, BoxButtons::YesNo) != BoxAnswer::Yes)
    return kUnsecureFolderDeclined;

  const uint64_t need = GetSpaceNeeded(owner, store, nullptr, true);
  if (need == kSizeNotMeasured) return kUnsecureFolderNotMeasured;
  // The parent is measured, since the folder itself may be a link that leads into the secure
  // drive.
  if (need > GetFreeSpaceOfVolume(fs::path(folder).parent_path().string())) {
    Box(owner, kOutOfSpace, kOutOfSpaceCaption, BoxIcon::Error);
    return kUnsecureFolderDiskFull;
  }

  // Only our link goes; a real folder in its place is merged into.
  if (IsLink(folder)) (void)::unlink(folder.c_str());
  // Destination first, source second. The link had to go before this, or the move would have led
  // through it back into the store.
  switch (MoveFolderInto(owner, folder, store, kMoveOutFailed, kMoveOutAborted)) {
    case 0: break;
    case 3:
      // The files are back in the store, so the link is made again; the record is kept whether or
      // not that works.
      if (!CreateJunction(folder, store)) {
        Box(owner, kUnsecureShortcutFailed, kShortcutFailedCaption, BoxIcon::Error);
        return kUnsecureFolderMovedBackNoLink;
      }
      return kUnsecureFolderMovedBack;
    default: return kUnsecureFolderMoveFailed;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(kSettleMs));
  // The store goes before its record folder, which rmdir takes just when it is empty. There is no
  // second pause when the store was already gone or still holds something.
  if (RemoveEmptyFolder(store)) std::this_thread::sleep_for(std::chrono::milliseconds(kSettleMs));
  (void)RemoveEmptyFolder(GetSecuredFolderStore(entry, primary, false));
  return DeleteSecuredFolderRecord(entry) == kDeleteSecuredFolderOk ? kUnsecureFolderOk : kUnsecureFolderRecordKept;
}

int UnsecureAllFolders(wxWindow* owner) {
  // The primary is asked for first because ListSecuredFolders gives an empty list for a locked
  // one, which would pass for nothing to do.
  SecureDriveRecord primary;
  GetPrimaryDrive(owner, primary, /*noUnlock=*/false);
  if (!primary.mounted) return kUnsecureAllPrimaryLocked;
  std::vector<SecuredFolderEntry> list;
  ListSecuredFolders(owner, list);
  int result = 0;
  // A failure does not stop the rest. The codes are merged bit by bit, so the result tells that
  // something failed, not what.
  for (const SecuredFolderEntry& entry : list) result |= UnsecureFolder(owner, entry);
  return result;
}

bool PrepareUninstall(wxWindow* owner) {
  // Without the driver no folder can be moved out and no drive locked, so the uninstall is not
  // held up.
  if (!TheDriverHandle().Open()) return true;
  std::vector<SecuredFolderEntry> records;
  (void)LoadSecuredFolders(records);
  // The records are asked, not ListSecuredFolders, so the question also comes when the primary is
  // locked.
  if (!records.empty() &&
      Box(owner, kFilesInDrive, kFilesInDriveCaption, BoxIcon::Warning, BoxButtons::YesNo) == BoxAnswer::Yes) {
    ProgressGuard progress(transfer_text::kMovingOut, kProgressCaption, /*deferred=*/false);
    if (UnsecureAllFolders(owner) != 0) {
      if (Box(owner, kMovingFailed, kMovingFailedCaption, BoxIcon::Warning, BoxButtons::YesNo) != BoxAnswer::Yes)
        return false;
    } else if (Box(owner, kDeleteDrive, kUninstallCaption, BoxIcon::Question, BoxButtons::YesNo) == BoxAnswer::Yes) {
      SecureDriveRecord primary;
      GetPrimaryDrive(owner, primary, /*noUnlock=*/true);
      if (!primary.path.empty()) (void)DeleteSecureDrive(owner, primary.path, true);
    }
  }
  (void)LockAllDrives(owner, /*unattended=*/true, /*lockStatus=*/false);
  return true;
}

void RefreshJunctionIcons(wxWindow* owner, const SecureDriveRecord& primary) {
  if (!primary.primaryDrive || !RefreshIconsOn()) return;
  std::vector<SecuredFolderEntry> list;
  ListSecuredFolders(owner, list);
  // Tested before the wait, so that having nothing secured costs no delay; the wait itself blocks
  // the calling thread.
  if (list.empty()) return;
  std::this_thread::sleep_for(std::chrono::milliseconds(g_iconRefreshWaitMs.load()));
  // The link's own times change; what it leads to stays where it is.
  for (const SecuredFolderEntry& entry : list) {
    const std::string folder = WithoutTrailingSlash(entry.folderPath);
    // A null time sets both stamps to now, and AT_SYMLINK_NOFOLLOW applies that to the link
    // instead of its target. A failure is logged and the loop goes on.
    if (!IsLink(folder) || ::utimensat(AT_FDCWD, folder.c_str(), nullptr, AT_SYMLINK_NOFOLLOW) != 0)
      syslog(LOG_WARNING, "norvane: the secured folder's link %s was not refreshed (%s)", folder.c_str(),
             IsLink(folder) ? std::strerror(errno) : "no link there");
  }
}

bool CreateJunction(const std::string& junctionPath, const std::string& target) {
  if (junctionPath.empty() || target.empty()) return false;
  std::error_code ec;
  // A relative target would be read from the link's own folder, so it is made absolute first. The
  // normalised text is what UnsecureFolder later compares with the store path.
  const fs::path absolute = fs::absolute(fs::path(target), ec).lexically_normal();
  if (ec || !fs::exists(absolute, ec)) return false;
  const std::string path = WithoutTrailingSlash(junctionPath);
  // An empty folder in the way is removed; one with content refuses the link. A file or link
  // already there makes symlink fail.
  if (IsFolder(path) && !RemoveEmptyFolder(path)) return false;
  return ::symlink(WithoutTrailingSlash(absolute.string()).c_str(), path.c_str()) == 0;
}

size_t ReadJunction(const std::string& path, std::string& target) {
  target.clear();
  // With a trailing slash lstat would follow the link and report its target.
  const std::string link = WithoutTrailingSlash(path);
  struct stat st {};
  if (::lstat(link.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return 0;
  // One byte more than the reported length, so a complete read can be told from a cut one: 20
  // characters fill 20 of 21 bytes. A result that fills the buffer may be cut, so the buffer is
  // doubled and read again. A reported size of 0 starts with 256 bytes.
  std::vector<char> buffer(static_cast<size_t>(st.st_size > 0 ? st.st_size : 255) + 1);
  for (;;) {
    const ssize_t n = ::readlink(link.c_str(), buffer.data(), buffer.size());
    if (n < 0) return 0;
    if (static_cast<size_t>(n) < buffer.size()) {
      target.assign(buffer.data(), static_cast<size_t>(n));
      return target.size();
    }
    buffer.resize(buffer.size() * 2);
  }
}

}  // namespace Norvane
