// Result codes of secure-drive creation, one family per operation.
#pragma once

namespace Norvane {

// CreateSecureDrive.
enum CreateDriveResult : int {
  kCreateDriveOk = 0,
  kCreateDriveInvalidSize = -1,       // below 65536 bytes, or the first token check failed
  kCreateDriveTokenFailed = -2,       // second token check, key set or drive secret
  kCreateDriveNoRandomness = -3,      // the header area could not be built
  kCreateDriveFileNotCreated = -4,
  kCreateDriveFileNotSized = -6,
  kCreateDriveHeaderNotWritten = -7,
  kCreateDriveTooManySectors = -8,    // 2^32 sectors or more
  kCreateDriveFormatFailed = -9,
  kCreateDriveMountFailed = -10,
};

// BuildHeaderArea. 18 is the one its callers tell apart; the others are
// failures of this process, never of the token.
enum BuildHeaderResult : int {
  kHeaderBuilt = 0,
  kHeaderOutOfMemory = 2,
  kHeaderKeySetupFailed = 17,
  kHeaderNoRandomness = 18,
  kHeaderBadPassword = 87,  // a password record with a length outside 1..64
};

// WriteFatStructures.
enum FatWriteResult : int {
  kFatWritten = 0,
  kFatWriteFailed = 1,
  kFatSeekFailed = 11,
};

}  // namespace Norvane

namespace Norvane {

// QueryMountedVolumes.
enum QueryMountedResult : int {
  kQueryMountedOk = 0,
  kQueryMountedFailed = -2,  // the list request failed
};

// LoadDriveRecord and EnumerateDriveRecords.
enum LoadDriveRecordResult : int {
  kLoadDriveRecordOk = 0,
  kLoadDriveRecordNoKey = -1,
};

// RefreshDriveList.
enum RefreshDriveListResult : int {
  kRefreshDriveListOk = 0,
  kRefreshDriveListNoRecords = -1,
  kRefreshDriveListNoMountedList = -2,
};

// SaveDriveRecord.
enum SaveDriveRecordResult : int {
  kSaveDriveRecordOk = 0,
  kSaveDriveRecordNotWritten = -1,   // a value or the container's description
  kSaveDriveRecordNoKey = -2,        // the key could not be created (or the path has no key name)
  kSaveDriveRecordExists = -3,       // overwrite was not asked
  kSaveDriveRecordCaseClash = -4,    // a container whose path differs only in letter case is registered
};

// DeleteDriveRecord.
enum DeleteDriveRecordResult : int {
  kDeleteDriveRecordOk = 0,
  kDeleteDriveRecordNoBaseKey = -1,
  kDeleteDriveRecordNotDeleted = -2,
};

// ReadDriveDetails.
enum ReadDriveDetailsResult : int {
  kReadDriveDetailsOk = 0,
  kReadDriveDetailsFailed = -1,  // the driver's volume information or the container
};

// ChangeDriveGroups.
enum ChangeDriveGroupsResult : int {
  kChangeDriveGroupsOk = 0,
  kChangeDriveGroupsRefused = -1,     // more than 32 groups, or the container could not be opened
  kChangeDriveGroupsTokenFailed = -2, // the token could not rebuild the key set
};

}  // namespace Norvane

namespace Norvane {

// UnlockDrive (and UnlockContainerFile, OpenDriveInExplorer).
enum UnlockDriveResult : int {
  kUnlockOk = 0,               // mounted, or mounted already
  kUnlockEmptyFile = 100,      // the container is empty: a drive must be made in it first
  kUnlockDriverRefused = -1,   // both mount requests failed (OpenDriveInExplorer: still not mounted)
  kUnlockNoLetter = -3,
  kUnlockNoPassword = -4,      // the file, the token or the old-version road failed or was left
  kUnlockNotRead = -5,         // the container's details could not be read
  kUnlockMountFailed = -6,     // the driver reported a mount failure
};

// LockDrive, LockAllDrives and LockAllDrivesQuiet.
enum LockResult : int {
  kLockOk = 0,
  kLockFailed = -1,        // the forced dismount failed, or the list could not be read
  kLockRequestFailed = -2, // a control request failed
  kLockDeclined = -3,      // the user declined to force (quiet: open files kept a drive)
  kLockWritesLost = -4,    // locked, but writes its host refused were lost (the user was told)
};

// UpgradeLegacyDrive; other values are the token layer's.
enum UpgradeLegacyResult : int {
  kUpgradeOk = 0,
  kUpgradeDeclined = 100,
  kUpgradeNotWritable = -1,
};

// The old-version library's steps.
enum LegacyResult : int {
  kLegacyOk = 0,
  kLegacyNoLibrary = -1,       // not there, or "VerifyNorvaneUser" missing
  kLegacyNoPasswordCall = -2,  // "GetHdrPassword" missing
  kLegacyCancelled = 16,
};

}  // namespace Norvane
