// The file API's operations: local paths on the system's files, vault
// handles through the open-file table.
#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "core/net/vault_items.h"
#include "core/vault/nrv_file_system.h"
#include "core/vault/vault_url.h"
#include "platform/shared_file.h"
#include "platform/system_random.h"
#include "platform/win32_errors.h"

namespace Norvane {
namespace {

constexpr size_t kWipeBlock = 4096;
constexpr mode_t kWriteBits = S_IWUSR | S_IWGRP | S_IWOTH;

// The cast turns negative handles into large numbers, so a handle with its top bit set lands on
// the vault side and is never taken for a descriptor. Every operation on a handle uses this test
// to choose its branch.
bool IsVaultHandle(int32_t handle) { return static_cast<uint32_t>(handle) >= kVaultHandleBase; }

uint32_t LocalError(int error) {
  return error == ENAMETOOLONG ? ERROR_FILENAME_EXCED_RANGE : Win32ErrorFromErrno(error);
}

// A descriptor owned for one scope.
class Descriptor {
 public:
  explicit Descriptor(int fd = -1) : fd_(fd) {}
  ~Descriptor() {
    if (fd_ >= 0) close(fd_);
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int get() const { return fd_; }
  // Gives the descriptor up to the caller; the -1 left behind keeps the destructor from closing
  // it.
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

// Local files get only the attributes that the mode can express. NORMAL stands alone: a 0644 file
// is NORMAL, a 0444 file READONLY, a 0755 folder DIRECTORY. A folder's size is reported as 0.
void FillInfo(const struct stat& st, std::string name, VaultFileInfo& info) {
  info = VaultFileInfo{};
  info.isFolder = S_ISDIR(st.st_mode) ? 1 : 0;
  info.size = info.isFolder != 0 ? 0 : static_cast<int64_t>(st.st_size);
  info.modified = static_cast<int64_t>(st.st_mtim.tv_sec);
  if (info.isFolder != 0) info.attributes |= FILE_ATTRIBUTE_DIRECTORY;
  if ((st.st_mode & kWriteBits) == 0) info.attributes |= FILE_ATTRIBUTE_READONLY;
  if (info.attributes == 0) info.attributes = FILE_ATTRIBUTE_NORMAL;
  info.name = std::move(name);
  info.fromVault = 0;
}

// Overwrites a regular file opened for writing with pseudo-random blocks
// up to its size rounded up to 4096 bytes, then flushes it.
uint32_t OverwriteFile(int fd) {
  struct stat st {};
  if (fstat(fd, &st) != 0) return LocalError(errno);
  uint32_t seed = 0;
  if (SystemRandom(reinterpret_cast<uint8_t*>(&seed), sizeof seed) != 0) return ERROR_GEN_FAILURE;
  std::srand(seed);
  std::array<uint32_t, kWipeBlock / 4> block{};
  // Whole blocks are written, so a file of 5000 bytes gets blocks at 0 and 4096 and ends at 8192
  // bytes. An empty file gets none and is only flushed.
  for (uint64_t offset = 0; offset < static_cast<uint64_t>(st.st_size); offset += kWipeBlock) {
    for (uint32_t& word : block) word = static_cast<uint32_t>(std::rand());
    const auto* p = reinterpret_cast<const uint8_t*>(block.data());
    size_t done = 0;
    while (done < kWipeBlock) {
      const ssize_t n = pwrite(fd, p + done, kWipeBlock - done, static_cast<off_t>(offset + done));
      if (n < 0 && errno == EINTR) continue;
      // A write that takes no bytes counts as an I/O error, since trying it again could loop
      // forever.
      if (n <= 0) return LocalError(n < 0 ? errno : EIO);
      done += static_cast<size_t>(n);
    }
  }
  // The flush comes before the callers unlink the file; otherwise the new blocks might be dropped
  // from the cache without reaching the disk.
  return fsync(fd) == 0 ? ERROR_SUCCESS : LocalError(errno);
}

// Opens a regular file below dirfd for wiping without following a link and
// without blocking on anything else; -1 with errno, or -2 when it is no
// regular file.
int OpenForWipe(int dirfd, const char* name) {
  // The entry can change kind between the caller's look at it and this open. O_NOFOLLOW then fails
  // on a link, and O_NONBLOCK fails on a pipe without a reader instead of waiting for one.
  int fd = openat(dirfd, name, O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0 && errno == EACCES) {
    // Read-only: give the owner write back, as clearing the attribute does.
    struct stat st {};
    if (fstatat(dirfd, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode) &&
        fchmodat(dirfd, name, (st.st_mode & 07777) | S_IWUSR, 0) == 0)
      fd = openat(dirfd, name, O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  }
  if (fd < 0) return -1;
  struct stat st {};
  // This asks the open descriptor and not the name, so the answer is about the very object that
  // would be overwritten. On -2 the callers skip the overwriting and go on to unlink the entry.
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    return -2;
  }
  return fd;
}

// Removes what is in the folder open as dirfd: sub-folders through their
// own descriptors, links and other kinds unopened, regular files
// overwritten first when wiping. The first failure is the answer; the walk
// goes on after it.
uint32_t EmptyFolder(int dirfd, bool wipe) {
  // fdopendir takes its descriptor over and closedir closes it, so a duplicate is walked and dirfd
  // stays usable for the removals below. Both share one read position, so dirfd must not have been
  // read before.
  const int walkFd = dup(dirfd);
  if (walkFd < 0) return LocalError(errno);
  DIR* dir = fdopendir(walkFd);
  if (dir == nullptr) {
    close(walkFd);
    return LocalError(errno);
  }
  uint32_t result = ERROR_SUCCESS;
  // The names are collected before anything is removed, because what readdir returns for a folder
  // that changes during the walk is not defined.
  std::vector<std::string> names;
  while (const dirent* e = readdir(dir)) {
    if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) names.emplace_back(e->d_name);
  }
  closedir(dir);
  for (const std::string& name : names) {
    struct stat st {};
    if (fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      result = LocalError(errno);
      continue;
    }
    uint32_t r = ERROR_SUCCESS;
    if (S_ISDIR(st.st_mode)) {
      // If the folder has been swapped for a link since the check, this open fails and the walk
      // stays inside the tree.
      Descriptor sub(openat(dirfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      r = sub.get() < 0 ? LocalError(errno) : EmptyFolder(sub.get(), wipe);
      // A sub-folder is removed only after all of its content went; otherwise the error from
      // inside is kept and the folder stays.
      if (r == ERROR_SUCCESS && unlinkat(dirfd, name.c_str(), AT_REMOVEDIR) != 0) r = LocalError(errno);
    } else {
      if (wipe && S_ISREG(st.st_mode)) {
        const int fd = OpenForWipe(dirfd, name.c_str());
        if (fd == -1) r = LocalError(errno);
        if (fd >= 0) {
          r = OverwriteFile(fd);
          close(fd);
        }
      }
      // A file that could not be opened for wiping or overwritten keeps its name, so its content
      // does not vanish from view while still on the disk.
      if (r == ERROR_SUCCESS && unlinkat(dirfd, name.c_str(), 0) != 0) r = LocalError(errno);
    }
    if (r != ERROR_SUCCESS) result = r;
  }
  return result;
}

// The parent folder's text and the last name of a local path.
std::pair<std::string, std::string> SplitLocal(std::string_view path) {
  std::string p(path);
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  // Trailing slashes are already gone here. "/a/b/" gives "/a" and "b", "/x" gives "/" and "x", a
  // bare "x" gives "." and "x", and "/" leaves an empty name.
  const size_t slash = p.rfind('/');
  if (slash == std::string::npos) return {".", p};
  return {slash == 0 ? "/" : p.substr(0, slash), p.substr(slash + 1)};
}

// Works through a descriptor of the parent folder, so the check, the wiping and the removal all
// refer to the same folder even if the path above it is renamed meanwhile. A link is removed
// itself and its target is left alone.
uint32_t DeleteLocal(std::string_view path, bool wipe) {
  const auto [parent, name] = SplitLocal(path);
  Descriptor dirfd(open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dirfd.get() < 0) return LocalError(errno);
  struct stat st {};
  if (fstatat(dirfd.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return LocalError(errno);
  if (S_ISDIR(st.st_mode)) {
    // Without wiping, an empty folder goes in this one call. Systems report a folder with content
    // as ENOTEMPTY or as EEXIST, and only those two lead on to emptying it. With wiping the
    // attempt is skipped and the content is walked at once.
    if (!wipe && unlinkat(dirfd.get(), name.c_str(), AT_REMOVEDIR) == 0) return ERROR_SUCCESS;
    if (!wipe && errno != ENOTEMPTY && errno != EEXIST) return LocalError(errno);
    Descriptor folder(openat(dirfd.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (folder.get() < 0) return LocalError(errno);
    if (const uint32_t r = EmptyFolder(folder.get(), wipe); r != ERROR_SUCCESS) return r;
    return unlinkat(dirfd.get(), name.c_str(), AT_REMOVEDIR) == 0 ? ERROR_SUCCESS : LocalError(errno);
  }
  if (wipe && S_ISREG(st.st_mode)) {
    const int fd = OpenForWipe(dirfd.get(), name.c_str());
    if (fd == -1) return LocalError(errno);
    if (fd >= 0) {
      const uint32_t r = OverwriteFile(fd);
      close(fd);
      if (r != ERROR_SUCCESS) return r;
    }
  }
  return unlinkat(dirfd.get(), name.c_str(), 0) == 0 ? ERROR_SUCCESS : LocalError(errno);
}

// Copies a regular file to a new target (for a move across file systems).
uint32_t CopyLocalFile(const std::string& source, const std::string& target) {
  Descriptor in(open(source.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (in.get() < 0) return LocalError(errno);
  struct stat st {};
  if (fstat(in.get(), &st) != 0) return LocalError(errno);
  // The open works for folders too, so they are turned away here: a move across file systems is
  // offered for regular files only.
  if (!S_ISREG(st.st_mode)) return ERROR_NOT_SAME_DEVICE;
  // O_EXCL refuses an existing target. The unlink calls on the failure paths below rely on that,
  // as they can then only remove a file that this call created. The process's umask still applies
  // to the mode.
  Descriptor out(open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, st.st_mode & 07777));
  if (out.get() < 0) return errno == EEXIST ? ERROR_ALREADY_EXISTS : LocalError(errno);
  std::array<uint8_t, 65536> buffer{};
  for (;;) {
    const ssize_t n = read(in.get(), buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const uint32_t r = LocalError(errno);
      unlink(target.c_str());
      return r;
    }
    if (n == 0) break;
    // A write may take only part of the buffer; the rest is offered again from where it stopped.
    for (ssize_t done = 0; done < n;) {
      const ssize_t w = write(out.get(), buffer.data() + done, static_cast<size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) {
        const uint32_t r = LocalError(w < 0 ? errno : EIO);
        unlink(target.c_str());
        return r;
      }
      done += w;
    }
  }
  // The times are set after the last write, which would otherwise move the modification time to
  // now. A failure here does not spoil the copy and is ignored.
  const struct timespec times[2] = {st.st_atim, st.st_mtim};
  (void)futimens(out.get(), times);
  // Move deletes the source once this function succeeds, so the copy has to be on the disk first.
  if (fsync(out.get()) != 0) {
    const uint32_t r = LocalError(errno);
    unlink(target.c_str());
    return r;
  }
  return ERROR_SUCCESS;
}

}  // namespace

// A path that parses as a vault URL is opened by the server; anything else is a local path and
// yields a plain descriptor as the handle. The handle is 0 after every failure.
uint32_t NrvFileSystem::Open(int32_t& handle, std::string_view path, int32_t flags, int32_t access, int32_t deny) {
  handle = 0;
  if (const VaultUrl url = ParseVaultUrl(path); url.type != VAULT_URL_NONE) {
    int32_t h = 0;
    const uint32_t r = OnVault(url, [&] { return OpenVaultFile(h, url.path, flags, access, deny); });
    // A number below the vault range would later be taken for a local descriptor by Read, Write
    // and Close, so it is not handed out.
    if (r == ERROR_SUCCESS && !IsVaultHandle(h)) return ERROR_GEN_FAILURE;
    handle = h;
    return r;
  }
  // Folders open only without access or deny bits.
  if ((flags & kOpenFolder) != 0 && (access != 0 || deny != 0)) return ERROR_SHARING_VIOLATION;
  const std::string p(path);
  // open cannot create folders, so mkdir does it first. A folder that already exists is accepted
  // unless kOpenExclusive is set. The creation flags are then dropped, which leaves a plain folder
  // open and keeps the create retry further down from applying.
  if ((flags & kOpenFolder) != 0 && (flags & kOpenCreate) != 0) {
    if (mkdir(p.c_str(), 0777) != 0) {
      if (errno != EEXIST) return LocalError(errno);
      if ((flags & kOpenExclusive) != 0) return ERROR_ALREADY_EXISTS;
    }
    flags &= ~(kOpenCreate | kOpenTruncate | kOpenExclusive);
  }
  // O_NONBLOCK keeps the open from hanging on a pipe or device before its type can be checked; it
  // is taken off again once the type is accepted.
  int oflags = O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
  const bool wantsWrite = (access & kVaultAccessWrite) != 0;
  const bool wantsRead = (access & kVaultAccessRead) != 0;
  if ((flags & kOpenFolder) != 0) {
    oflags |= O_RDONLY | O_DIRECTORY;
  } else if (wantsWrite) {
    oflags |= O_RDWR;  // readable too, so that the share lock can be taken
  } else if (wantsRead || (flags & (kOpenCreate | kOpenTruncate | kOpenExclusive)) != 0) {
    oflags |= O_RDONLY;  // an open that may create or truncate needs more than a path
  } else {
    // With neither access nor creation asked for, the handle only refers to the file. That needs
    // no read permission on it, and the type check and share lock below are passed over.
    oflags |= O_PATH;
    oflags &= ~O_NONBLOCK;
  }
  // The first match wins: exclusive together with truncate gives O_CREAT and O_EXCL without
  // O_TRUNC, as a file that is new has nothing to cut.
  if ((flags & kOpenExclusive) != 0) oflags |= O_CREAT | O_EXCL;
  else if ((flags & kOpenCreate) != 0 && (flags & kOpenTruncate) != 0) oflags |= O_CREAT | O_TRUNC;
  else if ((flags & kOpenTruncate) != 0) oflags |= O_TRUNC;
  else if ((flags & kOpenCreate) != 0) oflags |= O_CREAT;

  int fd = open(p.c_str(), oflags, 0666);
  // A file that may be written but not read refuses O_RDWR. When the caller asked for writing
  // only, a write-only open is tried, and such a handle gets no share lock.
  if (fd < 0 && errno == EACCES && wantsWrite && !wantsRead && (oflags & O_RDWR) != 0) {
    fd = open(p.c_str(), (oflags & ~O_RDWR) | O_WRONLY, 0666);
  }
  if (fd < 0) {
    const int e = errno;
    if (e == EEXIST) return ERROR_ALREADY_EXISTS;
    if (e == ENOENT) {
      // A folder on the way that is missing is a path not found.
      struct stat st {};
      if (stat(SplitLocal(p).first.c_str(), &st) != 0) return ERROR_PATH_NOT_FOUND;
    }
    if (e == EACCES && (flags & kOpenCreate) != 0) {
      // A read-only file asked for with create: writable again, then once more.
      struct stat st {};
      // The retry calls Open itself and cannot repeat endlessly: it requires a file without any
      // write bit, and the chmod has just set the owner's.
      if (stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & kWriteBits) == 0 &&
          chmod(p.c_str(), (st.st_mode & 07777) | S_IWUSR) == 0)
        return Open(handle, path, flags, access, deny);
    }
    return LocalError(e);
  }
  // From here on each early return closes the descriptor, until release hands it to the handle.
  Descriptor owned(fd);
  if ((oflags & O_PATH) == 0) {
    struct stat st {};
    if (fstat(fd, &st) != 0) return LocalError(errno);
    if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) return ERROR_UNSUPPORTED_TYPE;
    (void)fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    // Deny bits are turned round into what others may still do. Denying only writes leaves delete
    // and read shared; deleting is shared in every case.
    uint32_t share = kShareDelete;
    if ((deny & kVaultDenyRead) == 0) share |= kShareRead;
    if ((deny & kVaultDenyWrite) == 0) share |= kShareWrite;
    // The mode is read back from the descriptor because the write-only retry may have changed it
    // from what oflags says.
    const int mode = fcntl(fd, F_GETFL) & O_ACCMODE;
    if (mode != O_WRONLY) {
      const FileAccess lockAccess = mode == O_RDWR ? FileAccess::ReadWrite : FileAccess::Read;
      if (const uint32_t r = TakeShareLock(fd, lockAccess, share); r != ERROR_SUCCESS) return r;
    }
  }
  int result = owned.release();
  if (result == 0) {
    // 0 means no handle: the same open file under another number (its
    // share lock goes with it).
    const int moved = fcntl(result, F_DUPFD_CLOEXEC, 1);
    close(result);
    if (moved < 0) return LocalError(errno);
    result = moved;
  }
  // A descriptor numbered inside the vault range would be sent to the vault by every later call,
  // so the open fails instead.
  if (IsVaultHandle(result)) {
    close(result);
    return ERROR_GEN_FAILURE;
  }
  handle = result;
  return ERROR_SUCCESS;
}

// A vault handle stays set when closing fails, so the caller still has it. A local handle is
// cleared in every case, because Linux frees the descriptor even when close reports an error, and
// the number may soon belong to another file.
uint32_t NrvFileSystem::Close(int32_t& handle) {
  if (handle == 0) return ERROR_INVALID_HANDLE;
  if (IsVaultHandle(handle)) {
    BusyLockGuard hold(*sessionLock);
    const uint32_t r = CloseVaultFile(handle, false);
    if (r == ERROR_SUCCESS) handle = 0;
    return r;
  }
  uint32_t r = ERROR_SUCCESS;
  // EINVAL comes from objects that cannot be flushed, and EBADF from handles opened with O_PATH;
  // neither is a failure to close. A number that is truly not open is reported by close below. A
  // flush error takes precedence over one from close.
  if (fsync(handle) != 0 && errno != EINVAL && errno != EBADF) r = LocalError(errno);
  if (close(handle) != 0 && r == ERROR_SUCCESS) r = errno == EBADF ? ERROR_INVALID_HANDLE : LocalError(errno);
  handle = 0;
  return r;
}

// Fills the buffer as far as the file reaches. After a local failure *read stays 0 even if earlier
// rounds brought bytes, whereas the vault branch reports its count in either case.
uint32_t NrvFileSystem::Read(int32_t handle, void* buffer, uint32_t count, uint64_t offset, uint32_t* read) {
  if (read != nullptr) *read = 0;
  if (handle == 0) return ERROR_INVALID_HANDLE;
  if (IsVaultHandle(handle)) {
    TransferEndpoint endpoint;
    endpoint.bufferOrContext = buffer;
    uint64_t done = 0;
    const uint32_t r = ReadVaultFile(handle, endpoint, count, offset, &done);
    if (read != nullptr) *read = static_cast<uint32_t>(done);
    return r;
  }
  auto* p = static_cast<uint8_t*>(buffer);
  uint32_t done = 0;
  while (done < count) {
    const ssize_t n = pread(handle, p + done, count - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno == EBADF ? ERROR_INVALID_HANDLE : LocalError(errno);
    // The end of the file is a success with a short count: 64 bytes asked for at offset 80 of a
    // 100-byte file give 20.
    if (n == 0) break;
    done += static_cast<uint32_t>(n);
  }
  if (read != nullptr) *read = done;
  return ERROR_SUCCESS;
}

uint32_t NrvFileSystem::Write(int32_t handle, const void* buffer, uint32_t count, uint64_t offset,
                              uint32_t* written) {
  if (written != nullptr) *written = 0;
  if (handle == 0) return ERROR_INVALID_HANDLE;
  if (IsVaultHandle(handle)) {
    TransferEndpoint endpoint;
    // The endpoint has one pointer for both directions, so const has to be cast away for a write.
    endpoint.bufferOrContext = const_cast<void*>(buffer);
    uint64_t done = 0;
    const uint32_t r = WriteVaultFile(handle, endpoint, count, offset, &done);
    if (written != nullptr) *written = static_cast<uint32_t>(done);
    return r;
  }
  const auto* p = static_cast<const uint8_t*>(buffer);
  uint32_t done = 0;
  while (done < count) {
    const ssize_t n = pwrite(handle, p + done, count - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // Unlike a local Read, a failed write reports how many bytes were taken before it, since
      // those are already in the file.
      if (written != nullptr) *written = done;
      return n < 0 && errno == EBADF ? ERROR_INVALID_HANDLE : LocalError(n < 0 ? errno : EIO);
    }
    done += static_cast<uint32_t>(n);
  }
  if (written != nullptr) *written = done;
  return ERROR_SUCCESS;
}

uint32_t NrvFileSystem::UpdateVaultFile(int32_t handle, uint64_t size, uint32_t attributes, int64_t modified,
                                        int32_t flags) {
  // Held from the handle check until the change is sent, so both run under one hold of the session
  // lock.
  BusyLockGuard hold(*sessionLock);
  std::string wirePath;
  // Only a change of size needs a handle opened for writing; attributes and time ask for no access
  // bit.
  const uint8_t required = (flags & kSetSize) != 0 ? kVaultAccessWrite : 0;
  if (const uint32_t r = ValidateVaultHandle(handle, required, &wirePath, false); r != ERROR_SUCCESS) return r;
  // A value whose flag is not set is passed on as absent, so that an unrequested field is not
  // mistaken for a change to 0.
  const std::optional<uint64_t> newSize =
      (flags & kSetSize) != 0 ? std::optional<uint64_t>(size) : std::nullopt;
  const std::optional<uint32_t> newAttributes =
      (flags & kSetAttributes) != 0 ? std::optional<uint32_t>(attributes) : std::nullopt;
  const std::optional<uint64_t> newTime =
      (flags & kSetModified) != 0 ? std::optional<uint64_t>(static_cast<uint64_t>(modified)) : std::nullopt;
  // SetFileInfo sends the time on its own over TLS.
  return SetFileInfo(wirePath, std::nullopt, std::nullopt, newSize, newTime, newAttributes, nullptr);
}

uint32_t NrvFileSystem::SetInfo(int32_t handle, uint64_t size, uint32_t attributes, int64_t modified,
                                int32_t flags) {
  if (handle == 0) return ERROR_INVALID_HANDLE;
  if (IsVaultHandle(handle)) return UpdateVaultFile(handle, size, attributes, modified, flags);
  auto failed = [] { return errno == EBADF ? ERROR_INVALID_HANDLE : LocalError(errno); };
  // The order matters: cutting or extending the file updates its modification time, so the
  // requested time is set last. The first failure ends the call, and steps already done stay done.
  if ((flags & kSetSize) != 0 && ftruncate(handle, static_cast<off_t>(size)) != 0) return failed();
  if ((flags & kSetAttributes) != 0) {
    struct stat st {};
    if (fstat(handle, &st) != 0) return failed();
    // Setting read-only turns 0664 into 0444, and clearing it gives 0644: the group's write bit
    // does not come back.
    mode_t mode = st.st_mode & 07777;
    // Read-only is the absence of write bits; clearing it gives the owner
    // write back. The other bits have no local form.
    mode = (attributes & FILE_ATTRIBUTE_READONLY) != 0 ? (mode & ~kWriteBits) : (mode | S_IWUSR);
    // An unchanged mode is not written, so a request that changes nothing also succeeds on a file
    // whose mode the caller may not alter.
    if (mode != (st.st_mode & 07777) && fchmod(handle, mode) != 0) return failed();
  }
  if ((flags & kSetModified) != 0) {
    // The access time is left as it is, and the modification time is set in whole seconds.
    const struct timespec times[2] = {{0, UTIME_OMIT}, {static_cast<time_t>(modified), 0}};
    if (futimens(handle, times) != 0) return failed();
  }
  return ERROR_SUCCESS;
}

// Local links are followed, so the answer describes the target. info may be null when only
// existence matters, as PlanMove uses it.
uint32_t NrvFileSystem::Stat(std::string_view path, VaultFileInfo* info) {
  if (const VaultUrl url = ParseVaultUrl(path); url.type != VAULT_URL_NONE)
    return OnVault(url, [&] { return StatVaultFile(url.path, info); });
  const std::string p(path);
  struct stat st {};
  if (stat(p.c_str(), &st) != 0) return LocalError(errno);
  // The name is taken from the path as given, not from the folder on the disk.
  if (info != nullptr) FillInfo(st, PathLeafName(path), *info);
  return ERROR_SUCCESS;
}

uint32_t NrvFileSystem::ListDirectory(std::string_view path, std::vector<VaultFileInfo>& out, bool recursive) {
  if (const VaultUrl url = ParseVaultUrl(path); url.type != VAULT_URL_NONE) {
    // A recursive listing is added behind what out already holds, while a plain one replaces it.
    // The size is noted before the call so that a repeated run can drop the partial results of the
    // first and keep the caller's entries.
    const size_t kept = recursive ? out.size() : 0;
    return OnVault(url, [&] {
      out.resize(kept);  // a second run starts afresh
      return ListVaultFolder(url.path, out, recursive);
    });
  }
  const std::string p(path);
  // One folder's entries, following links as a listing does.
  auto listOne = [&](const std::string& folder, std::vector<VaultFileInfo>& entries) -> uint32_t {
    entries.clear();
    Descriptor fd(open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd.get() < 0) {
      const int e = errno;
      // Stat separates the two cases: a missing path gives its error, while a path that names a
      // file gives success with no entries.
      if (e == ENOENT || e == ENOTDIR) return Stat(folder, nullptr);
      return LocalError(e);
    }
    // From here the directory stream owns the descriptor, and closedir closes it.
    DIR* dir = fdopendir(fd.release());
    if (dir == nullptr) return LocalError(errno);
    while (const dirent* e = readdir(dir)) {
      if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
      struct stat st {};
      // The first call describes a link's target; for a dangling link the second describes the
      // link itself. An entry that fails both, such as one deleted meanwhile, is left out.
      if (fstatat(dirfd(dir), e->d_name, &st, 0) != 0 && fstatat(dirfd(dir), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0)
        continue;
      entries.emplace_back();
      FillInfo(st, e->d_name, entries.back());
    }
    closedir(dir);
    return ERROR_SUCCESS;
  };
  if (!recursive) {
    out.clear();
    return listOne(p, out);
  }
  // A recursive listing starts with the path itself, and for a file that is the whole result.
  VaultFileInfo top;
  if (const uint32_t r = Stat(p, &top); r != ERROR_SUCCESS) return r;
  out.push_back(top);
  if (top.isFolder == 0) return ERROR_SUCCESS;
  // Depth first, pre-order; a folder already being walked (a link loop)
  // is listed but not entered again.
  std::set<std::pair<dev_t, ino_t>> inside;
  // folder is the real path with '/', prefix the reported one with '\'. Listing "/data/a" that
  // holds b/c.txt gives the names "a", "a\b" and "a\b\c.txt".
  std::function<uint32_t(const std::string&, const std::string&)> walk = [&](const std::string& folder,
                                                                                const std::string& prefix) {
    struct stat st {};
    if (stat(folder.c_str(), &st) != 0) return LocalError(errno);
    if (!inside.insert({st.st_dev, st.st_ino}).second) return ERROR_SUCCESS;
    std::vector<VaultFileInfo> entries;
    uint32_t r = listOne(folder, entries);
    for (size_t i = 0; r == ERROR_SUCCESS && i < entries.size(); ++i) {
      // The bare name is kept because the entry's own name is about to get the prefix, and the
      // path to descend into must not have it.
      const std::string plain = entries[i].name;
      entries[i].name = prefix + plain;
      out.push_back(entries[i]);
      if (entries[i].isFolder != 0) r = walk(folder + "/" + plain, prefix + plain + "\\");
    }
    // Only the folders on the current path stay in the set. A folder reached through two separate
    // links is therefore listed in full both times, and only a way back into an ancestor is cut.
    inside.erase({st.st_dev, st.st_ino});
    return r;
  };
  return walk(p, top.name + "\\");
}

uint32_t NrvFileSystem::Delete(std::string_view path, bool wipe) {
  // Wiping has no meaning on the server.
  if (const VaultUrl url = ParseVaultUrl(path); url.type != VAULT_URL_NONE)
    return OnVault(url, [&] { return DeleteVaultFile(url.path); });
  // An empty path would split into "." and an empty name, so it is answered before any folder is
  // opened.
  if (path.empty()) return ERROR_PATH_NOT_FOUND;
  return DeleteLocal(path, wipe);
}

// Carries out a move inside the vaults and otherwise says what is left to do. The answer is 0 when
// both paths are the same, 1 when the move is done, 2 when one side is local and the other in a
// vault, 3 when the server does not support the move between two vaults, and 4 when both are
// local. For 2, 3 and 4 nothing has been moved. The answer counts only when the result is success.
uint32_t NrvFileSystem::PlanMove(int32_t& answer, std::string_view source, std::string_view target, bool replace) {
  answer = 0;
  if (source == target) return ERROR_SUCCESS;
  VaultFileInfo sourceInfo;
  if (const uint32_t r = Stat(source, &sourceInfo); r != ERROR_SUCCESS) return r;
  const uint32_t t = Stat(target, nullptr);
  // A missing target is the normal case; any other error, such as a missing folder on the way,
  // ends the plan before anything changes.
  if (t != ERROR_SUCCESS && t != ERROR_FILE_NOT_FOUND) return t;
  if (t == ERROR_SUCCESS && !replace) return ERROR_ALREADY_EXISTS;
  const VaultUrl from = ParseVaultUrl(source);
  const VaultUrl to = ParseVaultUrl(target);
  if (from.type != VAULT_URL_NONE && from.type != VAULT_URL_PATH) return ERROR_FILE_NOT_FOUND;
  if (to.type != VAULT_URL_NONE && to.type != VAULT_URL_PATH) return ERROR_INVALID_PARAMETER;
  if (from.type != VAULT_URL_PATH || to.type != VAULT_URL_PATH) {
    answer = from.type == VAULT_URL_NONE && to.type == VAULT_URL_NONE ? 4 : 2;
    return ERROR_SUCCESS;
  }
  // Set only when the vaults differ. It also decides below whether a refusal means answer 3 or is
  // an error within one vault.
  const std::optional<uint64_t> targetVault =
      to.vault != from.vault ? std::optional<uint64_t>(ParseItemCode(to.vault)) : std::nullopt;
  answer = 1;
  TileImageMap tiles;
  if (sourceInfo.isFolder == 0) {
    // The pictures are loaded while the file is still under its old name, and a failure here stops
    // the move before it begins.
    if (const uint32_t r = LoadTileImages(ParentVaultUrl(source), tiles, nullptr); r != ERROR_SUCCESS) return r;
  }
  // The stat makes the source's vault the current one again.
  if (const uint32_t r = Stat(source, nullptr); r != ERROR_SUCCESS) return r;
  const uint32_t r = MoveVaultFile(from.path, to.path, replace, targetVault);
  if (r == ERROR_NOT_SUPPORTED && targetVault) {
    answer = 3;
    return ERROR_SUCCESS;
  }
  if (r != ERROR_SUCCESS) return r;
  // The picture follows the file.
  const auto tile = tiles.find(PathLeafName(source));
  VaultFileInfo moved;
  // The target is looked up again because the picture's record carries the size, time and name of
  // the file at its new place. A failure to store it is ignored, as the file itself has already
  // moved.
  if (tile != tiles.end() && !tile->second.jpeg.empty() && Stat(target, &moved) == ERROR_SUCCESS) {
    (void)AppendTileImage(ParentVaultUrl(target),
                          {static_cast<uint64_t>(moved.size), moved.modified, moved.name, tile->second.jpeg});
  }
  return ERROR_SUCCESS;
}

uint32_t NrvFileSystem::Move(std::string_view source, std::string_view target, bool replace) {
  int32_t answer = 0;
  if (const uint32_t r = PlanMove(answer, source, target, replace); r != ERROR_SUCCESS) return r;
  if (answer == 0 || answer == 1) return ERROR_SUCCESS;
  // What remains is a move between two local paths without replacing; the other cases are refused
  // with nothing changed.
  if (answer != 4 || replace) return ERROR_NOT_SUPPORTED;
  const std::string from(source), to(target);
  // PlanMove has seen no target, but one may have appeared since. The flag makes the kernel check
  // and rename in one step, so such a file is not overwritten.
  if (renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return ERROR_SUCCESS;
  if (errno == EEXIST) return ERROR_ALREADY_EXISTS;
  // Only a move to another file system goes on to copy and delete.
  if (errno != EXDEV) return LocalError(errno);
  if (const uint32_t r = CopyLocalFile(from, to); r != ERROR_SUCCESS) return r;
  // The source goes last. If deleting it fails, that error is returned and both files exist.
  return DeleteLocal(from, false);
}

}  // namespace Norvane
