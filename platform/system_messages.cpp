/*
 * Looks up message texts in a constant table ordered by numeric code. The order is checked while
 * compiling, because SystemMessageText finds its entry by binary search and would miss codes in a
 * table out of order. Nothing is built or changed at run time, so lookups need no setup and share
 * no mutable state.
 */
#include "platform/system_messages.h"

#include <algorithm>
#include <array>
#include <utility>

#include "platform/win32_errors.h"

namespace Norvane {
namespace {

// Sorted by code.
constexpr std::array<std::pair<uint32_t, std::string_view>, 46> kTexts{{
    {1, "Incorrect function.\n"},
    {ERROR_FILE_NOT_FOUND, "The system cannot find the file specified.\n"},
    {ERROR_PATH_NOT_FOUND, "The system cannot find the path specified.\n"},
    {ERROR_ACCESS_DENIED, "Access is denied.\n"},
    {ERROR_INVALID_HANDLE, "The handle is invalid.\n"},
    {ERROR_NOT_ENOUGH_MEMORY, "Not enough memory resources are available to process this command.\n"},
    {ERROR_INVALID_DATA, "The data is invalid.\n"},
    {ERROR_OUTOFMEMORY, "Not enough memory resources are available to complete this operation.\n"},
    {ERROR_NO_MORE_FILES, "There are no more files.\n"},
    {ERROR_NOT_READY, "The device is not ready.\n"},
    {ERROR_CRC, "Data error (cyclic redundancy check).\n"},
    {ERROR_GEN_FAILURE, "A device attached to the system is not functioning.\n"},
    {ERROR_SHARING_VIOLATION, "The process cannot access the file because it is being used by another process.\n"},
    {ERROR_HANDLE_EOF, "Reached the end of the file.\n"},
    {ERROR_NOT_SUPPORTED, "The request is not supported.\n"},
    {ERROR_FILE_EXISTS, "The file exists.\n"},
    {ERROR_INVALID_PARAMETER, "The parameter is incorrect.\n"},
    {ERROR_BUFFER_OVERFLOW, "The file name is too long.\n"},
    {ERROR_INSUFFICIENT_BUFFER, "The data area passed to a system call is too small.\n"},
    {ERROR_INVALID_NAME, "The filename, directory name, or volume label syntax is incorrect.\n"},
    {ERROR_BAD_ARGUMENTS, "One or more arguments are not correct.\n"},
    {ERROR_ALREADY_EXISTS, "Cannot create a file when that file already exists.\n"},
    {ERROR_BAD_EXE_FORMAT, "%1 is not a valid Win32 application.\n"},
    {206, "The filename or extension is too long.\n"},
    {ERROR_MORE_DATA, "More data is available.\n"},
    {ERROR_NO_MORE_ITEMS, "No more data is available.\n"},
    {ERROR_BADDB, "The configuration registry database is corrupt.\n"},
    {ERROR_REGISTRY_IO_FAILED,
     "An I/O operation initiated by the registry failed unrecoverably. The registry could not read in, or write "
     "out, or flush, one of the files that contain the system's image of the registry.\n"},
    {ERROR_KEY_DELETED, "Illegal operation attempted on a registry key that has been marked for deletion.\n"},
    {ERROR_CHILD_MUST_BE_VOLATILE, "Cannot create a stable subkey under a volatile parent key.\n"},
    {ERROR_SERVICE_REQUEST_TIMEOUT,
     "The service did not respond to the start or control request in a timely fashion.\n"},
    {ERROR_SERVICE_ALREADY_RUNNING, "An instance of the service is already running.\n"},
    {ERROR_SERVICE_DOES_NOT_EXIST, "The specified service does not exist as an installed service.\n"},
    {ERROR_SERVICE_CANNOT_ACCEPT_CTRL, "The service cannot accept control messages at this time.\n"},
    {ERROR_SERVICE_NOT_ACTIVE, "The service has not been started.\n"},
    {ERROR_SERVICE_MARKED_FOR_DELETE, "The specified service has been marked for deletion.\n"},
    {ERROR_SERVICE_EXISTS, "The specified service already exists.\n"},
    {ERROR_NO_ASSOCIATION, "No application is associated with the specified file for this operation.\n"},
    {ERROR_DLL_NOT_FOUND, "One of the library files needed to run this application cannot be found.\n"},
    {ERROR_NOT_FOUND, "Element not found.\n"},
    {ERROR_BAD_DEVICE, "The specified device name is invalid.\n"},
    {ERROR_CANCELLED, "The operation was canceled by the user.\n"},
    {ERROR_NO_SYSTEM_RESOURCES, "Insufficient system resources exist to complete the requested service.\n"},
    {ERROR_TIMEOUT, "This operation returned because the timeout period expired.\n"},
    {ERROR_UNSUPPORTED_TYPE, "Data of this type is not supported.\n"},
    {ERROR_NOT_CONNECTED, "This network connection does not exist.\n"},
}};

// A new row must go in at its numeric place and the array size must grow with it. Too many rows do
// not compile; with too few, the unfilled entries at the end have code 0, which breaks the order
// and fails here. Two neighbours with the same code do pass, and the search would then reach only
// the first.
static_assert(std::is_sorted(kTexts.begin(), kTexts.end(),
                             [](const auto& a, const auto& b) { return a.first < b.first; }));

}  // namespace

// Texts come back exactly as stored: the one for ERROR_BAD_EXE_FORMAT still holds its %1, and
// filling that in is left to the caller.
std::optional<std::string_view> SystemMessageText(uint32_t code) {
  // Finds the first entry whose code is not below the one asked. For 4 that is ERROR_ACCESS_DENIED
  // (5), for 0 it is the first row, and for 0xFFFFFFFF it is the end.
  const auto* found = std::lower_bound(kTexts.begin(), kTexts.end(), code,
                                       [](const auto& entry, uint32_t c) { return entry.first < c; });
  // The end must be tested before the entry is read. The second test turns away a code that falls
  // between two rows, such as 4, where the search stopped at 5.
  if (found == kTexts.end() || found->first != code) return std::nullopt;
  // The view refers to a string literal, so it stays valid for the whole run and the caller has
  // nothing to free.
  return found->second;
}

}  // namespace Norvane
