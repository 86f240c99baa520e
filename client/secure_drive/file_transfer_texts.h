// The texts the file transfers show, declared once.
#pragma once

namespace Norvane::transfer_text {

// Error icon; the path follows.
inline constexpr const char* kFileNotFoundCaption = "File Not Found";
inline constexpr const char* kFileNotFound = "Operation failed because the following file was not found:\n";
inline constexpr const char* kAccessDeniedCaption = "Access Denied";
inline constexpr const char* kAccessDenied = "Operation failed because access to the file or folder was denied.";
inline constexpr const char* kFileTooLargeCaption = "File Too Large";
inline constexpr const char* kFileTooLarge =
    "Operation failed because the following file is larger than a Secure Drive can hold:\n";
// What FAT cannot keep, refused before a transfer (error icon; the path follows).
inline constexpr const char* kNotStorableCaption = "Name Not Allowed";
inline constexpr const char* kBadName =
    "Operation failed because the following name cannot be stored in a Secure Drive (it holds one of "
    "\" * : < > ? \\ | or a control character, or ends in a dot or a space):\n";
inline constexpr const char* kCaseClash =
    "Operation failed because a Secure Drive does not tell names apart by letter case, and the folder "
    "holds another item whose name differs from this one only in letter case:\n";
inline constexpr const char* kNotAscii =
    "Operation failed because the following name holds letters or signs beyond plain ASCII, which the Secure "
    "Drives on this computer cannot store (its FAT driver, fusefat, takes no others; rename the item first):\n";
inline constexpr const char* kNotAFile =
    "Operation failed because a Secure Drive holds only files and folders, and the following is a "
    "link or a special file:\n";

// The transfers' captions: the failure texts are the callers'.
inline constexpr const char* kMoveErrorCaption = "File Move Error";      // error icon, Abort/Retry/Ignore
inline constexpr const char* kMoveAbortedCaption = "File Move Aborted";  // warning icon, Yes/No
inline constexpr const char* kMoveFailedCaption = "File Move Failed";    // error icon
inline constexpr const char* kCopyFailedCaption = "File Copy Failed";    // error icon

// The progress display while secured folders move out of a drive.
inline constexpr const char* kMovingOut = "Moving files out of Secure Drive...";

}  // namespace Norvane::transfer_text
