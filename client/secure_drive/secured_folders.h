// Secured folders: folders of the user's moved into the primary secure
// drive ("Norvane Encrypted Folders/<record>/<leaf>" in its drive folder)
// with a symbolic link left at their old place, their records in the
// user's registry (Software\Norvane\SecuredFolders\, one REG_SZ value per
// folder: record name -> folder path), and the uninstall preparation.
//
// Paths are native and compared exactly. Every operation runs on the
// window thread and tells its own failures in boxes owned by `owner` (or
// none), shown with the progress display out of the way.
#pragma once
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "client/secure_drive/drive_records.h"

class wxWindow;

namespace Norvane {

inline constexpr std::u16string_view kSecuredFoldersKey = u"Software\\Norvane\\SecuredFolders\\";
inline constexpr std::string_view kEncryptedFoldersName = "Norvane Encrypted Folders";

struct SecuredFolderEntry {
  std::string folderPath;
  std::u16string recordName;  // seconds since 1970 and the process's counter
};

// LoadSecuredFolders.
enum LoadSecuredFoldersResult : int {
  kLoadSecuredFoldersOk = 0,
  kLoadSecuredFoldersNoKey = -1,
};

// DeleteSecuredFolderRecord.
enum DeleteSecuredFolderResult : int {
  kDeleteSecuredFolderOk = 0,
  kDeleteSecuredFolderNoKey = -1,
  kDeleteSecuredFolderNotDeleted = -2,
};

// SecureFolder.
enum SecureFolderResult : int {
  kSecureFolderOk = 0,
  kSecureFolderFailed = -1,          // told (or the mounted-drive query failed)
  kSecureFolderAlreadySecured = -2,  // also: not a folder
  kSecureFolderHoldsSecured = -3,    // or it is a link itself
  kSecureFolderPrimaryLocked = -4,
  kSecureFolderNotMeasured = -5,
  kSecureFolderDriveFull = -6,
  kSecureFolderMovedBack = -7,
  kSecureFolderRecordNotWritten = -8,
  kSecureFolderLinkFailed = -9,
  kSecureFolderNoPrimary = -100,
};

// UnsecureFolder.
enum UnsecureFolderResult : int {
  kUnsecureFolderOk = 0,
  kUnsecureFolderNoPath = -1,
  kUnsecureFolderDeclined = -2,  // also: the primary drive is not unlocked
  kUnsecureFolderNotMeasured = -3,
  kUnsecureFolderDiskFull = -4,
  kUnsecureFolderMovedBackNoLink = -5,
  kUnsecureFolderMovedBack = -6,
  kUnsecureFolderMoveFailed = -7,
  kUnsecureFolderRecordKept = -8,
};

// UnsecureAllFolders: 0, this, or the OR of UnsecureFolder's results.
inline constexpr int kUnsecureAllPrimaryLocked = -1;

// Every REG_SZ record, in registry order (values of other types are left
// out).
[[nodiscard]] int LoadSecuredFolders(std::vector<SecuredFolderEntry>& list);
[[nodiscard]] int DeleteSecuredFolderRecord(const SecuredFolderEntry& entry);

// The entry's store folder in the primary drive's folder, with or without
// the folder's own name; "Norvane Encrypted Folders" is made when missing.
// Empty when the drive's letter has no folder.
std::string GetSecuredFolderStore(const SecuredFolderEntry& entry, const SecureDriveRecord& primary, bool withLeaf);

// The records whose store folder exists, when the primary drive is
// mounted (never unlocked for this); else empty.
void ListSecuredFolders(wxWindow* owner, std::vector<SecuredFolderEntry>& list);

// Moves the folder into the primary drive (unlocked first when locked)
// and leaves a link in its place. SecureFolderResult.
[[nodiscard]] int SecureFolder(wxWindow* owner, const std::string& folderPath);
// Moves it back. UnsecureFolderResult.
[[nodiscard]] int UnsecureFolder(wxWindow* owner, const SecuredFolderEntry& entry);
[[nodiscard]] int UnsecureAllFolders(wxWindow* owner);

// The C and R switches: offers to move every secured folder out and to
// delete the primary drive, then locks all drives. True to go on
// uninstalling.
[[nodiscard]] bool PrepareUninstall(wxWindow* owner);

// After the primary drive was mounted: with the refresh-icons option on,
// touches each secured folder's link so that file managers redraw it.
// Nothing is moved; a failed step is logged.
void RefreshJunctionIcons(wxWindow* owner, const SecureDriveRecord& primary);

// A link at `junctionPath` (nothing there, or an empty folder that it
// replaces) to the absolute form of `target`, which must exist.
bool CreateJunction(const std::string& junctionPath, const std::string& target);
// The link's target as it stands, and its length; 0 when the path is no
// link or cannot be read.
size_t ReadJunction(const std::string& path, std::string& target);

// Where a folder lives, for the "Unsupported Location" refusal.
enum class FolderDriveType { kFixed, kRemovable, kNetwork, kUnknown };
FolderDriveType DriveTypeOfFolder(const std::string& path);
// Tests: the drive type of every folder; an empty function ends it.
void SetDriveTypeForTesting(std::function<FolderDriveType(const std::string&)> type);
// Tests: the wait before the icon refresh (3 s otherwise).
void SetIconRefreshWaitForTesting(int milliseconds);

}  // namespace Norvane
