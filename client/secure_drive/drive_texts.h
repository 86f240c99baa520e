// The texts that the drive engine and the drive list show, declared once.
#pragma once

namespace Norvane::drive_text {

// Error icon; the download page's address follows (string table 3175).
inline constexpr const char* kDriverMissingCaption = "Driver is Missing";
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

}  // namespace Norvane::drive_text
