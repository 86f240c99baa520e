// Tunes a FUSE mount at three moments: the loop's threads before it runs, the connection's limits
// at init, the kernel's read-ahead once mounted.
#define FUSE_USE_VERSION 312
#include "driver/norvaned/fuse_settings.h"

#include <fuse3/fuse_lowlevel.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <fstream>

namespace Norvane::driver {

void ApplyConnectionSettings(fuse_conn_info* connection) {
  connection->max_background = kVolumeMaxBackground;
  // With 4096 this is 3072.
  connection->congestion_threshold = kVolumeMaxBackground * 3 / 4;
  // FUSE counts bytes here: 1024 KiB becomes 1048576.
  connection->max_readahead = kVolumeReadAheadKiB << 10;
}

fuse_loop_config* NewLoopConfig() {
  fuse_loop_config* config = fuse_loop_cfg_create();
  if (!config) return nullptr;
  fuse_loop_cfg_set_clone_fd(config, 1);
  fuse_loop_cfg_set_max_threads(config, kVolumeFuseThreads);
  return config;
}

void RaiseReadAhead(const std::string& mountPoint) {
  struct stat st {};
  // The running loop answers this stat; before the mount, st_dev would name the underlying file
  // system's device.
  if (stat(mountPoint.c_str(), &st) != 0) return;
  std::ofstream out("/sys/class/bdi/" + std::to_string(major(st.st_dev)) + ":" + std::to_string(minor(st.st_dev)) +
                    "/read_ahead_kb");
  // In KiB, unshifted; a failed open or write goes unreported.
  out << kVolumeReadAheadKiB << "\n";
}

}  // namespace Norvane::driver
