// The wire form of the volume daemon's control device: a Unix stream socket.
// On connecting, the daemon answers the open with a reply header (the
// open's status, information 0). Then one request: the header below and
// `inputLength` bytes; one reply: its header and `information` bytes of the
// output (none for an error status). All integers little-endian.
//
// The socket is <run dir>/control, the run dir NORVANE_RUN_DIR or
// /run/norvane.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

namespace Norvane::control_channel {

inline constexpr uint32_t kRequestMagic = 0x5156524E;  // "NRVQ"
inline constexpr uint32_t kReplyMagic = 0x5256524E;    // "NRVR"

namespace request {
inline constexpr size_t kHeaderSize = 16;
inline constexpr size_t kMagic = 0, kCode = 4, kInputLength = 8, kOutputLength = 12;
}  // namespace request
namespace reply {
inline constexpr size_t kHeaderSize = 12;
inline constexpr size_t kMagic = 0, kStatus = 4, kInformation = 8;
}  // namespace reply

// No control record is near this size; larger requests are refused.
inline constexpr uint32_t kMaxBufferBytes = 65536;

std::string RunDirectory();
std::string ControlSocketPath();

// Whole-buffer socket transfers that retry on EINTR; false on any failure
// or end of stream.
bool SendAll(int fd, const void* data, size_t size);
bool ReceiveAll(int fd, void* data, size_t size);

}  // namespace Norvane::control_channel
