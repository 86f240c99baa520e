// Opening a file with a Windows share mode. POSIX has none, so an open takes
// an open-file-description lock on the whole file, as the kernel-I/O layer
// does for the volume daemon (platform/kio/file_io.h): a read-write open
// that refuses to share reads or writes takes a write lock, any other open a
// read lock (so a read open cannot keep other readers out). Opens that
// conflict, in this process or in any program of ours (the daemon's
// mounted containers among them), fail with ERROR_SHARING_VIOLATION.
#pragma once
#include <cstdint>
#include <string>

namespace Norvane {

inline constexpr uint32_t kShareRead = 0x1;
inline constexpr uint32_t kShareWrite = 0x2;
inline constexpr uint32_t kShareDelete = 0x4;

enum class FileAccess {
  None,       // existence only: no lock is taken, nothing conflicts
  Read,
  ReadWrite,
};

// An open file with its share lock; both end when it is destroyed.
class SharedFile {
 public:
  SharedFile() = default;
  ~SharedFile() { Close(); }
  SharedFile(SharedFile&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  SharedFile& operator=(SharedFile&& other) noexcept;
  SharedFile(const SharedFile&) = delete;
  SharedFile& operator=(const SharedFile&) = delete;

  // Opens an existing file (a folder too, for read or no access). Answers
  // ERROR_SUCCESS or the Win32 error: 2 file not found, 3 path not found,
  // 5 access denied, 21 device not ready, 32 sharing violation, 1630 for
  // anything but a file or folder (a FIFO, a device), refused without
  // blocking.
  [[nodiscard]] static uint32_t Open(const std::string& path, FileAccess access, uint32_t share,
                                     SharedFile& out);

  bool IsOpen() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  void Close();

  // Whole reads and writes at an offset; a read past the end leaves the
  // rest of the buffer as it was and answers the bytes read.
  [[nodiscard]] size_t ReadAt(uint64_t offset, void* data, size_t size) const;
  [[nodiscard]] bool WriteAt(uint64_t offset, const void* data, size_t size) const;

 private:
  int fd_ = -1;
};

// The share lock of SharedFile::Open on a descriptor already open with that
// access (Read or ReadWrite). 0, 32 on a conflict, or the error.
[[nodiscard]] uint32_t TakeShareLock(int fd, FileAccess access, uint32_t share);

// Whether an open of `path` with this access and share would meet another
// open's share lock, asked without taking one (F_OFD_GETLK on a read-only
// descriptor, so the probe can make no other open fail): ERROR_SUCCESS when
// it would not, 32 when it would, or the error of the probe's own open.
[[nodiscard]] uint32_t ProbeShareLock(const std::string& path, FileAccess access, uint32_t share);

// errno as the Win32 error a file open reports.
uint32_t Win32ErrorFromErrno(int error);

}  // namespace Norvane
