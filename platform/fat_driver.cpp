/*
 * Tells whether the running kernel can serve vfat, first from its list of registered file systems
 * and then from its module folder.
 */
#include "platform/fat_driver.h"

#include <sys/utsname.h>
#include <unistd.h>

#include <fstream>
#include <string>

namespace Norvane {

bool KernelHasVfat() {
  std::ifstream in("/proc/filesystems");
  // The name ends the line after a tab; checking that tab rejects longer names that merely end in
  // "vfat".
  for (std::string line; std::getline(in, line);)
    if (line.size() >= 4 && line.compare(line.size() - 4, 4, "vfat") == 0 &&
        (line.size() == 4 || line[line.size() - 5] == '\t'))
      return true;
  utsname name{};
  if (uname(&name) != 0) return false;
  const std::string module = std::string("/lib/modules/") + name.release + "/kernel/fs/fat/vfat.ko";
  for (const char* suffix : {"", ".xz", ".zst", ".gz"})
    if (access((module + suffix).c_str(), F_OK) == 0) return true;
  return false;
}

}  // namespace Norvane
