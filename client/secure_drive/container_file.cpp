#include "client/secure_drive/container_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <limits>

#include "client/secure_drive/host_file_system.h"
#include "client/secure_drive/secure_drive_results.h"

namespace Norvane {

namespace detail {
int (*g_containerIoFaultHook)(ContainerIo) = nullptr;
}  // namespace detail

namespace {

using detail::ContainerIo;

// errno of an injected fault, 0 for none.
int Injected(ContainerIo call) {
  return detail::g_containerIoFaultHook != nullptr ? detail::g_containerIoFaultHook(call) : 0;
}

bool Seek(int fd, off_t offset) {
  if (int e = Injected(ContainerIo::Seek)) {
    errno = e;
    return false;
  }
  return lseek(fd, offset, SEEK_SET) == offset;
}

bool WriteAll(int fd, const uint8_t* data, size_t size) {
  while (size > 0) {
    if (int e = Injected(ContainerIo::Write)) {
      errno = e;
      return false;
    }
    const ssize_t n = write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

// 0 or the errno of the failure.
int SetLength(int fd, uint64_t size) {
  if (int e = Injected(ContainerIo::SetLength)) return e;
  if (size > static_cast<uint64_t>(std::numeric_limits<off_t>::max())) return EFBIG;
  while (ftruncate(fd, static_cast<off_t>(size)) != 0) {
    if (errno != EINTR) return errno;
  }
  return 0;
}

bool Flush(int fd) {
  if (int e = Injected(ContainerIo::Flush)) {
    errno = e;
    return false;
  }
  return fsync(fd) == 0;
}

bool Close(int fd) {
  const int e = Injected(ContainerIo::Close);
  // The descriptor is released whatever close answers.
  const bool closed = close(fd) == 0;
  return e == 0 && closed;
}

// Opens the name for writing without following a link at it: a new file
// exclusively, else the existing one when it is a plain file of ours (an
// empty container waiting for a drive). -1 for anything else.
int OpenOwnFile(const std::string& path) {
  constexpr int kFlags = O_WRONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW;
  for (;;) {
    int fd = open(path.c_str(), kFlags | O_CREAT | O_EXCL, 0666);
    if (fd >= 0 || errno != EEXIST) return fd;
    fd = open(path.c_str(), kFlags);
    if (fd >= 0) {
      struct stat st {};
      if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == geteuid()) return fd;
      close(fd);
      return -1;
    }
    // Removed between the two opens: try the exclusive create again.
    if (errno != ENOENT) return -1;
  }
}

// Opens the file without sharing, then empties it: -1, the file untouched,
// when another open holds it (a mounted container keeps the daemon's share
// lock) or it is no plain file (a FIFO would block the open until a reader
// came), or a link or someone else's file stands at the name.
int CreateUnshared(const std::string& path) {
  const int fd = OpenOwnFile(path);
  if (fd < 0) return -1;
  struct flock lock {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  if (fcntl(fd, F_OFD_SETLK, &lock) != 0 || fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK) != 0 ||
      ftruncate(fd, 0) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// After a failure: the file stays, empty; removed when it cannot be emptied,
// and only while the name still is that file.
void Discard(int fd, const std::string& path) {
  const bool emptied = Injected(ContainerIo::Discard) == 0 && ftruncate(fd, 0) == 0;
  if (emptied) {
    (void)fsync(fd);
  } else {
    struct stat opened {};
    struct stat named {};
    if (fstat(fd, &opened) == 0 && lstat(path.c_str(), &named) == 0 && opened.st_dev == named.st_dev &&
        opened.st_ino == named.st_ino)
      unlink(path.c_str());
  }
  close(fd);
}

}  // namespace

bool ContainerVolumeSink::Begin() {
  return keys_.context && Seek(fd_, static_cast<off_t>(kHeaderAreaSize));
}

bool ContainerVolumeSink::Write(uint64_t first, std::span<uint8_t> sectors) {
  EncryptSectors(sectors.data(), kVolumeFirstDataUnit + first, sectors.size() / kDataUnitSize,
                 *keys_.context);
  return WriteAll(fd_, sectors.data(), sectors.size());
}

int WriteContainerFile(const std::string& path, const ContainerPlan& plan,
                       std::span<const uint8_t, kHeaderAreaSize> headerArea,
                       const VolumeWriteKeys& keys, uint32_t volumeId, SizeWarning* warning) {
  if (warning != nullptr) *warning = SizeWarning::None;

  int fd = -1;
  if (int e = Injected(ContainerIo::Create)) {
    errno = e;
  } else {
    fd = CreateUnshared(path);
  }
  if (fd < 0) return kCreateDriveFileNotCreated;

  auto fail = [&](int code) {
    Discard(fd, path);
    return code;
  };

  // ftruncate leaves the file sparse: only what is written takes space.
  if (int e = SetLength(fd, plan.fileSize)) {
    if ((e == ENOSPC || e == EFBIG) && warning != nullptr)
      *warning = IsFatFileSystemType(HostFileSystemType(path)) ? SizeWarning::FatLimit
                                                               : SizeWarning::DoesNotFit;
    return fail(kCreateDriveFileNotSized);
  }

  if (!Seek(fd, 0) || !WriteAll(fd, headerArea.data(), headerArea.size()))
    return fail(kCreateDriveHeaderNotWritten);

  if (plan.sectorCount >= (uint64_t{1} << 32)) return fail(kCreateDriveTooManySectors);

  FatFormatParameters parameters;
  parameters.sectorCount = plan.sectorCount;
  parameters.volumeId = volumeId;
  if (!ComputeFatParameters(parameters)) return fail(kCreateDriveFormatFailed);
  ContainerVolumeSink sink(fd, keys);
  if (WriteFatStructures(parameters, sink) != kFatWritten || !Flush(fd))
    return fail(kCreateDriveFormatFailed);

  // A close that reports an error may have lost a write; a second
  // descriptor keeps the file in hand to empty it then.
  const int kept = fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (kept < 0) return fail(kCreateDriveFormatFailed);
  const int closing = fd;
  fd = kept;
  if (!Close(closing)) return fail(kCreateDriveFormatFailed);
  close(kept);
  return kCreateDriveOk;
}

}  // namespace Norvane
