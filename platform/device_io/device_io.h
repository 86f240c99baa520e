// The client's side of the volume driver's control device, in the Win32
// shape the client code is written against: CreateFileW of "\\.\Norvane",
// DeviceIoControl with buffered I/O, CloseHandle and GetLastError.
//
// Buffered I/O as the system does it: one system buffer of
// max(input, output) bytes carries the input to the driver and the output
// back; the output is copied to the caller only for success and warning
// statuses (a buffer-overflow warning carries data and still fails with
// ERROR_MORE_DATA); on an error the caller's output buffer is left as it was,
// so a request can be sent again as it stands. The driver's status becomes
// the Win32 error the caller reads (platform/ntstatus.h). A device that does
// not exist (no daemon, no socket) is "file not found".
#pragma once
#include <cstdint>

namespace Norvane {

using HANDLE = void*;
inline const HANDLE INVALID_HANDLE_VALUE = reinterpret_cast<HANDLE>(~uintptr_t{0});
using BOOL = int;
inline constexpr uint32_t OPEN_EXISTING = 3;

// The calling thread's last error.
uint32_t GetLastError();
void SetLastError(uint32_t error);

// Opens "\\.\Norvane" (any other name: ERROR_FILE_NOT_FOUND). Access, share
// mode, disposition and flags are accepted as Windows takes them and change
// nothing: the daemon checks each request against the caller.
HANDLE CreateFileW(const char16_t* name, uint32_t access, uint32_t shareMode, void* security,
                   uint32_t disposition, uint32_t flags, HANDLE templateFile);
// `overlapped` must be null (synchronous handles only).
BOOL DeviceIoControl(HANDLE device, uint32_t code, const void* inBuffer, uint32_t inSize,
                     void* outBuffer, uint32_t outSize, uint32_t* bytesReturned, void* overlapped);
BOOL CloseHandle(HANDLE handle);

}  // namespace Norvane
