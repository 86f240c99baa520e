// The volume front end: a FUSE file system at <run dir>/volumes with one
// file of decrypted bytes per mounted volume, NorvaneVolumeX, owned by the
// user who mounted it (0600, 0400 read-only). Reads and writes become the
// volume device's read and write requests; they never take the driver
// mutex, so a volume being removed drains them without a deadlock.
#pragma once
#include <sys/types.h>

#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <thread>

#include "driver/control/driver_state.h"

struct fuse;

namespace Norvane::driver {

class VolumeFiles final : public VolumeObserver {
 public:
  VolumeFiles() = default;
  ~VolumeFiles() override { Stop(); }
  VolumeFiles(const VolumeFiles&) = delete;
  VolumeFiles& operator=(const VolumeFiles&) = delete;

  // Mounts the file system (allow_other, default_permissions) and serves it
  // on threads of its own; false when FUSE cannot mount here.
  bool Start(const std::string& runDir);
  void Stop();
  const std::string& MountPoint() const { return mountPoint_; }

  void VolumeMounted(kio::DeviceObject* device, const VolumeExtension& volume) override;
  void VolumeRemoved(kio::DeviceObject* device) override;

  struct Entry {
    kio::DeviceObject* device;
    uid_t owner;
    gid_t group;
    bool readOnly;
    uint64_t size;
  };
  // Held shared by every request for the life of its transfer, so that a
  // removal waits until the volume's requests are done.
  std::shared_mutex lock;
  std::map<std::string, Entry> entries;

 private:
  std::string mountPoint_;
  struct fuse* fuse_ = nullptr;
  std::thread loop_;
};

}  // namespace Norvane::driver
