// NTSTATUS values by their Windows names: the driver statuses that pass
// between the volume daemon's kernel layer, the driver code and its clients,
// and those of the BCrypt-shaped layer (cng.h); and the Win32 error a client
// reads for each.
#pragma once
#include <cstdint>

#include "platform/win32_errors.h"

namespace Norvane {

using NTSTATUS = int32_t;

// Keeps the bits and changes the reading: 0x80000005 becomes -2147483643. NT_SUCCESS tests the
// sign, so a value from 0x80000000 up must come out negative here.
constexpr NTSTATUS MakeStatus(uint32_t v) { return static_cast<NTSTATUS>(v); }

inline constexpr NTSTATUS STATUS_SUCCESS = 0;
// The same value as STATUS_SUCCESS, so the two cannot both be cases of the switch below.
inline constexpr NTSTATUS STATUS_WAIT_0 = 0;
// Positive, so NT_SUCCESS holds for a time-out; a caller that must notice one compares with this
// value.
inline constexpr NTSTATUS STATUS_TIMEOUT = 0x102;
// Positive too: NT_SUCCESS does not tell a finished request from a pending one.
inline constexpr NTSTATUS STATUS_PENDING = 0x103;
// The top two bits give the class: 0x8 begins a warning, 0xC an error. NT_SUCCESS is false for
// both, but NT_REPLY_CARRIES_DATA is true for the warning.
inline constexpr NTSTATUS STATUS_BUFFER_OVERFLOW = MakeStatus(0x80000005);
inline constexpr NTSTATUS STATUS_NO_MORE_FILES = MakeStatus(0x80000006);
inline constexpr NTSTATUS STATUS_UNSUCCESSFUL = MakeStatus(0xC0000001);
inline constexpr NTSTATUS STATUS_NOT_IMPLEMENTED = MakeStatus(0xC0000002);
inline constexpr NTSTATUS STATUS_INVALID_HANDLE = MakeStatus(0xC0000008);
inline constexpr NTSTATUS STATUS_INVALID_PARAMETER = MakeStatus(0xC000000D);
inline constexpr NTSTATUS STATUS_NO_SUCH_DEVICE = MakeStatus(0xC000000E);
inline constexpr NTSTATUS STATUS_NO_SUCH_FILE = MakeStatus(0xC000000F);
inline constexpr NTSTATUS STATUS_INVALID_DEVICE_REQUEST = MakeStatus(0xC0000010);
inline constexpr NTSTATUS STATUS_NO_MEMORY = MakeStatus(0xC0000017);
inline constexpr NTSTATUS STATUS_END_OF_FILE = MakeStatus(0xC0000011);
inline constexpr NTSTATUS STATUS_UNABLE_TO_DELETE_SECTION = MakeStatus(0xC000001B);
inline constexpr NTSTATUS STATUS_ACCESS_DENIED = MakeStatus(0xC0000022);
inline constexpr NTSTATUS STATUS_BUFFER_TOO_SMALL = MakeStatus(0xC0000023);
inline constexpr NTSTATUS STATUS_OBJECT_TYPE_MISMATCH = MakeStatus(0xC0000024);
inline constexpr NTSTATUS STATUS_OBJECT_NAME_INVALID = MakeStatus(0xC0000033);
inline constexpr NTSTATUS STATUS_OBJECT_NAME_NOT_FOUND = MakeStatus(0xC0000034);
inline constexpr NTSTATUS STATUS_OBJECT_NAME_COLLISION = MakeStatus(0xC0000035);
inline constexpr NTSTATUS STATUS_OBJECT_PATH_NOT_FOUND = MakeStatus(0xC000003A);
inline constexpr NTSTATUS STATUS_SHARING_VIOLATION = MakeStatus(0xC0000043);
inline constexpr NTSTATUS STATUS_DELETE_PENDING = MakeStatus(0xC0000056);
inline constexpr NTSTATUS STATUS_DISK_FULL = MakeStatus(0xC000007F);
inline constexpr NTSTATUS STATUS_INSUFFICIENT_RESOURCES = MakeStatus(0xC000009A);
inline constexpr NTSTATUS STATUS_MEDIA_WRITE_PROTECTED = MakeStatus(0xC00000A2);
inline constexpr NTSTATUS STATUS_DEVICE_NOT_READY = MakeStatus(0xC00000A3);
inline constexpr NTSTATUS STATUS_FILE_IS_A_DIRECTORY = MakeStatus(0xC00000BA);
inline constexpr NTSTATUS STATUS_NOT_SUPPORTED = MakeStatus(0xC00000BB);
inline constexpr NTSTATUS STATUS_PIPE_EMPTY = MakeStatus(0xC00000D9);
inline constexpr NTSTATUS STATUS_IO_DEVICE_ERROR = MakeStatus(0xC0000185);
inline constexpr NTSTATUS STATUS_CANCELLED = MakeStatus(0xC0000120);
// A warning, unlike its neighbours here: NT_REPLY_CARRIES_DATA holds for it.
inline constexpr NTSTATUS STATUS_DEVICE_BUSY = MakeStatus(0x80000011);
inline constexpr NTSTATUS STATUS_INVALID_BUFFER_SIZE = MakeStatus(0xC0000206);
inline constexpr NTSTATUS STATUS_LOST_WRITEBEHIND_DATA = MakeStatus(0xC0000222);
inline constexpr NTSTATUS STATUS_NOT_FOUND = MakeStatus(0xC0000225);
inline constexpr NTSTATUS STATUS_DEVICE_REMOVED = MakeStatus(0xC00002B6);
inline constexpr NTSTATUS STATUS_AUTH_TAG_MISMATCH = MakeStatus(0xC000A002);

constexpr bool NT_SUCCESS(NTSTATUS s) { return s >= 0; }
// Success and informational statuses, and warnings: the I/O manager copies
// a buffered reply back for all of them (a buffer overflow carries data).
constexpr bool NT_REPLY_CARRIES_DATA(NTSTATUS s) {
  // Shifts the class into the low two bits: 0x80000005 gives 2 and passes, 0xC0000023 gives 3 and
  // does not. The cast comes first because a negative int32_t would shift to -1 or -2, and no
  // error would then compare equal to 3.
  return (static_cast<uint32_t>(s) >> 30) != 3;
}

// The Win32 error that the system reports to a caller for a status.
constexpr uint32_t Win32ErrorFromStatus(NTSTATUS s) {
  // Several statuses share an error, so the mapping cannot be turned back. A new status needs its
  // own case, or clients read what the default gives.
  switch (s) {
    case STATUS_SUCCESS: return ERROR_SUCCESS;
    // Needed because the default would report this success status as ERROR_SUCCESS and hide the
    // time-out.
    case STATUS_TIMEOUT: return ERROR_TIMEOUT;
    case STATUS_PENDING: return 997;  // ERROR_IO_PENDING
    // The client reads an error here although the reply's data is copied back.
    case STATUS_BUFFER_OVERFLOW: return 234;  // ERROR_MORE_DATA
    case STATUS_NO_MORE_FILES: return 18;
    case STATUS_UNSUCCESSFUL: return ERROR_GEN_FAILURE;
    case STATUS_NOT_IMPLEMENTED: return 1;  // ERROR_INVALID_FUNCTION
    case STATUS_INVALID_HANDLE: return ERROR_INVALID_HANDLE;
    case STATUS_INVALID_PARAMETER: return ERROR_INVALID_PARAMETER;
    // Error 2, as for a missing file or name: the client cannot tell a missing device from these.
    case STATUS_NO_SUCH_DEVICE: return ERROR_FILE_NOT_FOUND;
    case STATUS_NO_SUCH_FILE: return ERROR_FILE_NOT_FOUND;
    case STATUS_INVALID_DEVICE_REQUEST: return 1;  // ERROR_INVALID_FUNCTION
    case STATUS_NO_MEMORY: return ERROR_NOT_ENOUGH_MEMORY;
    case STATUS_END_OF_FILE: return ERROR_HANDLE_EOF;
    case STATUS_UNABLE_TO_DELETE_SECTION: return 1224;  // ERROR_USER_MAPPED_FILE
    case STATUS_ACCESS_DENIED: return ERROR_ACCESS_DENIED;
    case STATUS_BUFFER_TOO_SMALL: return ERROR_INSUFFICIENT_BUFFER;
    case STATUS_OBJECT_TYPE_MISMATCH: return ERROR_INVALID_HANDLE;
    case STATUS_OBJECT_NAME_INVALID: return ERROR_INVALID_NAME;
    case STATUS_OBJECT_NAME_NOT_FOUND: return ERROR_FILE_NOT_FOUND;
    case STATUS_OBJECT_NAME_COLLISION: return ERROR_ALREADY_EXISTS;
    case STATUS_OBJECT_PATH_NOT_FOUND: return ERROR_PATH_NOT_FOUND;
    case STATUS_SHARING_VIOLATION: return ERROR_SHARING_VIOLATION;
    // What RemoveLock::Acquire returns once a removal has begun; the client reads the same error 5
    // as for denied rights.
    case STATUS_DELETE_PENDING: return ERROR_ACCESS_DENIED;
    case STATUS_DISK_FULL: return 112;  // ERROR_DISK_FULL
    // Kept apart from STATUS_NO_MEMORY; a failed SystemThread::Create also gives this status.
    case STATUS_INSUFFICIENT_RESOURCES: return ERROR_NO_SYSTEM_RESOURCES;
    case STATUS_MEDIA_WRITE_PROTECTED: return 19;  // ERROR_WRITE_PROTECT
    case STATUS_DEVICE_NOT_READY: return ERROR_NOT_READY;
    case STATUS_FILE_IS_A_DIRECTORY: return ERROR_ACCESS_DENIED;
    case STATUS_NOT_SUPPORTED: return ERROR_NOT_SUPPORTED;
    case STATUS_PIPE_EMPTY: return 232;  // ERROR_NO_DATA
    case STATUS_IO_DEVICE_ERROR: return 1117;  // ERROR_IO_DEVICE
    case STATUS_CANCELLED: return 995;  // ERROR_OPERATION_ABORTED
    case STATUS_DEVICE_BUSY: return 170;  // ERROR_BUSY
    case STATUS_NOT_FOUND: return ERROR_NOT_FOUND;
    case STATUS_DEVICE_REMOVED: return 1617;  // ERROR_DEVICE_REMOVED
    // Reached by values without a case. STATUS_AUTH_TAG_MISMATCH is negative and gives 317; an
    // unlisted positive status such as 1 gives ERROR_SUCCESS.
    default: return NT_SUCCESS(s) ? ERROR_SUCCESS : 317;  // ERROR_MR_MID_NOT_FOUND
  }
}

}  // namespace Norvane
