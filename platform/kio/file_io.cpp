/*
 * Opens host files and devices by kernel-style names and carries out reads, writes, flushes and
 * time queries on them. KFile::Open resolves the name first: a bare device is opened by
 * GetDeviceObjectPointer, while a path below a device or without one goes through HostPathOf to
 * OpenHostFile. After that, hostFile in the FileObject decides whether a transfer is a system call
 * on the descriptor or an IRP sent with SendTransfer. The path map is state shared by all opens
 * and is guarded by g_mapMutex.
 */
#include "platform/kio/file_io.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <linux/openat2.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <mutex>

namespace Norvane::kio {
namespace {

// The map is the map file's (read again once it changed) or one set in
// whole, with the drive letters of mounted volumes over it.
struct MapState {
  PathMap base;
  std::string file;  // empty: `base` was set in whole
  // As last loaded; all zero stands for a file that was missing.
  struct stat stamp {};
  // Keyed by the upper-case letter. Kept apart from `base` so that rereading the file does not
  // lose them.
  std::map<char16_t, std::string> drives;
};
std::mutex g_mapMutex;
MapState g_map;

// The inode catches a file replaced by a rename, and the change time an edit whose modification
// time was set back.
bool SameStamp(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
         a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec &&
         a.st_ctim.tv_sec == b.st_ctim.tv_sec && a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

// Under g_mapMutex: the file read again when it changed; a malformed one
// keeps the map as it was.
void RefreshMapFile() {
  if (g_map.file.empty()) return;
  struct stat now {};
  if (stat(g_map.file.c_str(), &now) != 0) now = {};  // a missing file: an empty map
  if (SameStamp(now, g_map.stamp)) return;
  PathMap fresh;
  std::string error;
  // On failure the stamp stays old as well, so the next lookup tries the file again.
  if (!PathMap::Load(g_map.file, fresh, &error)) {
    syslog(LOG_WARNING, "the path map stays as it was: %s", error.c_str());
    return;
  }
  g_map.base = std::move(fresh);
  // This stamp was taken before the load, so a change made while the file was being read differs
  // from it and is picked up by the next lookup.
  g_map.stamp = now;
}

// 1 January 1970 in FILETIME units, which are 100 ns counted from 1601.
constexpr int64_t kFiletimeUnixEpoch = 116444736000000000LL;

// Drops what is below 100 ns: 1 s and 250 ns become the epoch plus 10000002.
int64_t ToFiletime(const timespec& t) {
  return kFiletimeUnixEpoch + int64_t(t.tv_sec) * 10000000 + t.tv_nsec / 100;
}
timespec FromFiletime(int64_t f) {
  int64_t units = f - kFiletimeUnixEpoch;
  timespec t{};
  t.tv_sec = units / 10000000;
  t.tv_nsec = (units % 10000000) * 100;
  // Division rounds towards zero, so a time before 1970 leaves a negative remainder, which
  // timespec does not allow. One unit before the epoch gives 0 s and -100 ns, and becomes -1 s and
  // 999999900 ns.
  if (t.tv_nsec < 0) {
    t.tv_nsec += 1000000000;
    --t.tv_sec;
  }
  return t;
}

bool StartsWith(std::u16string_view s, std::u16string_view p) { return s.substr(0, p.size()) == p; }

// Takes the share lock of an open; false when another open holds a
// conflicting one.
bool TakeShareLock(int fd, bool exclusive) {
  // The zeroed start and length cover the whole file, however far it grows; l_pid must be zero for
  // this kind of lock.
  struct flock lock {};
  lock.l_type = exclusive ? F_WRLCK : F_RDLCK;
  lock.l_whence = SEEK_SET;
  // Does not wait. The lock belongs to the open file description, so two opens in one process can
  // conflict, and closing the descriptor releases it.
  return fcntl(fd, F_OFD_SETLK, &lock) == 0;
}

// Opens a path named by a user. Magic links (/proc/<pid>/fd/N and the like)
// are not followed: they would reach the daemon's own open files, which the
// caller could not open by any path. The open does not block (a FIFO or a
// device waiting for a peer); the caller refuses what is not a file or disk.
int OpenUserPath(const std::string& path, int flags) {
  open_how how{};
  how.flags = uint64_t(flags | O_NONBLOCK);
  how.resolve = RESOLVE_NO_MAGICLINKS;
  int fd = int(syscall(SYS_openat2, AT_FDCWD, path.c_str(), &how, sizeof how));
  // Other errors are real answers and must not reach the fallback: a magic link gives ELOOP here,
  // and plain open would follow it.
  if (fd >= 0 || errno != ENOSYS) return fd;
  // Kernels before 5.6 (or a filter that hides the call).
  static std::once_flag warned;
  std::call_once(warned, [] { syslog(LOG_WARNING, "openat2 missing: magic links in host paths are followed"); });
  return open(path.c_str(), flags | O_NONBLOCK);
}

// Sets `out` only on success; every failure after the open closes the descriptor, which also drops
// a lock already taken.
NTSTATUS OpenHostFile(const std::string& path, uint32_t access, uint32_t share, uint32_t options,
                      std::unique_ptr<FileObject>& out) {
  bool write = WantsWrite(access);
  // O_NOCTTY matters because the type is checked after the open: a terminal named here must not
  // become the controlling one.
  int flags = (write ? O_RDWR : O_RDONLY) | O_CLOEXEC | O_NOCTTY;
  // Write-through is asked per write (RWF_DSYNC), so that writes of one
  // whole can share a flush.
  const bool writeThrough = write && (options & FILE_WRITE_THROUGH);
  int fd;
  {
    // The requester's rights cover the open alone; the scope ends before the checks below.
    ActAsRequester as(CurrentRequester());
    if (!as.ok()) return STATUS_ACCESS_DENIED;
    fd = OpenUserPath(path, flags);
  }
  if (fd < 0) return StatusFromErrno(errno);
  // Asks the descriptor rather than the path, so the check is of the object really opened even if
  // the path now leads elsewhere.
  struct stat st {};
  if (fstat(fd, &st) != 0) {
    // Saved first, since close may change errno.
    int e = errno;
    close(fd);
    return StatusFromErrno(e);
  }
  if (!S_ISREG(st.st_mode) && !S_ISBLK(st.st_mode)) {
    close(fd);
    // Reached by read opens; opening a directory for writing already fails with EISDIR, which maps
    // to the same status.
    return S_ISDIR(st.st_mode) ? STATUS_FILE_IS_A_DIRECTORY : STATUS_ACCESS_DENIED;
  }
  // Reads and writes of a file or disk wait for their data.
  if (fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK) != 0) {
    int e = errno;
    close(fd);
    return StatusFromErrno(e);
  }
  // A write open counts as shared only if it grants both reading and writing. With FILE_SHARE_READ
  // alone it takes the write lock, which keeps readers out too.
  bool exclusive = write ? !(share & FILE_SHARE_WRITE) || !(share & FILE_SHARE_READ)
                         : !(share & FILE_SHARE_READ);
  if (!TakeShareLock(fd, exclusive)) {
    close(fd);
    return STATUS_SHARING_VIOLATION;
  }
  auto fo = std::make_unique<FileObject>();
  fo->fd = fd;
  fo->hostFile = true;
  fo->writable = write;
  fo->writeThrough = writeThrough;
  fo->nativePath = path;
  fo->windowLength = S_ISREG(st.st_mode) ? uint64_t(st.st_size) : 0;
  out = std::move(fo);
  return STATUS_SUCCESS;
}

}  // namespace

// Linux reports ENOENT for a missing middle directory as well, so that case gives
// OBJECT_NAME_NOT_FOUND; PATH_NOT_FOUND means a component that is not a directory. Unlisted errors
// become an I/O error.
NTSTATUS StatusFromErrno(int error) {
  switch (error) {
    case 0: return STATUS_SUCCESS;
    case ENOENT: return STATUS_OBJECT_NAME_NOT_FOUND;
    case ENOTDIR: return STATUS_OBJECT_PATH_NOT_FOUND;
    case EACCES:
    case EPERM:
    case EROFS: return STATUS_ACCESS_DENIED;
    case EISDIR: return STATUS_FILE_IS_A_DIRECTORY;
    case ENAMETOOLONG:
    case ELOOP: return STATUS_OBJECT_NAME_INVALID;
    case ENOMEM:
    case EMFILE:
    case ENFILE: return STATUS_INSUFFICIENT_RESOURCES;
    case EBUSY:
    case ETXTBSY: return STATUS_SHARING_VIOLATION;
    case ENXIO:
    case ENODEV: return STATUS_NO_SUCH_DEVICE;
    case EINVAL: return STATUS_INVALID_PARAMETER;
    case ENOSPC:
    case EDQUOT: return STATUS_DISK_FULL;
    default: return STATUS_IO_DEVICE_ERROR;
  }
}

void SetPathMap(PathMap map) {
  std::lock_guard lock(g_mapMutex);
  // Replaces the whole state: the map file is no longer watched and the letters set by MapDrive
  // are gone.
  g_map = MapState{};
  g_map.base = std::move(map);
}

bool UsePathMapFile(const std::string& file, std::string* error) {
  PathMap map;
  struct stat stamp {};
  // Taken before the load, for the same reason as in RefreshMapFile.
  if (stat(file.c_str(), &stamp) != 0) stamp = {};
  // Parsed before the lock is taken; a malformed file leaves the current map in use.
  if (!PathMap::Load(file, map, error)) return false;
  std::lock_guard lock(g_mapMutex);
  g_map = MapState{std::move(map), file, stamp, {}};
  return true;
}

bool MapDrive(char16_t letter, std::string folder) {
  // A trial on an empty map refuses a bad letter or folder now, which is why HostPathOf can ignore
  // the result of SetDrive.
  PathMap check;
  if (!check.SetDrive(letter, folder)) return false;
  std::lock_guard lock(g_mapMutex);
  // Clearing this bit makes the letter upper case: 'e' (0x65) becomes 'E' (0x45). UnmapDrive must
  // form the same key.
  g_map.drives[char16_t(letter & ~0x20)] = std::move(folder);
  return true;
}

void UnmapDrive(char16_t letter) {
  std::lock_guard lock(g_mapMutex);
  g_map.drives.erase(char16_t(letter & ~0x20));
}

// Expects a normalized name: "\DosDevices\C:\x" is refused. On failure `path` is left as it was.
NTSTATUS HostPathOf(std::u16string_view name, std::string& path) {
  std::u16string win32;
  if (StartsWith(name, u"\\??\\UNC\\")) {
    win32 = u"\\\\" + std::u16string(name.substr(8));
  } else if (StartsWith(name, u"\\??\\")) {
    win32 = std::u16string(name.substr(4));
  } else {
    return STATUS_OBJECT_PATH_NOT_FOUND;
  }
  std::lock_guard lock(g_mapMutex);
  RefreshMapFile();
  // Works on a copy so that the drive letters do not settle in `base`; they win over the same
  // letter in it.
  PathMap map = g_map.base;
  for (const auto& [letter, folder] : g_map.drives) (void)map.SetDrive(letter, folder);
  auto native = map.ToNative(win32);
  if (!native) return STATUS_OBJECT_PATH_NOT_FOUND;
  path = *native;
  return STATUS_SUCCESS;
}

NTSTATUS KFile::Open(std::u16string_view name, uint32_t access, uint32_t share, uint32_t options,
                     KFile& out) {
  // Closing first means that `out` is empty after a failed open.
  out.Close();
  ResolvedName resolved = ResolveName(name);
  if (resolved.device && !resolved.rest.empty()) {
    // A file on a mounted volume: its file system is the drive's folder.
    std::string path;
    // Uses the name as given, not resolved.name: following the link has turned that into a device
    // path, which HostPathOf refuses.
    NTSTATUS status = HostPathOf(NormalizeName(name), path);
    if (!NT_SUCCESS(status)) return status;
    return OpenHostFile(path, access, share, options, out.file_);
  }
  if (resolved.device) {
    std::unique_ptr<FileObject> file;
    DeviceObject* device = nullptr;
    NTSTATUS status = GetDeviceObjectPointer(resolved.name, access, file, &device);
    if (!NT_SUCCESS(status)) return status;
    out.file_ = std::move(file);
    return STATUS_SUCCESS;
  }
  std::string path;
  NTSTATUS status = HostPathOf(resolved.name, path);
  if (!NT_SUCCESS(status)) return status;
  return OpenHostFile(path, access, share, options, out.file_);
}

void KFile::Close() {
  if (!file_) return;
  // Closing a host descriptor also frees its share lock; a device is told by IRPs instead. A
  // second call does nothing.
  if (file_->hostFile) {
    close(file_->fd);
    file_.reset();
  } else {
    CloseFileObject(file_);
  }
}

NTSTATUS KFile::Read(uint64_t offset, uint8_t* data, uint32_t length, uint32_t* done) {
  *done = 0;
  if (!file_) return STATUS_INVALID_HANDLE;
  if (!file_->hostFile) {
    uint64_t info = 0;
    NTSTATUS status = SendTransfer(file_->deviceObject, file_.get(), false, int64_t(offset), data,
                                   length, &info);
    *done = uint32_t(info);
    return status;
  }
  // pread may return less than asked, so this goes on until the buffer is full or the file ends.
  // On an error `done` keeps the bytes read so far.
  while (*done < length) {
    ssize_t n = pread(file_->fd, data + *done, length - *done, off_t(offset + *done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return StatusFromErrno(errno);
    if (n == 0) break;
    *done += uint32_t(n);
  }
  // Only a read that gets nothing reports the end. From a file of 1024 bytes, 4096 bytes at offset
  // 1000 give 24 and success; at offset 1024 they give STATUS_END_OF_FILE.
  return (*done == 0 && length > 0) ? STATUS_END_OF_FILE : STATUS_SUCCESS;
}

NTSTATUS KFile::Write(uint64_t offset, const uint8_t* data, uint32_t length, uint32_t* done) {
  return WriteHost(offset, data, length, done, true);
}

NTSTATUS KFile::WriteUnflushed(uint64_t offset, const uint8_t* data, uint32_t length, uint32_t* done) {
  return WriteHost(offset, data, length, done, false);
}

// `durable` has an effect only on a host file opened write-through; the device path ignores it.
NTSTATUS KFile::WriteHost(uint64_t offset, const uint8_t* data, uint32_t length, uint32_t* done, bool durable) {
  *done = 0;
  if (!file_) return STATUS_INVALID_HANDLE;
  if (!file_->hostFile) {
    uint64_t info = 0;
    NTSTATUS status = SendTransfer(file_->deviceObject, file_.get(), true, int64_t(offset),
                                   const_cast<uint8_t*>(data), length, &info);
    *done = uint32_t(info);
    return status;
  }
  if (!file_->writable) return STATUS_ACCESS_DENIED;
  // RWF_DSYNC makes this one call wait until its data is on the disk, so unflushed pieces can
  // share a later Flush.
  const int flags = durable && file_->writeThrough ? RWF_DSYNC : 0;
  while (*done < length) {
    iovec piece{const_cast<uint8_t*>(data) + *done, length - *done};
    ssize_t n = pwritev2(file_->fd, &piece, 1, off_t(offset + *done), flags);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return StatusFromErrno(errno);
    *done += uint32_t(n);
  }
  return STATUS_SUCCESS;
}

NTSTATUS KFile::Flush() {
  if (!file_) return STATUS_INVALID_HANDLE;
  // A device gets no flush request from here.
  if (!file_->hostFile || !file_->writable) return STATUS_SUCCESS;
  while (fdatasync(file_->fd) != 0)
    if (errno != EINTR) return StatusFromErrno(errno);
  return STATUS_SUCCESS;
}

bool KFile::TransfersNeedNoUserSpace() const {
  if (!file_ || !file_->hostFile) return false;
  constexpr long kFuseMagic = 0x65735546;
  constexpr unsigned kLoopMajor = 7;
  struct stat st {};
  struct statfs fs {};
  // A failed query gives the cautious answer, false.
  if (fstat(file_->fd, &st) != 0 || fstatfs(file_->fd, &fs) != 0) return false;
  // st_dev is the device that holds the file, so this finds a file on a file system mounted from a
  // loop device. Block devices themselves fail the first test.
  return S_ISREG(st.st_mode) && long(fs.f_type) != kFuseMagic && major(st.st_dev) != kLoopMajor;
}

NTSTATUS KFile::QueryBasic(FileBasicInformation& info) {
  if (!file_ || !file_->hostFile) return STATUS_INVALID_PARAMETER;
  struct statx sx {};
  // The empty path with AT_EMPTY_PATH asks about the descriptor itself.
  if (statx(file_->fd, "", AT_EMPTY_PATH, STATX_BASIC_STATS | STATX_BTIME, &sx) != 0)
    return StatusFromErrno(errno);
  auto ft = [](const statx_timestamp& t) { return ToFiletime(timespec{t.tv_sec, t.tv_nsec}); };
  // Not every file system records a birth time; the mask tells whether it was filled in.
  info.creationTime = (sx.stx_mask & STATX_BTIME) ? ft(sx.stx_btime) : ft(sx.stx_ctime);
  info.lastAccessTime = ft(sx.stx_atime);
  info.lastWriteTime = ft(sx.stx_mtime);
  info.changeTime = ft(sx.stx_ctime);
  info.fileAttributes = S_ISDIR(sx.stx_mode) ? FILE_ATTRIBUTE_DIRECTORY : FILE_ATTRIBUTE_NORMAL;
  int flags = 0;
  // File systems without these flags fail the call, which counts as not compressed.
  if (ioctl(file_->fd, FS_IOC_GETFLAGS, &flags) == 0 && (flags & FS_COMPR_FL))
    info.fileAttributes |= FILE_ATTRIBUTE_COMPRESSED;
  return STATUS_SUCCESS;
}

NTSTATUS KFile::SetBasic(const FileBasicInformation& info) {
  if (!file_ || !file_->hostFile) return STATUS_INVALID_PARAMETER;
  // Only access and modification times can be set here.
  timespec times[2] = {FromFiletime(info.lastAccessTime), FromFiletime(info.lastWriteTime)};
  // Zero means "leave unchanged"; with UTIME_OMIT the kernel ignores the seconds computed above.
  if (info.lastAccessTime == 0) times[0].tv_nsec = UTIME_OMIT;
  if (info.lastWriteTime == 0) times[1].tv_nsec = UTIME_OMIT;
  // The kernel checks the right to set times at this call, not at the open, so it must run as the
  // requester.
  ActAsRequester as(CurrentRequester());
  if (!as.ok()) return STATUS_ACCESS_DENIED;
  return futimens(file_->fd, times) == 0 ? STATUS_SUCCESS : StatusFromErrno(errno);
}

NTSTATUS KFile::QueryStandard(FileStandardInformation& info) {
  if (!file_ || !file_->hostFile) return STATUS_INVALID_PARAMETER;
  struct stat st {};
  if (fstat(file_->fd, &st) != 0) return StatusFromErrno(errno);
  info.endOfFile = st.st_size;
  // st_blocks counts units of 512 bytes whatever the block size of the file system; a sparse file
  // can therefore have less allocated than its length.
  info.allocationSize = int64_t(st.st_blocks) * 512;
  info.directory = S_ISDIR(st.st_mode);
  return STATUS_SUCCESS;
}

}  // namespace Norvane::kio
