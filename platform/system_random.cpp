/*
 * Calls getrandom until the buffer is full, since one call may give fewer bytes.
 */
#include "platform/system_random.h"

#include <sys/random.h>

#include <cerrno>

#include "platform/secret_buffer.h"

namespace Norvane {

int SystemRandom(void* out, size_t len) noexcept {
  auto* p = static_cast<uint8_t*>(out);
  size_t done = 0;
  while (done < len) {
    ssize_t n = getrandom(p + done, len - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved first, as the wipe could change errno.
      int err = errno;
      SecureWipe(out, len);
      return err;
    }
    done += static_cast<size_t>(n);
  }
  return 0;
}

}  // namespace Norvane
