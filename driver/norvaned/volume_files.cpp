#define FUSE_USE_VERSION 312
#include "driver/norvaned/volume_files.h"

#include <fuse3/fuse_lowlevel.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>
#include <vector>

#include "driver/norvaned/fuse_settings.h"
#include "platform/kio/file_io.h"
#include "platform/kio/io.h"
#include "platform/kio/ioctl_codes.h"
#include "platform/kio/requester.h"
#include "platform/secret_buffer.h"

namespace Norvane::driver {

namespace {

constexpr fuse_ino_t kRootInode = FUSE_ROOT_ID;
constexpr char kFilePrefix[] = "NorvaneVolume";
constexpr uint64_t kUnitBytes = 512;
// A volume file keeps its size and attributes while it is mounted: the
// kernel may keep them, rather than ask before every read. Its name is looked
// up every time (entry time-out 0), since each caller sees only his own
// volumes, and a removal drops the kept attributes (ForgetAttributes).
constexpr double kAttributeSeconds = 86400;
// How long a stop waits for the requests in progress to be answered.
constexpr unsigned kLoopEndWaitMs = 30000;

VolumeFiles* Self(fuse_req_t req) { return static_cast<VolumeFiles*>(fuse_req_userdata(req)); }

// A volume file's inode follows from its letter: 2 for A to 27 for Z.
std::string NameOf(fuse_ino_t ino) {
  if (ino < 2 || ino >= 2 + 26) return {};
  return kFilePrefix + std::string(1, char('A' + (ino - 2)));
}
fuse_ino_t InodeOf(const std::string& name) { return fuse_ino_t(name.back() - 'A' + 2); }

// A volume file shows only to its owner and administrators, as the volume
// does on the control device.
bool CallerSees(fuse_req_t req, const VolumeFiles::Entry& e) {
  const fuse_ctx* context = fuse_req_ctx(req);
  if (context->uid == e.owner) return true;
  kio::Requester caller;
  caller.systemThread = false;
  caller.uid = context->uid;
  caller.gid = context->gid;
  caller.pid = context->pid;
  std::vector<gid_t> groups(64);
  int count = fuse_req_getgroups(req, int(groups.size()), groups.data());
  if (count > int(groups.size())) {
    groups.resize(size_t(count));
    count = fuse_req_getgroups(req, count, groups.data());
  }
  groups.resize(count > 0 ? std::min(size_t(count), groups.size()) : 0);
  caller.groups = std::move(groups);
  return kio::IsAdministrator(caller);
}

// The entry of an inode; a caller who may not see it finds none.
VolumeFiles::Entry* Find(fuse_req_t req, VolumeFiles* self, fuse_ino_t ino) {
  auto it = self->entries.find(NameOf(ino));
  return it == self->entries.end() || !CallerSees(req, it->second) ? nullptr : &it->second;
}

// The entry an open handle was opened on; null once that volume is gone.
const VolumeFiles::Entry* OpenedEntry(VolumeFiles* self, fuse_ino_t ino, uint64_t handle) {
  auto it = self->entries.find(NameOf(ino));
  return it == self->entries.end() || it->second.id != handle ? nullptr : &it->second;
}

struct stat Attributes(fuse_ino_t ino, const VolumeFiles::Entry& e) {
  struct stat st {};
  st.st_ino = ino;
  st.st_mode = S_IFREG | (e.readOnly ? 0400 : 0600);
  st.st_nlink = 1;
  st.st_uid = e.owner;
  st.st_gid = e.group;
  st.st_size = off_t(e.size);
  return st;
}

void Lookup(fuse_req_t req, fuse_ino_t parent, const char* name) {
  VolumeFiles* self = Self(req);
  std::shared_lock guard(self->lock);
  auto it = parent == kRootInode ? self->entries.find(name) : self->entries.end();
  if (it == self->entries.end() || !CallerSees(req, it->second)) {
    fuse_reply_err(req, ENOENT);
    return;
  }
  fuse_entry_param entry{};
  entry.ino = InodeOf(it->first);
  entry.generation = it->second.id;
  entry.attr = Attributes(entry.ino, it->second);
  entry.attr_timeout = kAttributeSeconds;
  fuse_reply_entry(req, &entry);
}

void GetAttr(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) {
  if (ino == kRootInode) {
    struct stat st {};
    st.st_ino = ino;
    st.st_mode = S_IFDIR | 0755;
    st.st_nlink = 2;
    fuse_reply_attr(req, &st, 0);
    return;
  }
  VolumeFiles* self = Self(req);
  std::shared_lock guard(self->lock);
  // The kernel asks an open handle's attributes before it reads.
  if (fi && fi->fh && !OpenedEntry(self, ino, fi->fh)) {
    fuse_reply_err(req, EIO);
    return;
  }
  const VolumeFiles::Entry* e = Find(req, self, ino);
  if (!e) {
    fuse_reply_err(req, ENOENT);
    return;
  }
  struct stat st = Attributes(ino, *e);
  fuse_reply_attr(req, &st, kAttributeSeconds);
}

void SetAttr(fuse_req_t req, fuse_ino_t ino, struct stat* attr, int toSet, fuse_file_info*) {
  VolumeFiles* self = Self(req);
  std::shared_lock guard(self->lock);
  const VolumeFiles::Entry* e = Find(req, self, ino);
  if (!e) {
    fuse_reply_err(req, ENOENT);
    return;
  }
  // A volume keeps its size, owner, mode and times.
  if ((toSet & ~(FUSE_SET_ATTR_SIZE | FUSE_SET_ATTR_CTIME)) || !(toSet & FUSE_SET_ATTR_SIZE) ||
      uint64_t(attr->st_size) != e->size) {
    fuse_reply_err(req, EPERM);
    return;
  }
  struct stat st = Attributes(ino, *e);
  fuse_reply_attr(req, &st, kAttributeSeconds);
}

void ReadDir(fuse_req_t req, fuse_ino_t ino, size_t size, off_t offset, fuse_file_info*) {
  if (ino != kRootInode) {
    fuse_reply_err(req, ENOTDIR);
    return;
  }
  VolumeFiles* self = Self(req);
  std::vector<std::pair<std::string, fuse_ino_t>> names = {{".", kRootInode}, {"..", kRootInode}};
  {
    std::shared_lock guard(self->lock);
    for (const auto& [name, entry] : self->entries)
      if (CallerSees(req, entry)) names.emplace_back(name, InodeOf(name));
  }
  std::vector<char> buffer(size);
  size_t used = 0;
  for (size_t i = offset < 0 ? names.size() : size_t(offset); i < names.size(); ++i) {
    struct stat st {};
    st.st_ino = names[i].second;
    st.st_mode = names[i].second == kRootInode ? S_IFDIR : S_IFREG;
    size_t need = fuse_add_direntry(req, buffer.data() + used, size - used, names[i].first.c_str(), &st,
                                    off_t(i + 1));
    if (need > size - used) break;
    used += need;
  }
  fuse_reply_buf(req, buffer.data(), used);
}

void Open(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) {
  VolumeFiles* self = Self(req);
  std::unique_lock guard(self->lock);
  VolumeFiles::Entry* e = Find(req, self, ino);
  int error = 0;
  if (!e) error = ENOENT;
  else if (e->readOnly && (fi->flags & O_ACCMODE) != O_RDONLY) error = EROFS;
  else if (e->locked) error = EBUSY;  // a locked volume is on its way out
  if (error) {
    fuse_reply_err(req, error);
    return;
  }
  ++e->opens;
  fi->fh = e->id;
  fuse_reply_open(req, fi);
}

void Release(fuse_req_t req, fuse_ino_t, fuse_file_info* fi) {
  VolumeFiles* self = Self(req);
  kio::DeviceObject* written = nullptr;
  {
    std::unique_lock guard(self->lock);
    for (auto& [name, entry] : self->entries)
      if (entry.id == fi->fh && entry.opens > 0) {
        --entry.opens;
        if ((fi->flags & O_ACCMODE) != O_RDONLY) written = entry.device;
      }
  }
  if (written) self->VolumeFileWritten(written);
  fuse_reply_err(req, 0);
}

void Flush(fuse_req_t req, fuse_ino_t, fuse_file_info*) { fuse_reply_err(req, 0); }
void Fsync(fuse_req_t req, fuse_ino_t, int, fuse_file_info*) { fuse_reply_err(req, 0); }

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

int ErrnoOf(NTSTATUS status) {
  switch (status) {
    case STATUS_MEDIA_WRITE_PROTECTED: return EROFS;
    case STATUS_DISK_FULL: return ENOSPC;
    default: return EIO;
  }
}

// A read or write on its way through the volume's queue; it answers its
// FUSE request when it completes.
struct PendingTransfer {
  fuse_req_t req;
  bool write;
  size_t size;
  VolumeFiles* files;
  kio::DeviceObject* device;
  // Not cleared first: only bytes the volume gave are answered.
  std::unique_ptr<uint8_t[]> data{new uint8_t[size]};

  void Answer(NTSTATUS status, uint64_t done) {
    // A write the volume could not store is lost to whoever wrote it
    // through a cache: the dismount reports it.
    if (write && !NT_SUCCESS(status) && status != STATUS_MEDIA_WRITE_PROTECTED) files->WriteLost(device, status);
    if (!NT_SUCCESS(status)) fuse_reply_err(req, ErrnoOf(status));
    else if (write) fuse_reply_write(req, size_t(done));
    else fuse_reply_buf(req, reinterpret_cast<const char*>(data.get()), size_t(std::min<uint64_t>(done, size)));
  }
};

// One transfer through the volume device, clipped at the end of the volume.
// A handle whose volume was dismounted under it gets EIO. No FUSE thread
// waits for a volume's queue: nested volumes (a container on a mounted
// drive) need these threads for their own host I/O. A volume whose host
// answers without us may serve the transfer on this thread.
void Transfer(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi, bool write, const char* in, size_t size,
              off_t offset) {
  VolumeFiles* self = Self(req);
  std::shared_lock guard(self->lock);
  const VolumeFiles::Entry* e = OpenedEntry(self, ino, fi->fh);
  int error = 0;
  if (!e) error = EIO;
  else if (offset < 0) error = EINVAL;
  else if (write && e->readOnly) error = EROFS;
  if (error) {
    fuse_reply_err(req, error);
    return;
  }
  size = uint64_t(offset) >= e->size ? 0 : size_t(std::min<uint64_t>(size, e->size - uint64_t(offset)));
  if (size == 0) {
    if (write) fuse_reply_write(req, 0);
    else fuse_reply_buf(req, nullptr, 0);
    return;
  }
  auto pending = std::make_unique<PendingTransfer>(req, write, size, self, e->device);
  if (write) std::memcpy(pending->data.get(), in, size);
  if (uint64_t(offset) % kUnitBytes || size % kUnitBytes) {
    // Rare (O_DIRECT, fsck.fat -a): served by the threads that may wait for
    // a volume. A volume's own host I/O is whole units, so it never needs
    // them.
    self->TransferStarted();
    self->RunUnaligned([self, ino, handle = fi->fh, offset, pending = std::shared_ptr(std::move(pending))] {
      uint64_t done = 0;
      NTSTATUS status = STATUS_IO_DEVICE_ERROR;
      {
        std::shared_lock again(self->lock);
        if (const VolumeFiles::Entry* e = OpenedEntry(self, ino, handle))
          status = UnalignedTransfer(e->device, pending->write, pending->data.get(), pending->size,
                                     uint64_t(offset), done);
      }
      pending->Answer(status, done);
      self->TransferEnded();
    });
    return;
  }
  auto irp = kio::IoAllocateIrp();
  if (!irp) {
    fuse_reply_err(req, ENOMEM);
    return;
  }
  irp->stack.majorFunction = write ? kio::IRP_MJ_WRITE : kio::IRP_MJ_READ;
  irp->stack.readWrite = {uint32_t(size), int64_t(offset)};
  irp->userBuffer = pending->data.get();
  irp->finalRoutine = [self, pending = pending.release()](kio::Irp* done) {
    pending->Answer(done->ioStatus.status, done->ioStatus.information);
    delete pending;
    delete done;
    self->TransferEnded();
  };
  self->TransferStarted();
  kio::IoCallDriver(e->device, irp.release());
}

void Read(fuse_req_t req, fuse_ino_t ino, size_t size, off_t offset, fuse_file_info* fi) {
  Transfer(req, ino, fi, false, nullptr, size, offset);
}

void Write(fuse_req_t req, fuse_ino_t ino, const char* buffer, size_t size, off_t offset, fuse_file_info* fi) {
  Transfer(req, ino, fi, true, buffer, size, offset);
}

void Init(void*, fuse_conn_info* connection) { ApplyConnectionSettings(connection); }

fuse_lowlevel_ops Operations() {
  fuse_lowlevel_ops ops{};
  ops.init = Init;
  ops.lookup = Lookup;
  ops.getattr = GetAttr;
  ops.setattr = SetAttr;
  ops.readdir = ReadDir;
  ops.open = Open;
  ops.release = Release;
  ops.read = Read;
  ops.write = Write;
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
  // The drive folder's file system holds the volume file open: it goes
  // first. A busy one holds a lock; a dismount takes it down lazily.
  std::unique_ptr<driver::DriveFolder> folder;
  if (code == kio::FSCTL_LOCK_VOLUME || code == kio::FSCTL_DISMOUNT_VOLUME) {
    std::lock_guard folders(foldersLock_);
    auto it = folders_.find(volume);
    if (it != folders_.end()) {
      if (!it->second->TakeDown(code == kio::FSCTL_DISMOUNT_VOLUME)) return STATUS_ACCESS_DENIED;
      folder = std::move(it->second);
      folders_.erase(it);
    }
  }
  NTSTATUS status = VolumeControl(volume, code);
  if (code == kio::FSCTL_DISMOUNT_VOLUME) {
    ForgetAttributes(volume);
    std::lock_guard lost(lostWritesLock_);
    if (NT_SUCCESS(status) && lostWrites_.count(volume)) status = STATUS_LOST_WRITEBEHIND_DATA;
  }
  // A lock that fails keeps the drive whole.
  if (folder && code == kio::FSCTL_LOCK_VOLUME && !NT_SUCCESS(status))
    (void)BringUpDriveFolder(volume, folder->request());
  return status;
}

NTSTATUS VolumeFiles::VolumeControl(kio::DeviceObject* volume, uint32_t code) {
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
    CleanStaleDriveFolders(runDir + "/drives", LeftBehind());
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
  static const fuse_lowlevel_ops ops = Operations();
  const char* argv[] = {"norvaned", "-o", "allow_other,default_permissions,fsname=norvane,subtype=norvane"};
  fuse_args args = FUSE_ARGS_INIT(3, const_cast<char**>(argv));
  session_ = fuse_session_new(&args, &ops, sizeof ops, this);
  fuse_opt_free_args(&args);
  if (!session_) return false;
  if (fuse_session_mount(session_, mountPoint_.c_str()) != 0) {
    fuse_session_destroy(session_);
    session_ = nullptr;
    return false;
  }
  for (int i = 0; i < kUnalignedThreads; ++i) unalignedThreads_.emplace_back([this] { ServeUnaligned(); });
  loop_.Start([this] {
    fuse_loop_config* config = NewLoopConfig();
    (void)fuse_session_loop_mt(session_, config);
    fuse_loop_cfg_destroy(config);
  });
  // Serving only once the folder answers.
  if (!IsMountPoint(mountPoint_)) {
    Stop();
    return false;
  }
  RaiseReadAhead(mountPoint_);
  return true;
}

void VolumeFiles::Stop() {
  TakeDownDriveFolders();
  if (!session_) return;
  fuse_session_exit(session_);
  // Unmounting ends the loop's read of the FUSE device, unless a volume
  // file is still open: the loop is then woken.
  fuse_session_unmount(session_);
  const bool ended = loop_.Stop(kLoopEndWaitMs);
  if (!ended)
    syslog(LOG_ERR, "the volume files' FUSE loop did not end within %u ms: left running", kLoopEndWaitMs);
  {
    // Transfers still in the queues answer into the session.
    std::unique_lock guard(transfersMutex_);
    transfersDone_.wait(guard, [this] { return transfers_ == 0; });
    stopping_ = true;
  }
  unalignedWork_.notify_all();
  for (auto& thread : unalignedThreads_) thread.join();
  unalignedThreads_.clear();
  stopping_ = false;
  if (ended) fuse_session_destroy(session_);
  session_ = nullptr;
}

void VolumeFiles::RunUnaligned(std::function<void()> job) {
  {
    std::lock_guard guard(transfersMutex_);
    unaligned_.push_back(std::move(job));
  }
  unalignedWork_.notify_one();
}

void VolumeFiles::ServeUnaligned() {
  for (;;) {
    std::function<void()> job;
    {
      std::unique_lock guard(transfersMutex_);
      unalignedWork_.wait(guard, [this] { return stopping_ || !unaligned_.empty(); });
      if (unaligned_.empty()) return;
      job = std::move(unaligned_.front());
      unaligned_.pop_front();
    }
    job();
  }
}

void VolumeFiles::TransferStarted() { ++transfers_; }

void VolumeFiles::TransferEnded() {
  // The last one ends under the mutex: Stop, and the end of this object,
  // come only after it has let go.
  int count = transfers_.load();
  while (count > 1)
    if (transfers_.compare_exchange_weak(count, count - 1)) return;
  std::lock_guard guard(transfersMutex_);
  if (--transfers_ == 0) transfersDone_.notify_all();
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
  guard.unlock();
  if (!BringUpDriveFolder(device, {folder, mountPoint_ + "/" + name, LeftBehind(), volume.ownerUid,
                                   volume.ownerGid, volume.readOnly != 0}))
    return;
  guard.lock();
  (void)kio::MapDrive(char16_t(letter), folder);
  PublishDriveMap();
}

bool VolumeFiles::BringUpDriveFolder(kio::DeviceObject* volume, const driver::DriveFolder::Request& request) {
  auto folder = driver::DriveFolder::Make(request);
  if (!folder) return false;
  std::lock_guard folders(foldersLock_);
  folders_[volume] = std::move(folder);
  return true;
}

void VolumeFiles::TakeDownDriveFolders(kio::DeviceObject* volume) {
  std::lock_guard folders(foldersLock_);
  for (auto it = folders_.begin(); it != folders_.end();) {
    if (volume && it->first != volume) {
      ++it;
      continue;
    }
    (void)it->second->TakeDown(true);
    it = folders_.erase(it);
  }
}

void VolumeFiles::VolumeFileWritten(kio::DeviceObject* volume) {
  // A folder being made or taken down holds the lock, and needs no refresh.
  std::unique_lock folders(foldersLock_, std::try_to_lock);
  if (!folders) return;
  auto it = folders_.find(volume);
  if (it != folders_.end()) it->second->DropStaleCache();
}

void VolumeFiles::ForgetAttributes(kio::DeviceObject* volume) {
  fuse_ino_t ino = 0;
  {
    std::shared_lock guard(lock);
    auto it = mounted_.find(volume);
    if (it == mounted_.end() || !session_) return;
    ino = InodeOf(kFilePrefix + std::string(1, it->second.letter));
  }
  // Attributes only: dropping pages could wait for reads in flight. A
  // handle's next read then asks its attributes again, and gets EIO.
  (void)fuse_lowlevel_notify_inval_inode(session_, ino, -1, 0);
}

void VolumeFiles::WriteLost(kio::DeviceObject* volume, NTSTATUS status) {
  std::lock_guard lost(lostWritesLock_);
  if (lostWrites_.insert(volume).second)
    syslog(LOG_ERR, "a volume's host refused a write (0x%08X): written data is lost", unsigned(status));
}

void VolumeFiles::VolumeRemoved(kio::DeviceObject* device) {
  TakeDownDriveFolders(device);
  ForgetAttributes(device);
  {
    std::lock_guard lost(lostWritesLock_);
    lostWrites_.erase(device);
  }
  std::unique_lock guard(lock);
  std::erase_if(entries, [&](const auto& item) { return item.second.device == device; });
  auto it = mounted_.find(device);
  if (it == mounted_.end()) return;
  device->fileSystem = nullptr;
  if (it->second.fileSystem) kio::IoDeleteDevice(it->second.fileSystem);
  const char letter = it->second.letter;
  mounted_.erase(it);
  kio::UnmapDrive(char16_t(letter));
  Unmount(DriveFolder(letter));
  PublishDriveMap();
}

}  // namespace Norvane::driver
