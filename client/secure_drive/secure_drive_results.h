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
