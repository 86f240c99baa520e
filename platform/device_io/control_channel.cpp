/*
 * Finds the control socket's path and moves whole buffers over a connected socket, hiding short
 * transfers from the callers.
 */
#include "platform/device_io/control_channel.h"

#include <sys/socket.h>

#include <cerrno>
#include <cstdlib>

namespace Norvane::control_channel {

// A variable that is set but empty counts as not set.
std::string RunDirectory() {
  const char* env = std::getenv("NORVANE_RUN_DIR");
  return env && *env ? env : "/run/norvane";
}

std::string ControlSocketPath() { return RunDirectory() + "/control"; }

bool SendAll(int fd, const void* data, size_t size) {
  auto* p = static_cast<const uint8_t*>(data);
  while (size > 0) {
    // With MSG_NOSIGNAL a closed peer gives an error here instead of a SIGPIPE that would end the
    // process.
    ssize_t n = send(fd, p, size, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    size -= size_t(n);
  }
  return true;
}

bool ReceiveAll(int fd, void* data, size_t size) {
  auto* p = static_cast<uint8_t*>(data);
  while (size > 0) {
    ssize_t n = recv(fd, p, size, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    size -= size_t(n);
  }
  return true;
}

}  // namespace Norvane::control_channel
