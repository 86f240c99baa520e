// The volume front end: a FUSE file system at <run dir>/volumes with one
// file of decrypted bytes per mounted volume, NorvaneVolumeX, owned by the
// user who mounted it (0600, 0400 read-only). Reads and writes become the
// volume device's read and write requests; they never take the driver
// mutex, so a volume being removed drains them without a deadlock.
//
// It is also the file system mounted on each volume device: it locks a
// volume only while nothing has its file open and no mount of its file
// system at the drive's folder is busy, and a dismount detaches the file
// (handles still open then get EIO).
//
// Each mounted volume's drive letter is a folder, <run dir>/drives/X (the
// owner's, 0700), entered in the kernel-I/O path map and published for the
// owner's programs in <run dir>/drive-maps/<uid>.conf (path-map lines,
// "X: = folder", readable by that user only). A volume file, like a volume,
// shows only to its owner and administrators.
#pragma once
#include <sys/types.h>

#include <map>
#include <memory>
#include <set>
#include <shared_mutex>
#include <string>
#include <thread>

#include "driver/control/driver_state.h"
#include "platform/kio/io.h"
#include "platform/ntstatus.h"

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
    uint64_t id;        // what open handles of this file carry
    int opens = 0;      // open handles
    bool locked = false;
  };
  // Held shared by every request for the life of its transfer, so that a
  // removal waits until the volume's requests are done.
  std::shared_mutex lock;
  std::map<std::string, Entry> entries;

  // The file-system control requests of a volume (lock, dismount).
  NTSTATUS FileSystemControl(kio::DeviceObject* volume, uint32_t code);

 private:
  struct Mounted {
    kio::DeviceObject* fileSystem;
    char letter;
    uid_t owner;
  };
  void PublishDriveMap();
  std::string DriveFolder(char letter) const;
  std::string DriveMapFile(uid_t owner) const;

  std::string runDir_;
  std::string mountPoint_;
  uint64_t nextId_ = 1;
  kio::DriverObject fileSystemDriver_{u"\\FileSystem\\NorvaneFiles"};
  std::map<kio::DeviceObject*, Mounted> mounted_;  // by volume device, under `lock`
  std::set<uid_t> publishedOwners_;                 // users with a drive map, under `lock`
  struct fuse* fuse_ = nullptr;
  std::thread loop_;
};

}  // namespace Norvane::driver
