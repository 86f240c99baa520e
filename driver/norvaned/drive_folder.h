// A mounted volume's drive folder, <run dir>/drives/X, where its owner finds
// his files: made fresh at each mount, his alone (0700), with the volume's
// FAT mounted on it for him: the kernel's vfat through a loop device of the
// volume file where the kernel has it, else the userspace fusefat on the
// volume file itself (both uid/gid of the owner, umask 077, nosuid, nodev,
// read-only for read-only volumes). Taking it down unmounts (lazily when
// forced), releases the loop device and removes the folder; anything left in
// the folder itself moves to a root-only folder and is never handed to the
// next user of the letter.
#pragma once
#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>

namespace Norvane::driver {

enum class FatDriver : uint8_t { None, Vfat, FuseFat };
// "vfat", "fusefat", or "none" when no file system is mounted.
const char* FatDriverName(FatDriver driver);

class DriveFolder {
 public:
  struct Request {
    std::string folder;      // <run dir>/drives/X
    std::string volumeFile;  // the volume's file of decrypted bytes
    std::string leftBehind;  // root-only folder for what users leave behind
    uid_t uid = 0;
    gid_t gid = 0;
    bool readOnly = false;
  };

  // Null when the folder cannot be made. A volume whose FAT does not mount
  // keeps an empty folder of the owner's (driver None).
  static std::unique_ptr<DriveFolder> Make(const Request& request);
  ~DriveFolder();
  DriveFolder(const DriveFolder&) = delete;
  DriveFolder& operator=(const DriveFolder&) = delete;

  FatDriver Driver() const { return driver_; }
  const std::string& Path() const { return request_.folder; }
  const std::string& LoopDevice() const { return loopPath_; }
  const Request& request() const { return request_; }

  // Drops what the loop device holds of the volume's bytes (after writing
  // out what the file system wrote), once someone else wrote the volume
  // file: the file system's next write would put old bytes back around it.
  // (fusefat reads the volume file's own cache, which needs no dropping.)
  void DropStaleCache();

  // False, with the drive left as it is, when not forced and a file or a
  // working folder is open in it. Forced: unmounts lazily and never fails.
  [[nodiscard]] bool TakeDown(bool force);

 private:
  explicit DriveFolder(const Request& request) : request_(request) {}
  void MountFat();
  bool StartFuseFat();
  void EndFuseFat(bool force);

  Request request_;
  FatDriver driver_ = FatDriver::None;
  int loopFd_ = -1;  // vfat's, held while mounted: the loop device clears itself when it closes
  std::string loopPath_;
  pid_t fuseFat_ = -1;
  bool down_ = false;
};

// At start: unmounts (lazily) whatever is mounted under the drives folder
// from an earlier run and clears the folder.
void CleanStaleDriveFolders(const std::string& drivesDir, const std::string& leftBehind);

// Marks a FAT16 or FAT32 volume's state clean in entry 1 of every FAT copy
// (fusefat leaves a FAT16 volume's flags set, and mtools then refuses it);
// FAT12 has no flags. False when the bytes are no FAT volume.
[[nodiscard]] bool MarkFatClean(int fd);

}  // namespace Norvane::driver
