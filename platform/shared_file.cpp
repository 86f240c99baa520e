/*
 * Stands in for share modes with open-file-description locks. Open turns the access into open
 * flags, keeps only regular files and folders, and has TakeShareLock take the lock on the new
 * descriptor. ProbeShareLock builds the same lock through ShareLockType but only asks about it.
 * Failed system calls leave Open and the lock functions as Win32 codes, mostly through
 * Win32ErrorFromErrno.
 */
#include "platform/shared_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/win32_errors.h"

namespace Norvane {

SharedFile& SharedFile::operator=(SharedFile&& other) noexcept {
  if (this != &other) {
    // Ends this object's own lock before it takes the other's descriptor over.
    Close();
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

uint32_t Win32ErrorFromErrno(int error) {
  switch (error) {
    case 0: return ERROR_SUCCESS;
    case ENOENT: return ERROR_FILE_NOT_FOUND;
    case ENOTDIR:
    case ENAMETOOLONG:
    case ELOOP: return ERROR_PATH_NOT_FOUND;
    case EACCES:
    case EPERM:
    case EROFS:
    case EISDIR: return ERROR_ACCESS_DENIED;
    case ENXIO:
    case ENODEV:
    case ENOMEDIUM:
    case EIO: return ERROR_NOT_READY;
    case EBUSY:
    case ETXTBSY:
    case EAGAIN: return ERROR_SHARING_VIOLATION;
    case ENOMEM:
    case EMFILE:
    case ENFILE: return ERROR_NOT_ENOUGH_MEMORY;
    default: return ERROR_GEN_FAILURE;
  }
}

uint32_t SharedFile::Open(const std::string& path, FileAccess access, uint32_t share, SharedFile& out) {
  // Comes first, so a failed open leaves `out` closed, and reopening a file through the same
  // object cannot meet its own old lock.
  out.Close();
  if (path.empty()) return ERROR_PATH_NOT_FOUND;
  int flags = O_CLOEXEC | O_NOCTTY;
  switch (access) {
    case FileAccess::None: flags |= O_PATH; break;
    case FileAccess::Read: flags |= O_RDONLY; break;
    case FileAccess::ReadWrite: flags |= O_RDWR; break;
  }
  // Not blocking: a FIFO or a device named as a file would hold the open
  // (and the caller's thread) until a peer comes. Only files and folders
  // are taken.
  if (access != FileAccess::None) flags |= O_NONBLOCK;
  int fd = open(path.c_str(), flags);
  if (fd < 0) return Win32ErrorFromErrno(errno);
  if (access != FileAccess::None) {
    struct stat st {};
    if (fstat(fd, &st) != 0 || (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode))) {
      close(fd);
      return ERROR_UNSUPPORTED_TYPE;
    }
    (void)fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    // A conflict closes the new descriptor before `out` sees it.
    if (const uint32_t r = TakeShareLock(fd, access, share); r != ERROR_SUCCESS) {
      close(fd);
      return r;
    }
  }
  out.fd_ = fd;
  return ERROR_SUCCESS;
}

namespace {
// The lock an open takes. A write lock needs a descriptor open for writing,
// so a read open always shares with readers.
short ShareLockType(FileAccess access, uint32_t share) {
  // A ReadWrite open sharing only kShareRead gets F_WRLCK, one sharing 0x3 gets F_RDLCK.
  // kShareDelete is not looked at, so 0x7 acts like 0x3.
  const bool exclusive = access == FileAccess::ReadWrite && (!(share & kShareWrite) || !(share & kShareRead));
  return exclusive ? F_WRLCK : F_RDLCK;
}
}  // namespace

uint32_t TakeShareLock(int fd, FileAccess access, uint32_t share) {
  if (access == FileAccess::None) return ERROR_SUCCESS;
  struct flock lock {};
  lock.l_type = ShareLockType(access, share);
  // l_start and l_len stay zero, which covers the file to its end however far it grows.
  lock.l_whence = SEEK_SET;
  if (fcntl(fd, F_OFD_SETLK, &lock) == 0) return ERROR_SUCCESS;
  const int e = errno;
  // Either errno can mean a conflicting lock here, while Win32ErrorFromErrno would turn EACCES
  // into ERROR_ACCESS_DENIED.
  return e == EAGAIN || e == EACCES ? ERROR_SHARING_VIOLATION : Win32ErrorFromErrno(e);
}

uint32_t ProbeShareLock(const std::string& path, FileAccess access, uint32_t share) {
  if (path.empty()) return ERROR_PATH_NOT_FOUND;
  if (access == FileAccess::None) return ERROR_SUCCESS;
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return Win32ErrorFromErrno(errno);
  struct stat st {};
  uint32_t result = ERROR_SUCCESS;
  struct flock lock {};
  lock.l_type = ShareLockType(access, share);
  lock.l_whence = SEEK_SET;
  // F_OFD_GETLK writes F_UNLCK into `lock` when the lock could be placed, otherwise the lock in
  // its way.
  if (fstat(fd, &st) != 0 || (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)))
    result = ERROR_UNSUPPORTED_TYPE;
  else if (fcntl(fd, F_OFD_GETLK, &lock) != 0)
    result = Win32ErrorFromErrno(errno);
  else if (lock.l_type != F_UNLCK)
    result = ERROR_SHARING_VIOLATION;
  close(fd);
  return result;
}

void SharedFile::Close() {
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
}

size_t SharedFile::ReadAt(uint64_t offset, void* data, size_t size) const {
  auto* p = static_cast<uint8_t*>(data);
  size_t done = 0;
  while (done < size) {
    // pread may give less than asked, so the loop goes on until the buffer is full, the file ends
    // or a read fails.
    ssize_t n = pread(fd_, p + done, size - done, off_t(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += size_t(n);
  }
  return done;
}

bool SharedFile::WriteAt(uint64_t offset, const void* data, size_t size) const {
  auto* p = static_cast<const uint8_t*>(data);
  size_t done = 0;
  while (done < size) {
    ssize_t n = pwrite(fd_, p + done, size - done, off_t(offset + done));
    if (n < 0 && errno == EINTR) continue;
    // Part of the data may be in the file already when this answers false.
    if (n <= 0) return false;
    done += size_t(n);
  }
  return true;
}

}  // namespace Norvane
