// File I/O as the requester (ZwCreateFile and its companions). A name is
// resolved through links; it then opens
//   - a host file: "\??\X:\..." and "\??\UNC\server\share\..." through the
//     path map (SetPathMap, or the map file of UsePathMapFile),
//   - a disk or partition: "\Device\HarddiskN\PartitionM" (disk.h),
//   - any other device of the name space; a name below a device (a file on
//     a mounted volume, "\??\E:\dir\file") is the file system's, and is
//     opened through the path map's folder of that drive,
// with the requester's rights (CurrentRequester, requester.h). A host path
// is opened without blocking and without following magic links
// (/proc/<pid>/fd/N), and only a regular file or block device is taken.
//
// Share modes: POSIX has none, so an open takes an open-file-description
// lock on the whole file: a shared open a read lock, an open without sharing
// a write lock. Opens that conflict fail with STATUS_SHARING_VIOLATION, in
// this process and in every program of ours.
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "platform/kio/io.h"
#include "platform/path_map.h"

namespace Norvane::kio {

void SetPathMap(PathMap map);
// The map file instead, read now (false, with the message, for a malformed
// file) and again whenever a name needs the map after the file changed; a
// malformed change keeps the map as it was.
[[nodiscard]] bool UsePathMapFile(const std::string& file, std::string* error = nullptr);
// A mounted volume's drive letter as a folder of the host, and its removal.
[[nodiscard]] bool MapDrive(char16_t letter, std::string folder);
void UnmapDrive(char16_t letter);
// The host path of a "\??\..." name; empty when the name is not one.
[[nodiscard]] NTSTATUS HostPathOf(std::u16string_view name, std::string& path);

struct FileBasicInformation {
  int64_t creationTime = 0;  // FILETIME units
  int64_t lastAccessTime = 0;
  int64_t lastWriteTime = 0;
  int64_t changeTime = 0;
  uint32_t fileAttributes = 0;
};
inline constexpr uint32_t FILE_ATTRIBUTE_READONLY = 0x01;
inline constexpr uint32_t FILE_ATTRIBUTE_DIRECTORY = 0x10;
inline constexpr uint32_t FILE_ATTRIBUTE_NORMAL = 0x80;
inline constexpr uint32_t FILE_ATTRIBUTE_COMPRESSED = 0x800;

struct FileStandardInformation {
  int64_t allocationSize = 0;
  int64_t endOfFile = 0;
  bool directory = false;
};

class KFile {
 public:
  KFile() = default;
  ~KFile() { Close(); }
  KFile(KFile&&) noexcept = default;
  KFile& operator=(KFile&& o) noexcept {
    if (this != &o) {
      Close();
      file_ = std::move(o.file_);
    }
    return *this;
  }

  // Opens an existing object (FILE_OPEN).
  [[nodiscard]] static NTSTATUS Open(std::u16string_view name, uint32_t access, uint32_t share,
                                     uint32_t options, KFile& out);
  void Close();
  bool IsOpen() const { return file_ != nullptr; }

  [[nodiscard]] NTSTATUS Read(uint64_t offset, uint8_t* data, uint32_t length, uint32_t* done);
  [[nodiscard]] NTSTATUS Write(uint64_t offset, const uint8_t* data, uint32_t length, uint32_t* done);
  // A write of several that make one whole (a request cut in pieces): on a
  // host file opened write-through it is on the host only after the next
  // Flush, so that the whole costs one durability point rather than one
  // per piece. Elsewhere the same as Write.
  [[nodiscard]] NTSTATUS WriteUnflushed(uint64_t offset, const uint8_t* data, uint32_t length, uint32_t* done);
  // Puts what was written before on the host.
  [[nodiscard]] NTSTATUS Flush();
  [[nodiscard]] NTSTATUS QueryBasic(FileBasicInformation& info);
  [[nodiscard]] NTSTATUS SetBasic(const FileBasicInformation& info);
  [[nodiscard]] NTSTATUS QueryStandard(FileStandardInformation& info);

  // A host file whose reads and writes wait only for the kernel: on no FUSE
  // file system and no loop device (either may need a thread of ours to
  // answer).
  bool TransfersNeedNoUserSpace() const;

  FileObject* Object() const { return file_.get(); }
  DeviceObject* Device() const { return file_ ? file_->deviceObject : nullptr; }

 private:
  NTSTATUS WriteHost(uint64_t offset, const uint8_t* data, uint32_t length, uint32_t* done, bool durable);

  std::unique_ptr<FileObject> file_;
};

// errno as the status the system gives for it.
NTSTATUS StatusFromErrno(int error);

}  // namespace Norvane::kio
