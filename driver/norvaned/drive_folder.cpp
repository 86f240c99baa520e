#include "driver/norvaned/drive_folder.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <linux/loop.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>
#include <vector>

#include "platform/byte_order.h"
#include "platform/fat_driver.h"

extern char** environ;

namespace Norvane::driver {

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr auto kMountWait = std::chrono::seconds(10);
// fusefat ends once its mount is gone; lazily detached with open files it
// serves them until they close, so a forced take-down waits less.
constexpr auto kEndWait = std::chrono::seconds(5);
constexpr auto kForcedEndWait = std::chrono::milliseconds(500);
constexpr int kMountLayers = 16;

bool IsMountPoint(const std::string& folder) {
  struct stat here {}, parent {};
  if (stat(folder.c_str(), &here) != 0) return errno == ENOTCONN;  // a FUSE mount whose server is gone
  return stat(fs::path(folder).parent_path().c_str(), &parent) == 0 && here.st_dev != parent.st_dev;
}

void CloseFd(int& fd) {
  if (fd >= 0) close(fd);
  fd = -1;
}

// Removes an empty folder; anything else moves into the root-only folder.
void MoveAside(const std::string& path, const std::string& leftBehind) {
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0) return;
  if (S_ISDIR(st.st_mode) && rmdir(path.c_str()) == 0) return;
  if (!S_ISDIR(st.st_mode) && unlink(path.c_str()) == 0) return;
  (void)mkdir(leftBehind.c_str(), 0700);
  if (chown(leftBehind.c_str(), 0, 0) != 0 || chmod(leftBehind.c_str(), 0700) != 0) {
    syslog(LOG_ERR, "cannot keep %s root-only", leftBehind.c_str());
  }
  const auto stamp = std::chrono::system_clock::now().time_since_epoch().count();
  const std::string target = leftBehind + "/" + fs::path(path).filename().string() + "." + std::to_string(stamp);
  if (rename(path.c_str(), target.c_str()) == 0) {
    syslog(LOG_NOTICE, "moved what was left in %s to %s", path.c_str(), target.c_str());
    return;
  }
  // Never hand it on.
  std::error_code ec;
  fs::remove_all(path, ec);
}

// A free loop device on the volume file, cleared when its last holder
// closes it; -1 when none could be set up.
int AttachLoop(const std::string& volumeFile, bool readOnly, std::string& loopPath) {
  const int mode = (readOnly ? O_RDONLY : O_RDWR) | O_CLOEXEC;
  int file = open(volumeFile.c_str(), mode);
  if (file < 0) return -1;
  int control = open("/dev/loop-control", O_RDWR | O_CLOEXEC);
  int loop = -1;
  for (int attempt = 0; control >= 0 && attempt < 8 && loop < 0; ++attempt) {
    const int number = ioctl(control, LOOP_CTL_GET_FREE);
    if (number < 0) break;
    loopPath = "/dev/loop" + std::to_string(number);
    loop = open(loopPath.c_str(), mode);
    if (loop < 0) continue;
    loop_config config{};
    config.fd = uint32_t(file);
    config.info.lo_flags = LO_FLAGS_AUTOCLEAR | (readOnly ? LO_FLAGS_READ_ONLY : 0);
    std::strncpy(reinterpret_cast<char*>(config.info.lo_file_name), volumeFile.c_str(), LO_NAME_SIZE - 1);
    if (ioctl(loop, LOOP_CONFIGURE, &config) == 0) break;
    CloseFd(loop);  // taken by someone else meanwhile: the next free one
  }
  CloseFd(control);
  CloseFd(file);
  if (loop < 0) loopPath.clear();
  return loop;
}

bool WaitFor(const std::function<bool()>& done, Clock::duration limit) {
  const auto end = Clock::now() + limit;
  while (!done()) {
    if (Clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// The mount points under `prefix`, from /proc/self/mountinfo (octal escapes
// undone).
std::vector<std::string> MountsUnder(const std::string& prefix) {
  std::vector<std::string> found;
  std::ifstream in("/proc/self/mountinfo");
  for (std::string line; std::getline(in, line);) {
    std::istringstream fields(line);
    std::string id, parent, device, root, point;
    if (!(fields >> id >> parent >> device >> root >> point)) continue;
    std::string decoded;
    for (size_t i = 0; i < point.size(); ++i) {
      if (point[i] == '\\' && i + 3 < point.size()) {
        decoded += char(std::stoi(point.substr(i + 1, 3), nullptr, 8));
        i += 3;
      } else {
        decoded += point[i];
      }
    }
    if (decoded.rfind(prefix, 0) == 0) found.push_back(decoded);
  }
  return found;
}

}  // namespace

const char* FatDriverName(FatDriver driver) {
  switch (driver) {
    case FatDriver::Vfat:
      return "vfat";
    case FatDriver::FuseFat:
      return "fusefat";
    default:
      return "none";
  }
}

std::unique_ptr<DriveFolder> DriveFolder::Make(const Request& request) {
  // Whatever is at the place now (left by an earlier run) is not the owner's.
  for (int i = 0; i < kMountLayers && IsMountPoint(request.folder); ++i)
    (void)umount2(request.folder.c_str(), MNT_DETACH);
  MoveAside(request.folder, request.leftBehind);
  if (mkdir(request.folder.c_str(), 0700) != 0) return nullptr;
  std::unique_ptr<DriveFolder> folder(new DriveFolder(request));
  if (chown(request.folder.c_str(), request.uid, request.gid) != 0 || chmod(request.folder.c_str(), 0700) != 0) {
    folder->down_ = true;
    (void)rmdir(request.folder.c_str());
    return nullptr;
  }
  folder->MountFat();
  if (folder->driver_ == FatDriver::None)
    syslog(LOG_WARNING, "drive folder %s: the volume's FAT did not mount", request.folder.c_str());
  else
    syslog(LOG_INFO, "drive folder %s: the volume's FAT through %s on %s", request.folder.c_str(),
           FatDriverName(folder->driver_),
           (folder->loopPath_.empty() ? request.volumeFile : folder->loopPath_).c_str());
  return folder;
}

void DriveFolder::MountFat() {
  if (KernelHasVfat()) {
    loopFd_ = AttachLoop(request_.volumeFile, request_.readOnly, loopPath_);
    if (loopFd_ < 0) {
      syslog(LOG_WARNING, "drive folder %s: no loop device: %s", request_.folder.c_str(), std::strerror(errno));
      return;
    }
    // FAT's long names are UTF-16: they reach programs as UTF-8.
    const std::string options = "uid=" + std::to_string(request_.uid) + ",gid=" + std::to_string(request_.gid) +
                                ",umask=077,flush,iocharset=utf8,utf8";
    unsigned long flags = MS_NOSUID | MS_NODEV | (request_.readOnly ? MS_RDONLY : 0);
    if (mount(loopPath_.c_str(), request_.folder.c_str(), "vfat", flags, options.c_str()) == 0) {
      driver_ = FatDriver::Vfat;
      return;
    }
    const int error = errno;
    CloseFd(loopFd_);
    loopPath_.clear();
    if (error != ENODEV) return;
  }
  if (StartFuseFat()) driver_ = FatDriver::FuseFat;
}

bool DriveFolder::StartFuseFat() {
  // Owner only; the kernel checks the mode (default_permissions), and
  // allow_other lets the owner in at all, since fusefat runs as root.
  const std::string options = std::string(request_.readOnly ? "ro" : "rw+") + ",uid=" + std::to_string(request_.uid) +
                              ",gid=" + std::to_string(request_.gid) +
                              ",umask=077,allow_other,default_permissions,nosuid,nodev,big_writes";
  // On the volume file itself, not a loop device: a write the volume refuses
  // (a full host, a daemon gone) then fails in the program that wrote,
  // where a loop device's cache would have taken it and lost it later.
  std::vector<std::string> args{"fusefat", "-s", "-f", "-o", options, request_.volumeFile, request_.folder};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // It talks a lot; and it gets no descriptor of ours.
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  for (int s : {SIGTERM, SIGINT, SIGPIPE, SIGHUP}) sigaddset(&defaults, s);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  const int rc = posix_spawnp(&fuseFat_, argv[0], &actions, &attributes, argv.data(), environ);
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    fuseFat_ = -1;
    syslog(LOG_WARNING, "drive folder %s: fusefat did not start: %s", request_.folder.c_str(), std::strerror(rc));
    return false;
  }
  bool ended = false;
  const bool mounted = WaitFor(
      [&] {
        int status = 0;
        if (waitpid(fuseFat_, &status, WNOHANG) == fuseFat_) ended = true;
        return ended || IsMountPoint(request_.folder);
      },
      kMountWait);
  if (ended) fuseFat_ = -1;
  if (mounted && !ended) return true;
  EndFuseFat(true);
  return false;
}

void DriveFolder::EndFuseFat(bool force) {
  if (fuseFat_ <= 0) return;
  int status = 0;
  const bool ended = WaitFor([&] { return waitpid(fuseFat_, &status, WNOHANG) == fuseFat_; },
                             force ? kForcedEndWait : kEndWait);
  if (!ended) {
    (void)kill(fuseFat_, SIGKILL);  // our own child, by its id
    (void)waitpid(fuseFat_, &status, 0);
  }
  fuseFat_ = -1;
}

bool DriveFolder::TakeDown(bool force) {
  if (down_) return true;
  for (int i = 0; i < kMountLayers && IsMountPoint(request_.folder); ++i) {
    if (umount2(request_.folder.c_str(), 0) == 0) continue;
    if (errno == EBUSY && !force) return false;
    if (umount2(request_.folder.c_str(), MNT_DETACH) != 0) break;
  }
  down_ = true;
  if (driver_ == FatDriver::FuseFat) EndFuseFat(force);
  // The file system's last writes may still be in the loop device's cache.
  if (loopFd_ >= 0) (void)fsync(loopFd_);
  CloseFd(loopFd_);
  if (driver_ == FatDriver::FuseFat && !request_.readOnly) {
    // Through the volume file: the loop device's cache may be older than
    // what others wrote there.
    int volume = open(request_.volumeFile.c_str(), O_RDWR | O_CLOEXEC);
    if (volume < 0 || !MarkFatClean(volume) || fsync(volume) != 0)
      syslog(LOG_WARNING, "drive folder %s: the volume's FAT state was not marked clean", request_.folder.c_str());
    CloseFd(volume);
  }
  MoveAside(request_.folder, request_.leftBehind);
  return true;
}

void DriveFolder::DropStaleCache() {
  if (loopFd_ >= 0 && ioctl(loopFd_, BLKFLSBUF, 0) != 0)
    syslog(LOG_WARNING, "drive folder %s: the loop device's cache stays: %s", request_.folder.c_str(),
           std::strerror(errno));
}

DriveFolder::~DriveFolder() { (void)TakeDown(true); }

void CleanStaleDriveFolders(const std::string& drivesDir, const std::string& leftBehind) {
  std::vector<std::string> mounts = MountsUnder(drivesDir + "/");
  // Deepest first.
  std::sort(mounts.begin(), mounts.end(), [](const auto& a, const auto& b) { return a.size() > b.size(); });
  for (const std::string& point : mounts) {
    if (umount2(point.c_str(), MNT_DETACH) == 0) syslog(LOG_NOTICE, "unmounted the stale drive folder %s", point.c_str());
  }
  std::error_code ec;
  std::vector<std::string> entries;
  for (const auto& entry : fs::directory_iterator(drivesDir, ec)) entries.push_back(entry.path().string());
  for (const std::string& entry : entries) MoveAside(entry, leftBehind);
}

bool MarkFatClean(int fd) {
  uint8_t boot[512];
  if (pread(fd, boot, sizeof boot, 0) != ssize_t(sizeof boot)) return false;
  const uint32_t bytesPerSector = LoadLe16(boot + 11), sectorsPerCluster = boot[13], reserved = LoadLe16(boot + 14),
                 fats = boot[16], rootEntries = LoadLe16(boot + 17);
  const uint32_t fatSectors = LoadLe16(boot + 22) ? LoadLe16(boot + 22) : LoadLe32(boot + 36);
  const uint32_t totalSectors = LoadLe16(boot + 19) ? LoadLe16(boot + 19) : LoadLe32(boot + 32);
  if (bytesPerSector < 512 || bytesPerSector > 4096 || (bytesPerSector & (bytesPerSector - 1)) ||
      sectorsPerCluster == 0 || reserved == 0 || fats == 0 || fats > 4 || fatSectors == 0)
    return false;
  const uint64_t rootSectors = (uint64_t(rootEntries) * 32 + bytesPerSector - 1) / bytesPerSector;
  const uint64_t metaSectors = reserved + uint64_t(fats) * fatSectors + rootSectors;
  if (totalSectors <= metaSectors) return false;
  const uint64_t clusters = (totalSectors - metaSectors) / sectorsPerCluster;
  if (clusters < 4085) return true;  // FAT12
  const bool fat16 = clusters < 65525;
  for (uint32_t i = 0; i < fats; ++i) {
    // Whole 512-byte units: the volume file serves no others.
    const off_t fatStart = off_t((reserved + uint64_t(i) * fatSectors) * bytesPerSector);
    uint8_t unit[512];
    if (pread(fd, unit, sizeof unit, fatStart) != ssize_t(sizeof unit)) return false;
    // Entry 1 is an end-of-chain mark; its top bits are the clean and
    // no-error flags.
    if (fat16)
      StoreLe16(unit + 2, 0xFFFF);
    else
      StoreLe32(unit + 4, (LoadLe32(unit + 4) & 0xF0000000u) | 0x0FFFFFFFu);
    if (pwrite(fd, unit, sizeof unit, fatStart) != ssize_t(sizeof unit)) return false;
  }
  return true;
}

}  // namespace Norvane::driver
