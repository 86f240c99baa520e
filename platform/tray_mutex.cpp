/*
 * Takes an exclusive flock without waiting and keeps the descriptor, because closing it gives the
 * lock up.
 */
#include "platform/tray_mutex.h"

#include <fcntl.h>
#include <sys/file.h>

#include "platform/instance_finder.h"

namespace Norvane {

bool TrayIconMutex::Acquire() {
  if (fd_.valid()) return true;
  const std::string folder = FinderFolder();
  if (folder.empty()) return false;
  const std::string path = folder + "/" + kTrayIconMutexName + ".lock";
  UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd.valid() || ::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) return false;
  // Stored only once locked, so Held() means the lock is ours.
  fd_ = std::move(fd);
  return true;
}

}  // namespace Norvane
