// The texts that the drive engine and the drive list show, declared once.
#pragma once

namespace Norvane::drive_text {

// Error icon; the download page's address follows (string table 3175).
inline constexpr const char* kDriverMissingCaption = "Driver is Missing";
// No file manager opened an unlocked drive's folder; the folder follows.
inline constexpr const char* kNoFileManagerCaption = "Drive Folder Not Opened";
inline constexpr const char* kNoFileManager =
    "The Secure Drive is unlocked, but no file manager could be started to show it. Open its folder with a "
    "program of your choice:\n\n";
inline constexpr const char* kDriverMissing =
    "The Norvane encryption driver is not installed properly. Please reinstall the Norvane "
    "software. The latest software version can be found at ";

// Error icon; the path follows.
inline constexpr const char* kFileInUseCaption = "File In Use";
inline constexpr const char* kFileInUse =
    "Operation failed because the following file or folder is in use by another program:\n\n";

// Warning icon; the path follows. Key names of the registry compare without
// regard to letter case, file names do not.
inline constexpr const char* kCaseClashCaption = "Drive Not Registered";
inline constexpr const char* kCaseClash =
    "The Secure Drive cannot be added to the list because another Secure Drive file in the list "
    "has the same name in different letter case:\n";

// ChooseDriveLetter: warning icon, Yes/No for the primary drive (the
// requested letter, then the new one).
inline constexpr const char* kLetterInUseCaption = "Drive Letter In Use";
inline constexpr const char* kPrimaryLetterInUse =
    "The drive letter %c: is in use and cannot be used to unlock the primary Secure Drive. If a "
    "different drive letter is used, folders secured within the primary Secure Drive may not work "
    "properly.\n\nWould you like to use drive letter %c: instead?";
inline constexpr const char* kLetterInUse = "The drive letter %c: is in use. Drive letter %c: will be used instead.";

// GetDrivePassword. Texts ending in a colon and a line break are followed
// by the path.
inline constexpr const char* kFileNotFoundCaption = "File Not Found";
inline constexpr const char* kInvalidFile = "The specified Secure Drive file was invalid";
inline constexpr const char* kFileMissing = "The specified Secure Drive file does not exist:\n";
inline constexpr const char* kDriveUnlockFailedCaption = "Drive Unlock Failed";
inline constexpr const char* kAccessDenied = "Access was denied to open the Secure Drive:\n";  // path, "\n\n"
inline constexpr const char* kMediaGone =
    "The storage media for the following Secure Drive is no longer available:\n";  // path, "\n\n"
inline constexpr const char* kSharingViolationCaption = "File Sharing Violation";
inline constexpr const char* kSharingViolation = "Secure Drive is already being used by another process or computer.";
inline constexpr const char* kOpenFailed = "Failed to open Secure Drive:\n";
inline constexpr const char* kNotAuthorized = "This Norvane is not authorized to unlock the Secure Drive file: \n";

// The old-version road: warning icon, Yes/No.
inline constexpr const char* kOldVersionCaption = "Old Secure Drive Version";
inline constexpr const char* kOldVersion =
    "This Secure Drive was created by an old 4.8 version Norvane. In order to unlock it you will "
    "need to connect an old Norvane. Also connect a new Norvane if you would like to upgrade this "
    "Secure Drive.\n\nWould you like to continue?";
inline constexpr const char* kUpgradeCaption = "Old Secure Drive Upgrade";
inline constexpr const char* kUpgradeQuestion =
    "You are about to upgrade this Secure Drive from an old Norvane to a current one. The old "
    "Norvane and any of its Masters will no longer be able to open this drive.\n\nWould you like to "
    "continue?";
inline constexpr const char* kUpgradeErrorCaption = "Upgrade Error";
inline constexpr const char* kUpgradeTokenFailed = "The Secure Drive could not be upgraded to a new Norvane.";
inline constexpr const char* kUpgradeNotWritten = "The Secure Drive could not be upgraded. The file could not be modified.";
inline constexpr const char* kUpgradeDoneCaption = "Upgrade Successful";
inline constexpr const char* kUpgradeDone = "The Secure Drive is now locked by the new Norvane.";

// UnlockDrive.
inline constexpr const char* kUnlockFailedCaption = "Unlock Failed";
inline constexpr const char* kUnlockFailed = "There was an error while unlocking the Secure Drive.";
inline constexpr const char* kSectorSizeCaption = "Unknown Sector Size";
inline constexpr const char* kSectorSize = "Unable to read sector size of media for Secure Drive file: \n";
inline constexpr const char* kHeaderNotOpened =
    "The following Secure Drive file failed to open with this Norvane. The file may be corrupted:\n";
inline constexpr const char* kMountFailed = "The following Secure Drive file failed to open:\n";

// The lock questions: question icon, Yes/No.
inline constexpr const char* kNotLockingCaption = "Drive Not Locking";
inline constexpr const char* kForceLockOne =
    "The Secure Drive will not lock because of open files, or open file manager windows.\n\n"
    "Would you like to force this drive to lock?";
inline constexpr const char* kForceLockAll =
    "One or more Secure Drives will not lock because of open files, or open file manager "
    "windows.\n\nWould you like to force these drives to lock?";

// The daemon ended while drives were unlocked (error icon): the drives
// follow, a line each ("E:  /path"), then the closing text.
inline constexpr const char* kDrivesLostCaption = "Secure Drives Lost";
inline constexpr const char* kDrivesLost =
    "The volume daemon norvaned has stopped. These Secure Drives were unlocked and are locked now:\n\n";
inline constexpr const char* kDrivesLostAfter =
    "\nWhat was written to them before it stopped is kept. What programs wrote to their folders after it "
    "stopped was not saved, and those programs were told of the failure. Start norvaned again, then unlock "
    "the drives.";

// After an unlock on a host whose free space is less than the container's
// unwritten part (warning icon): the letter, the two sizes, then the path.
inline constexpr const char* kHostShortCaption = "Low Disk Space";
inline constexpr const char* kHostShort =
    "The disk that holds Secure Drive %c: has %s free, but the drive may still need %s there. Once that disk "
    "is full, what is written to the drive is not saved. Free space on it, or keep less in the drive.\n\n";

// After a lock whose drive lost writes (error icon): the drive letter, then
// the container's path follows; for several drives, their letters follow.
inline constexpr const char* kWritesLostCaption = "Data Not Saved";
inline constexpr const char* kWritesLostOne =
    "Drive %c: is locked, but some of what was written to it was not saved: the disk that holds the Secure "
    "Drive file refused it (it may be full). Files written to the drive since it was unlocked may be "
    "incomplete. Free space on that disk, then unlock the drive and check them.\n\n";
inline constexpr const char* kWritesLostSome =
    "The Secure Drives are locked, but some of what was written to one of them was not saved: the disk that "
    "holds its Secure Drive file refused it (it may be full). Files written since they were unlocked may be "
    "incomplete. Free space on that disk, then unlock the drives and check them. The drives were: ";

}  // namespace Norvane::drive_text
