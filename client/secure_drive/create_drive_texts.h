// The texts that secure-drive creation shows, declared once.
#pragma once

namespace Norvane::create_drive_text {

inline constexpr const char* kInvalidSizeCaption = "Invalid Drive Size";
inline constexpr const char* kInvalidSize =
    "Failed to create the Secure Drive because its size was too small.";

// Warning icon; shown before the general failure when the file cannot be
// given its size (SizeWarning of container_file.h).
inline constexpr const char* kSizeNotSupportedCaption = "File Size Not Supported";
inline constexpr const char* kSizeNotSupportedFat =
    "The Secure Drive could not fit on the specified media. This may be caused by a FAT file "
    "system limitation. Try making the Secure Drive smaller or reformatting your disk with the "
    "NTFS file system.";
inline constexpr const char* kSizeNotSupported =
    "The Secure Drive could not fit on the specified media. Try making the Secure Drive smaller.";

inline constexpr const char* kCreationFailedCaption = "Drive Creation Failed";
inline constexpr const char* kCreationFailed = "There was an error while creating the Secure Drive.";
inline constexpr const char* kFirstUnlockFailed =
    "There was an error while trying to unlock the new Secure Drive.";

}  // namespace Norvane::create_drive_text
