// Win32 result codes that pass between the subsystems, by their Windows names.
#pragma once
#include <cstdint>

namespace Norvane {

// Callers compare with this value for success; every other code in the list is nonzero.
inline constexpr uint32_t ERROR_SUCCESS = 0;
// Means that the last part of a path is missing, while ERROR_PATH_NOT_FOUND means a folder on the
// way to it.
inline constexpr uint32_t ERROR_FILE_NOT_FOUND = 2;
inline constexpr uint32_t ERROR_PATH_NOT_FOUND = 3;
inline constexpr uint32_t ERROR_ACCESS_DENIED = 5;
inline constexpr uint32_t ERROR_INVALID_HANDLE = 6;
inline constexpr uint32_t ERROR_NOT_ENOUGH_MEMORY = 8;
inline constexpr uint32_t ERROR_INVALID_DATA = 13;
inline constexpr uint32_t ERROR_OUTOFMEMORY = 14;
// Ends a file listing; ERROR_NO_MORE_ITEMS does the same for other enumerations, such as registry
// keys. A loop that tests for the wrong one takes a normal end for a failure.
inline constexpr uint32_t ERROR_NO_MORE_FILES = 18;
inline constexpr uint32_t ERROR_NOT_READY = 21;
inline constexpr uint32_t ERROR_CRC = 23;
inline constexpr uint32_t ERROR_GEN_FAILURE = 31;
inline constexpr uint32_t ERROR_SHARING_VIOLATION = 32;
// The list is not in numeric order throughout, so look for an existing value before adding a name.
inline constexpr uint32_t ERROR_NOT_SAME_DEVICE = 17;
inline constexpr uint32_t ERROR_HANDLE_EOF = 38;
inline constexpr uint32_t ERROR_NOT_SUPPORTED = 50;
// Windows reports this when a file is to be created as new but exists; ERROR_ALREADY_EXISTS is the
// answer for a folder, so code that accepts existing targets may need both.
inline constexpr uint32_t ERROR_FILE_EXISTS = 80;
inline constexpr uint32_t ERROR_INVALID_PARAMETER = 87;
inline constexpr uint32_t ERROR_BUFFER_OVERFLOW = 111;
inline constexpr uint32_t ERROR_INSUFFICIENT_BUFFER = 122;
inline constexpr uint32_t ERROR_INVALID_NAME = 123;
inline constexpr uint32_t ERROR_DIR_NOT_EMPTY = 145;
inline constexpr uint32_t ERROR_BAD_ARGUMENTS = 160;
inline constexpr uint32_t ERROR_ENCRYPTION_ACCESS_DENIED = 156;  // the system's "encryption access denied"
inline constexpr uint32_t ERROR_ALREADY_EXISTS = 183;
inline constexpr uint32_t ERROR_BAD_EXE_FORMAT = 193;
inline constexpr uint32_t ERROR_NO_ASSOCIATION = 1155;
inline constexpr uint32_t ERROR_DLL_NOT_FOUND = 1157;
inline constexpr uint32_t ERROR_FILENAME_EXCED_RANGE = 206;
// Unlike ERROR_INSUFFICIENT_BUFFER, this usually comes with part of the data already delivered.
inline constexpr uint32_t ERROR_MORE_DATA = 234;
inline constexpr uint32_t ERROR_NO_MORE_ITEMS = 259;
inline constexpr uint32_t ERROR_CANCELLED = 1223;
inline constexpr uint32_t ERROR_NO_SYSTEM_RESOURCES = 1450;
inline constexpr uint32_t ERROR_NOT_FOUND = 1168;
// A different value from the service manager's own time-out, 1053 below.
inline constexpr uint32_t ERROR_TIMEOUT = 1460;
inline constexpr uint32_t ERROR_BAD_DEVICE = 1200;
inline constexpr uint32_t ERROR_NOT_CONNECTED = 2250;
inline constexpr uint32_t ERROR_BADDB = 1009;
inline constexpr uint32_t ERROR_REGISTRY_IO_FAILED = 1016;
inline constexpr uint32_t ERROR_KEY_DELETED = 1018;
inline constexpr uint32_t ERROR_CHILD_MUST_BE_VOLATILE = 1021;
inline constexpr uint32_t ERROR_UNSUPPORTED_TYPE = 1630;

// The service manager's answers.
inline constexpr uint32_t ERROR_SERVICE_REQUEST_TIMEOUT = 1053;
inline constexpr uint32_t ERROR_SERVICE_ALREADY_RUNNING = 1056;
inline constexpr uint32_t ERROR_SERVICE_DOES_NOT_EXIST = 1060;
inline constexpr uint32_t ERROR_SERVICE_CANNOT_ACCEPT_CTRL = 1061;
// The service is not running, whereas 1061 is the answer of one that cannot take the control in
// its present state.
inline constexpr uint32_t ERROR_SERVICE_NOT_ACTIVE = 1062;
inline constexpr uint32_t ERROR_SERVICE_MARKED_FOR_DELETE = 1072;
inline constexpr uint32_t ERROR_SERVICE_EXISTS = 1073;

// A controller flow the user cancelled.
inline constexpr uint32_t kUserCancelledFlow = 16;
// "Cancelled by the user": the caller reports nothing (a message was already shown).
inline constexpr uint32_t kCancelledReportNothing = 0x8010006E;

}  // namespace Norvane
