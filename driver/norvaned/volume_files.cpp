#define FUSE_USE_VERSION 312
#include "driver/norvaned/volume_files.h"

#include <fuse3/fuse.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <vector>

#include "platform/kio/file_io.h"
#include "platform/kio/io.h"
#include "platform/kio/ioctl_codes.h"
#include "platform/kio/requester.h"
#include "platform/secret_buffer.h"

namespace Norvane::driver {

namespace {

VolumeFiles* Self() { return static_cast<VolumeFiles*>(fuse_get_context()->private_data); }

// A volume file shows only to its owner and administrators, as the volume
// does on the control device.
bool CallerSees(const VolumeFiles::Entry& e) {
  const fuse_context* context = fuse_get_context();
  if (context->uid == e.owner) return true;
  kio::Requester caller;
  caller.systemThread = false;
  caller.uid = context->uid;
  caller.gid = context->gid;
  caller.pid = context->pid;
  std::vector<gid_t> groups(64);
  int count = fuse_getgroups(int(groups.size()), groups.data());
  if (count > int(groups.size())) {
    groups.resize(size_t(count));
    count = fuse_getgroups(count, groups.data());
  }
  groups.resize(count > 0 ? std::min(size_t(count), groups.size()) : 0);
  caller.groups = std::move(groups);
  return kio::IsAdministrator(caller);
}

const VolumeFiles::Entry* Find(VolumeFiles* self, const char* path) {
  if (path[0] != '/') return nullptr;
  auto it = self->entries.find(path + 1);
  return it == self->entries.end() || !CallerSees(it->second) ? nullptr : &it->second;
}

int GetAttr(const char* path, struct stat* st, fuse_file_info* fi) {
  std::memset(st, 0, sizeof *st);
  if (std::strcmp(path, "/") == 0) {
    st->st_mode = S_IFDIR | 0755;
    st->st_nlink = 2;
    return 0;
  }
  VolumeFiles* self = Self();
  std::shared_lock guard(self->lock);
  const VolumeFiles::Entry* e = Find(self, path);
  // The kernel asks an open handle's attributes before it reads.
  if (fi && fi->fh && (!e || e->id != fi->fh)) return -EIO;
  if (!e) return -ENOENT;
  st->st_mode = S_IFREG | (e->readOnly ? 0400 : 0600);
  st->st_nlink = 1;
  st->st_uid = e->owner;
  st->st_gid = e->group;
  st->st_size = off_t(e->size);
  return 0;
}

int ReadDir(const char* path, void* buffer, fuse_fill_dir_t fill, off_t, fuse_file_info*, fuse_readdir_flags) {
  if (std::strcmp(path, "/") != 0) return -ENOENT;
  fill(buffer, ".", nullptr, 0, fuse_fill_dir_flags(0));
  fill(buffer, "..", nullptr, 0, fuse_fill_dir_flags(0));
  VolumeFiles* self = Self();
  std::shared_lock guard(self->lock);
  for (const auto& [name, entry] : self->entries)
    if (CallerSees(entry)) fill(buffer, name.c_str(), nullptr, 0, fuse_fill_dir_flags(0));
  return 0;
}

int Open(const char* path, fuse_file_info* fi) {
  VolumeFiles* self = Self();
  std::unique_lock guard(self->lock);
  if (path[0] != '/') return -ENOENT;
  auto it = self->entries.find(path + 1);
  if (it == self->entries.end() || !CallerSees(it->second)) return -ENOENT;
  VolumeFiles::Entry& e = it->second;
  if (e.readOnly && (fi->flags & O_ACCMODE) != O_RDONLY) return -EROFS;
  // A locked volume is on its way out.
  if (e.locked) return -EBUSY;
  ++e.opens;
  fi->fh = e.id;
  return 0;
}

int Release(const char*, fuse_file_info* fi) {
  VolumeFiles* self = Self();
  std::unique_lock guard(self->lock);
  for (auto& [name, entry] : self->entries)
    if (entry.id == fi->fh && entry.opens > 0) --entry.opens;
  return 0;
}

constexpr uint64_t kUnitBytes = 512;

// Read-modify-writes of one unit take its lock, so that two of them never
// lose each other's bytes. Units share a fixed set of locks.
std::mutex& UnitLock(const kio::DeviceObject* device, uint64_t unit) {
  static std::mutex locks[64];
  return locks[(reinterpret_cast<uintptr_t>(device) / 64 + unit) % 64];
}

// The volume takes whole units only; a program may ask for any offset and
// length (O_DIRECT, fsck.fat -a). Partial units at either end are read
// first and written back whole.
NTSTATUS UnalignedTransfer(kio::DeviceObject* device, bool write, uint8_t* data, size_t size, uint64_t offset,
                           uint64_t& done) {
  const uint64_t start = offset / kUnitBytes * kUnitBytes;
  const uint64_t end = (offset + size + kUnitBytes - 1) / kUnitBytes * kUnitBytes;
  const size_t head = size_t(offset - start);
  WipedBytes bounce;
  bounce.v.resize(size_t(end - start));
  uint8_t* span = bounce.v.data();
  uint64_t moved = 0;
  if (!write) {
    NTSTATUS status = kio::SendTransfer(device, nullptr, false, int64_t(start), span, uint32_t(end - start), &moved);
    if (!NT_SUCCESS(status)) return status;
    done = moved > head ? std::min<uint64_t>(moved - head, size) : 0;
    std::memcpy(data, span + head, size_t(done));
    return STATUS_SUCCESS;
  }
  const uint64_t firstUnit = start / kUnitBytes, lastUnit = end / kUnitBytes - 1;
  const bool partialHead = head != 0, partialTail = (offset + size) % kUnitBytes != 0;
  // The locks of both end units, always in the same order, one lock once.
  std::mutex* a = &UnitLock(device, firstUnit);
  std::mutex* b = &UnitLock(device, lastUnit);
  if (b < a) std::swap(a, b);
  std::unique_lock<std::mutex> lockA(*a), lockB;
  if (b != a) lockB = std::unique_lock<std::mutex>(*b);
  auto readUnit = [&](uint64_t unit) {
    uint64_t got = 0;
    NTSTATUS status = kio::SendTransfer(device, nullptr, false, int64_t(unit * kUnitBytes),
                                        span + (unit - firstUnit) * kUnitBytes, uint32_t(kUnitBytes), &got);
    return NT_SUCCESS(status) && got != kUnitBytes ? STATUS_END_OF_FILE : status;
  };
  NTSTATUS status = STATUS_SUCCESS;
  if (partialHead) status = readUnit(firstUnit);
  if (NT_SUCCESS(status) && partialTail && (lastUnit != firstUnit || !partialHead)) status = readUnit(lastUnit);
  if (!NT_SUCCESS(status)) return status;
  std::memcpy(span + head, data, size);
  status = kio::SendTransfer(device, nullptr, true, int64_t(start), span, uint32_t(end - start), &moved);
  if (!NT_SUCCESS(status)) return status;
  done = moved > head ? std::min<uint64_t>(moved - head, size) : 0;
  return STATUS_SUCCESS;
}

// One transfer through the volume device, clipped at the end of the volume.
// A handle whose volume was dismounted under it gets EIO.
int Transfer(const char* path, fuse_file_info* fi, bool write, uint8_t* data, size_t size, off_t offset) {
  VolumeFiles* self = Self();
  std::shared_lock guard(self->lock);
  const VolumeFiles::Entry* e = Find(self, path);
  if (fi && fi->fh && (!e || e->id != fi->fh)) return -EIO;
  if (!e) return -ENOENT;
  if (offset < 0) return -EINVAL;
  if (uint64_t(offset) >= e->size) return 0;
  size = size_t(std::min<uint64_t>(size, e->size - uint64_t(offset)));
  if (size == 0) return 0;
  if (write && e->readOnly) return -EROFS;
  uint64_t done = 0;
  NTSTATUS status;
  if (uint64_t(offset) % kUnitBytes == 0 && size % kUnitBytes == 0)
    status = kio::SendTransfer(e->device, nullptr, write, int64_t(offset), data, uint32_t(size), &done);
  else
    status = UnalignedTransfer(e->device, write, data, size, uint64_t(offset), done);
  if (!NT_SUCCESS(status)) return status == STATUS_MEDIA_WRITE_PROTECTED ? -EROFS : -EIO;
  return int(done);
}

int Read(const char* path, char* buffer, size_t size, off_t offset, fuse_file_info* fi) {
  return Transfer(path, fi, false, reinterpret_cast<uint8_t*>(buffer), size, offset);
}

int Write(const char* path, const char* buffer, size_t size, off_t offset, fuse_file_info* fi) {
  return Transfer(path, fi, true, reinterpret_cast<uint8_t*>(const_cast<char*>(buffer)), size, offset);
}

int Truncate(const char* path, off_t size, fuse_file_info*) {
  VolumeFiles* self = Self();
  std::shared_lock guard(self->lock);
  const VolumeFiles::Entry* e = Find(self, path);
  if (!e) return -ENOENT;
  return uint64_t(size) == e->size ? 0 : -EPERM;  // a volume keeps its size
}

int Flush(const char*, fuse_file_info*) { return 0; }
int Fsync(const char*, int, fuse_file_info*) { return 0; }

void* Init(fuse_conn_info*, fuse_config* config) {
  config->kernel_cache = 0;
  config->use_ino = 0;
  config->attr_timeout = 0;
  config->entry_timeout = 0;
  config->negative_timeout = 0;
  return fuse_get_context()->private_data;
}

fuse_operations Operations() {
  fuse_operations ops{};
  ops.init = Init;
  ops.getattr = GetAttr;
  ops.readdir = ReadDir;
  ops.open = Open;
  ops.release = Release;
  ops.read = Read;
  ops.write = Write;
  ops.truncate = Truncate;
  ops.flush = Flush;
  ops.fsync = Fsync;
  return ops;
}

bool IsMountPoint(const std::string& folder) {
  struct stat here {}, parent {};
  return stat(folder.c_str(), &here) == 0 && stat((folder + "/..").c_str(), &parent) == 0 &&
         here.st_dev != parent.st_dev;
}

// Whether a mount at the folder has open files. MNT_EXPIRE only marks an
// idle mount (EAGAIN) and refuses a busy one (EBUSY); any later use of the
// mount clears the mark.
bool MountBusy(const std::string& folder) {
  return IsMountPoint(folder) && umount2(folder.c_str(), MNT_EXPIRE) != 0 && errno == EBUSY;
}

void Unmount(const std::string& folder) {
  if (IsMountPoint(folder) && umount2(folder.c_str(), 0) != 0) (void)umount2(folder.c_str(), MNT_DETACH);
}

struct FileSystemExtension {
  VolumeFiles* files;
  kio::DeviceObject* volume;
};

NTSTATUS FileSystemDispatch(kio::DeviceObject* device, kio::Irp* irp) {
  auto* ext = static_cast<FileSystemExtension*>(device->deviceExtension);
  NTSTATUS status = STATUS_INVALID_DEVICE_REQUEST;
  switch (irp->stack.majorFunction) {
    case kio::IRP_MJ_CREATE:
    case kio::IRP_MJ_CLEANUP:
    case kio::IRP_MJ_CLOSE:
      status = STATUS_SUCCESS;
      break;
    case kio::IRP_MJ_FILE_SYSTEM_CONTROL:
      if (irp->stack.minorFunction == kio::IRP_MN_USER_FS_REQUEST)
        status = ext->files->FileSystemControl(ext->volume, irp->stack.deviceIoControl.ioControlCode);
      break;
    default:
      break;
  }
  irp->ioStatus = {status, 0};
  kio::IoCompleteRequest(irp);
  return status;
}

}  // namespace

std::string VolumeFiles::DriveFolder(char letter) const { return runDir_ + "/drives/" + letter; }

NTSTATUS VolumeFiles::FileSystemControl(kio::DeviceObject* volume, uint32_t code) {
  std::unique_lock guard(lock);
  auto mounted = mounted_.find(volume);
  if (mounted == mounted_.end()) return STATUS_INVALID_DEVICE_REQUEST;
  const std::string folder = DriveFolder(mounted->second.letter);
  auto entry = std::find_if(entries.begin(), entries.end(),
                            [&](const auto& item) { return item.second.device == volume; });
  switch (code) {
    case kio::FSCTL_LOCK_VOLUME:
      if (entry != entries.end() && entry->second.opens > 0) return STATUS_ACCESS_DENIED;
      if (MountBusy(folder)) return STATUS_ACCESS_DENIED;
      if (entry != entries.end()) entry->second.locked = true;
      return STATUS_SUCCESS;
    case kio::FSCTL_DISMOUNT_VOLUME:
      // The file leaves the directory; handles still open on it get EIO.
      if (entry != entries.end()) entries.erase(entry);
      Unmount(folder);
      return STATUS_SUCCESS;
    default:
      return STATUS_INVALID_DEVICE_REQUEST;
  }
}

std::string VolumeFiles::DriveMapFile(uid_t owner) const {
  return runDir_ + "/drive-maps/" + std::to_string(owner) + ".conf";
}

void VolumeFiles::PublishDriveMap() {
  // Each user reads the letters of his own volumes only.
  std::map<uid_t, std::string> texts;
  for (uid_t owner : publishedOwners_) texts[owner];
  for (const auto& [device, m] : mounted_) {
    std::string& text = texts[m.owner];
    if (text.empty()) text = "# Drive letters of your mounted volumes (written by norvaned).\n";
    text += std::string(1, m.letter) + ": = " + DriveFolder(m.letter) + "\n";
  }
  publishedOwners_.clear();
  for (const auto& [owner, text] : texts) {
    const std::string file = DriveMapFile(owner);
    if (text.empty()) {
      (void)unlink(file.c_str());
      continue;
    }
    publishedOwners_.insert(owner);
    const std::string temporary = file + ".new";
    {
      std::ofstream out(temporary, std::ios::trunc);
      out << text;
      if (!out.flush()) continue;
    }
    if (chown(temporary.c_str(), owner, gid_t(-1)) != 0 || chmod(temporary.c_str(), 0400) != 0) {
      (void)unlink(temporary.c_str());
      continue;
    }
    std::error_code ec;
    std::filesystem::rename(temporary, file, ec);
  }
}

bool VolumeFiles::Start(const std::string& runDir) {
  runDir_ = runDir;
  fileSystemDriver_.majorFunction.fill(FileSystemDispatch);
  {
    // Folders that others may pass through but not list.
    std::error_code ec;
    std::filesystem::create_directories(runDir + "/drives", ec);
    chmod((runDir + "/drives").c_str(), 0711);
    std::filesystem::remove_all(runDir + "/drive-maps", ec);
    std::filesystem::create_directories(runDir + "/drive-maps", ec);
    chmod((runDir + "/drive-maps").c_str(), 0711);
  }
  mountPoint_ = runDir + "/volumes";
  // A daemon killed before it could unmount leaves a dead mount here.
  struct stat st {};
  if (stat(mountPoint_.c_str(), &st) != 0 && errno == ENOTCONN) (void)umount2(mountPoint_.c_str(), MNT_DETACH);
  std::error_code ec;
  std::filesystem::create_directories(mountPoint_, ec);
  chmod(mountPoint_.c_str(), 0755);
  static const fuse_operations ops = Operations();
  const char* argv[] = {"norvaned", "-o", "allow_other,default_permissions,fsname=norvane,subtype=norvane"};
  fuse_args args = FUSE_ARGS_INIT(3, const_cast<char**>(argv));
  fuse_ = fuse_new(&args, &ops, sizeof ops, this);
  fuse_opt_free_args(&args);
  if (!fuse_) return false;
  if (fuse_mount(fuse_, mountPoint_.c_str()) != 0) {
    fuse_destroy(fuse_);
    fuse_ = nullptr;
    return false;
  }
  loop_ = std::thread([this] {
    fuse_loop_config* config = fuse_loop_cfg_create();
    fuse_loop_cfg_set_clone_fd(config, 0);
    fuse_loop_cfg_set_max_threads(config, 8);
    (void)fuse_loop_mt(fuse_, config);
    fuse_loop_cfg_destroy(config);
  });
  // Serving only once the folder answers.
  if (!IsMountPoint(mountPoint_)) {
    Stop();
    return false;
  }
  return true;
}

void VolumeFiles::Stop() {
  if (!fuse_) return;
  fuse_exit(fuse_);
  // Unmounting ends the loop's read of the FUSE device.
  fuse_unmount(fuse_);
  if (loop_.joinable()) loop_.join();
  fuse_destroy(fuse_);
  fuse_ = nullptr;
}

void VolumeFiles::VolumeMounted(kio::DeviceObject* device, const VolumeExtension& volume) {
  std::unique_lock guard(lock);
  const char letter = char('A' + volume.driveNumber);
  std::string name = "NorvaneVolume" + std::string(1, letter);
  entries[name] = Entry{device, volume.ownerUid, 0, volume.readOnly != 0, volume.volumeSize, nextId_++};

  kio::DeviceObject* fileSystem = nullptr;
  if (NT_SUCCESS(kio::IoCreateDevice(&fileSystemDriver_, sizeof(FileSystemExtension), u"",
                                     kio::FILE_DEVICE_DISK, 0, false, &fileSystem))) {
    *static_cast<FileSystemExtension*>(fileSystem->deviceExtension) = {this, device};
    fileSystem->flags &= ~kio::DO_DEVICE_INITIALIZING;
    device->fileSystem = fileSystem;
  }
  mounted_[device] = Mounted{fileSystem, letter, volume.ownerUid};

  const std::string folder = DriveFolder(letter);
  std::error_code ec;
  std::filesystem::create_directory(folder, ec);
  if (chown(folder.c_str(), volume.ownerUid, gid_t(-1)) != 0 || chmod(folder.c_str(), 0700) != 0)
    return;
  (void)kio::MapDrive(char16_t(letter), folder);
  PublishDriveMap();
}

void VolumeFiles::VolumeRemoved(kio::DeviceObject* device) {
  std::unique_lock guard(lock);
  std::erase_if(entries, [&](const auto& item) { return item.second.device == device; });
  auto it = mounted_.find(device);
  if (it == mounted_.end()) return;
  device->fileSystem = nullptr;
  if (it->second.fileSystem) kio::IoDeleteDevice(it->second.fileSystem);
  const char letter = it->second.letter;
  mounted_.erase(it);
  kio::UnmapDrive(char16_t(letter));
  const std::string folder = DriveFolder(letter);
  Unmount(folder);
  // A folder the user left files in stays; it is no drive any more.
  (void)rmdir(folder.c_str());
  PublishDriveMap();
}

}  // namespace Norvane::driver
