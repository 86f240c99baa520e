/*
 * Carries Win32-style device calls over a Unix stream socket to the volume daemon. CreateFileW
 * connects and reads the daemon's verdict on the open, DeviceIoControl exchanges one framed
 * request for one reply, and CloseHandle ends the connection. Failures land in a per-thread last
 * error that GetLastError returns.
 */
#include "platform/device_io/device_io.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <string_view>

#include "platform/byte_order.h"
#include "platform/device_io/control_channel.h"
#include "platform/ntstatus.h"
#include "platform/secret_buffer.h"

namespace Norvane {
namespace {

thread_local uint32_t t_lastError = 0;

// One connection per handle; requests on a handle are sent one at a time.
struct DeviceHandle {
  // FromHandle accepts a handle only with this value, and CloseHandle clears it.
  uint32_t magic = 0x4E524448;  // "NRDH"
  int fd = -1;
  std::mutex mutex;
};

// Folds only the letters a to z, by subtracting 32 ('n' 0x6E becomes 'N' 0x4E); other characters
// must match exactly.
bool SameNameNoCase(std::u16string_view a, std::u16string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char16_t x = a[i], y = b[i];
    if (x >= u'a' && x <= u'z') x -= 32;
    if (y >= u'a' && y <= u'z') y -= 32;
    if (x != y) return false;
  }
  return true;
}

// The two special values are ruled out first, because the magic is read through the pointer.
DeviceHandle* FromHandle(HANDLE h) {
  if (h == nullptr || h == INVALID_HANDLE_VALUE) return nullptr;
  auto* d = static_cast<DeviceHandle*>(h);
  return d->magic == 0x4E524448 ? d : nullptr;
}

// Returns 0, the BOOL for failure, so that callers can record the error and return in one
// statement.
BOOL Fail(uint32_t error) {
  t_lastError = error;
  return 0;
}

}  // namespace

uint32_t GetLastError() { return t_lastError; }
void SetLastError(uint32_t error) { t_lastError = error; }

HANDLE CreateFileW(const char16_t* name, uint32_t, uint32_t, void*, uint32_t, uint32_t, HANDLE) {
  if (!name || !SameNameNoCase(name, u"\\\\.\\Norvane")) {
    t_lastError = ERROR_FILE_NOT_FOUND;
    return INVALID_HANDLE_VALUE;
  }
  std::string path = control_channel::ControlSocketPath();
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The terminating zero must fit too, so a path exactly as long as sun_path is already refused.
  if (path.size() >= sizeof addr.sun_path) {
    t_lastError = ERROR_FILE_NOT_FOUND;
    return INVALID_HANDLE_VALUE;
  }
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  // Close-on-exec keeps the connection out of programs the client starts.
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    t_lastError = ERROR_NOT_ENOUGH_MEMORY;
    return INVALID_HANDLE_VALUE;
  }
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    // Saved first, since close may overwrite errno.
    int e = errno;
    close(fd);
    t_lastError = e == EACCES ? ERROR_ACCESS_DENIED : ERROR_FILE_NOT_FOUND;
    return INVALID_HANDLE_VALUE;
  }
  uint8_t header[control_channel::reply::kHeaderSize];
  // The daemon sends this header unasked. Left unread, it would be taken for the reply to the
  // first request.
  if (!control_channel::ReceiveAll(fd, header, sizeof header) ||
      LoadLe32(header + control_channel::reply::kMagic) != control_channel::kReplyMagic) {
    close(fd);
    t_lastError = ERROR_GEN_FAILURE;
    return INVALID_HANDLE_VALUE;
  }
  if (NTSTATUS opened = NTSTATUS(LoadLe32(header + control_channel::reply::kStatus)); !NT_SUCCESS(opened)) {
    close(fd);
    t_lastError = Win32ErrorFromStatus(opened);
    return INVALID_HANDLE_VALUE;
  }
  auto* handle = new DeviceHandle;
  handle->fd = fd;
  t_lastError = ERROR_SUCCESS;
  return handle;
}

BOOL DeviceIoControl(HANDLE device, uint32_t code, const void* inBuffer, uint32_t inSize,
                     void* outBuffer, uint32_t outSize, uint32_t* bytesReturned, void* overlapped) {
  namespace cc = control_channel;
  // Cleared before the checks, so that each failure without data reports 0 bytes.
  if (bytesReturned) *bytesReturned = 0;
  DeviceHandle* handle = FromHandle(device);
  if (!handle) return Fail(ERROR_INVALID_HANDLE);
  if (overlapped || (inSize && !inBuffer) || (outSize && !outBuffer))
    return Fail(ERROR_INVALID_PARAMETER);
  if (inSize > cc::kMaxBufferBytes || outSize > cc::kMaxBufferBytes)
    return Fail(ERROR_NO_SYSTEM_RESOURCES);

  // Requests may carry passwords: every copy is wiped.
  WipedBytes frame;
  // With 8 input bytes the frame has 24: the 16-byte header and the input from offset 16. The size
  // limit checked above keeps this sum from overflowing.
  frame.v.resize(cc::request::kHeaderSize + inSize);
  StoreLe32(&frame.v[cc::request::kMagic], cc::kRequestMagic);
  StoreLe32(&frame.v[cc::request::kCode], code);
  StoreLe32(&frame.v[cc::request::kInputLength], inSize);
  StoreLe32(&frame.v[cc::request::kOutputLength], outSize);
  if (inSize) std::memcpy(&frame.v[cc::request::kHeaderSize], inBuffer, inSize);

  // Held from the request to the end of its reply, so that two threads sharing a handle cannot
  // read each other's answers.
  std::lock_guard lock(handle->mutex);
  uint8_t header[cc::reply::kHeaderSize];
  if (!cc::SendAll(handle->fd, frame.v.data(), frame.v.size()) ||
      !cc::ReceiveAll(handle->fd, header, sizeof header) ||
      LoadLe32(header + cc::reply::kMagic) != cc::kReplyMagic)
    return Fail(ERROR_GEN_FAILURE);
  NTSTATUS status = NTSTATUS(LoadLe32(header + cc::reply::kStatus));
  uint32_t information = LoadLe32(header + cc::reply::kInformation);
  bool carries = NT_REPLY_CARRIES_DATA(status);
  // The claimed length is checked before it is used: with outSize 16 a reply announcing 20 bytes
  // fails, and so does an error status announcing any.
  if (information > (carries ? outSize : 0)) return Fail(ERROR_GEN_FAILURE);
  WipedBytes reply;
  // Received into a buffer of our own, so a transfer that breaks off leaves the caller's output
  // untouched.
  reply.v.resize(information);
  if (information && !cc::ReceiveAll(handle->fd, reply.v.data(), information))
    return Fail(ERROR_GEN_FAILURE);
  if (carries) {
    if (information) std::memcpy(outBuffer, reply.v.data(), information);
    if (bytesReturned) *bytesReturned = information;
  }
  if (!NT_SUCCESS(status)) return Fail(Win32ErrorFromStatus(status));
  t_lastError = ERROR_SUCCESS;
  return 1;
}

// Does not take the handle's mutex, so no request may still be running on the handle.
BOOL CloseHandle(HANDLE h) {
  DeviceHandle* handle = FromHandle(h);
  if (!handle) return Fail(ERROR_INVALID_HANDLE);
  close(handle->fd);
  handle->magic = 0;
  delete handle;
  return 1;
}

}  // namespace Norvane
