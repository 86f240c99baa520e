// The volume front end: a FUSE file system at <run dir>/volumes with one
// file of decrypted bytes per mounted volume, NorvaneVolumeX, owned by the
// user who mounted it (0600, 0400 read-only). Reads and writes become the
// volume device's read and write requests, answered when the volume
// completes them: no FUSE thread waits for a volume, so a container stored
// on a mounted drive can be mounted too. They never take the driver mutex,
// so a volume being removed drains them without a deadlock.
//
// It is also the file system mounted on each volume device: it locks a
// volume only while nothing has its file open and no mount of its file
// system at the drive's folder is busy, and a dismount detaches the file
// (handles still open then get EIO).
//
// Each mounted volume's drive letter is a folder, <run dir>/drives/X (the
// owner's, 0700, with the volume's FAT mounted on it: drive_folder.h),
// entered in the kernel-I/O path map and published for the owner's programs
// in <run dir>/drive-maps/<uid>.conf (path-map lines, "X: = folder",
// readable by that user only). A volume file, like a volume, shows only to
// its owner and administrators.
#pragma once
#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "driver/control/driver_state.h"
#include "driver/norvaned/drive_folder.h"
#include "platform/fs_kit/fuse_loop.h"
#include "platform/kio/io.h"
#include "platform/ntstatus.h"

struct fuse_session;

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
  // Held shared by every request while it hands its transfer to the volume,
  // so that a removal waits until no request is on its way in (the volume
  // drains what it took before it goes).
  std::shared_mutex lock;
  std::map<std::string, Entry> entries;

  // The file-system control requests of a volume (lock, dismount).
  NTSTATUS FileSystemControl(kio::DeviceObject* volume, uint32_t code);
  // A handle that could write the volume file was closed.
  void VolumeFileWritten(kio::DeviceObject* volume);
  // A write the volume did not store: its dismount then answers
  // STATUS_LOST_WRITEBEHIND_DATA.
  void WriteLost(kio::DeviceObject* volume, NTSTATUS status);

  // Reads and writes answered when the volume completes them; Stop waits
  // for them.
  void TransferStarted();
  void TransferEnded();
  // Runs a read-modify-write of partial units on a thread of a small set
  // that may wait for a volume.
  void RunUnaligned(std::function<void()> job);

 private:
  struct Mounted {
    kio::DeviceObject* fileSystem;
    char letter;
    uid_t owner;
  };
  void PublishDriveMap();
  std::string DriveFolder(char letter) const;
  std::string LeftBehind() const { return runDir_ + "/left-behind"; }
  // Mounts the volume's FAT at its drive folder; false when there is no folder.
  bool BringUpDriveFolder(kio::DeviceObject* volume, const driver::DriveFolder::Request& request);
  // Takes the drive folders down (forced), or one volume's.
  void TakeDownDriveFolders(kio::DeviceObject* volume = nullptr);
  NTSTATUS VolumeControl(kio::DeviceObject* volume, uint32_t code);
  // Drops what the kernel keeps of a volume file's attributes, so that
  // handles still open find it gone.
  void ForgetAttributes(kio::DeviceObject* volume);
  std::string DriveMapFile(uid_t owner) const;

  std::string runDir_;
  std::string mountPoint_;
  uint64_t nextId_ = 1;
  kio::DriverObject fileSystemDriver_{u"\\FileSystem\\NorvaneFiles"};
  std::map<kio::DeviceObject*, Mounted> mounted_;  // by volume device, under `lock`
  // Taken down outside `lock`: a file system's last writes go through the
  // volume file.
  std::mutex foldersLock_;
  std::map<kio::DeviceObject*, std::unique_ptr<driver::DriveFolder>> folders_;
  std::set<uid_t> publishedOwners_;                 // users with a drive map, under `lock`
  std::mutex lostWritesLock_;
  std::set<kio::DeviceObject*> lostWrites_;  // volumes that lost a write, under lostWritesLock_
  struct fuse_session* session_ = nullptr;
  FuseLoop loop_;
  void ServeUnaligned();
  static constexpr int kUnalignedThreads = 4;
  std::mutex transfersMutex_;
  std::condition_variable transfersDone_;
  // Counted without the mutex but for the last one out.
  std::atomic<int> transfers_{0};
  std::condition_variable unalignedWork_;
  std::deque<std::function<void()>> unaligned_;  // under transfersMutex_
  bool stopping_ = false;
  std::vector<std::thread> unalignedThreads_;
};

}  // namespace Norvane::driver
