// Buffered vault files: what the drive and the folder commands open, read,
// write, resize, delete and move. Each open file remembers the pooled
// session it was opened on and keeps a 128 KiB read-ahead buffer, filled
// for sequential reads only, and a 128 KiB write buffer (never both in
// use); the server-level folder keys'
// files are answered from a snapshot of the folder cache.
//
// Every call on a record runs under its session's slot lock, so the
// buffers need none of their own; one record is used by one thread at a
// time (the drive hands one file's events to one thread at a time).
#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/net/vault_state.h"
#include "platform/secret_buffer.h"

namespace Norvane {

class VaultSessionGuard;

// Open flags of OpenVaultPath beside the file API's create (1) and folder
// (4): set by the drive when it opens an existing item.
inline constexpr int32_t kOpenExisting = 0x80;
// Largest read-ahead and largest gathered write.
inline constexpr uint32_t kVaultFileBufferSize = 0x20000;

struct VaultOpenFile {
  VaultOpenFile() = default;
  // A copy takes what identifies the open file; its buffers start empty.
  VaultOpenFile(const VaultOpenFile& other);
  VaultOpenFile& operator=(const VaultOpenFile& other);

  int32_t handle = 0;  // 0: no server handle held
  VaultUrl url;
  int32_t sequence = 0;
  uint8_t isFolder = 0;
  uint8_t written = 0;
  std::string path;  // kept when the open may have to be repeated (files, checked folders)
  std::vector<uint8_t> snapshot;  // a folder-key file's cached content
  int64_t bufferOffset = 0;
  int64_t sizeBound = 0;
  // File contents, locked and wiped when they go: each buffer is
  // allocated at kVaultFileBufferSize on first use; the lengths say how
  // much of it holds data.
  SecretBuffer writeBuffer;
  uint32_t writeLength = 0;
  SecretBuffer readAhead;
  uint32_t readAheadLength = 0;
  // Where the last read ended: a read starting there is sequential.
  int64_t readEnd = 0;
};

[[nodiscard]] uint32_t OpenVaultPath(VaultOpenFile& file, std::string_view url, int32_t flags, int32_t access,
                                     int32_t sharing);
// Writes what is gathered and gives the handle back; when the write fails
// the failure is the answer, and the handle, the counts and the data go all
// the same (the caller lets the record go).
[[nodiscard]] uint32_t CloseVaultOpenFile(VaultOpenFile& file);
[[nodiscard]] uint32_t ReadVaultOpenFile(VaultOpenFile& file, void* buffer, uint32_t count, int64_t offset,
                                         uint32_t* done);
[[nodiscard]] uint32_t WriteVaultOpenFile(VaultOpenFile& file, const void* buffer, uint32_t count, int64_t offset,
                                          uint32_t* done);
// flags: 1 size, 2 attributes, 4 modification time.
[[nodiscard]] uint32_t SetVaultFileInfo(VaultOpenFile& file, int64_t size, uint32_t attributes, int64_t modified,
                                        int32_t flags);
// Writes the gathered data; the buffer is kept when the write fails, so a
// later flush can try again.
[[nodiscard]] uint32_t FlushWriteBuffer(VaultOpenFile& file, VaultSessionGuard& session);
// The same on the record's own session (connected again, and the file
// opened again on it, where needed).
[[nodiscard]] uint32_t FlushVaultOpenFile(VaultOpenFile& file);
// Writes what is gathered and gives the server handle back, keeping the
// record: its next operation opens it again from its path (after a move,
// the path given).
[[nodiscard]] uint32_t ReleaseVaultHandle(VaultOpenFile& file);
void RetargetVaultOpenFile(VaultOpenFile& file, std::string_view url);
[[nodiscard]] uint32_t DeleteVaultPath(std::string_view url);
// flag: 1 from the drive, 0 from a folder view's rename.
[[nodiscard]] uint32_t MoveVaultPath(std::string_view from, std::string_view to, int32_t flag);


}  // namespace Norvane
