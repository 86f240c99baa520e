#include "vault/open_files/vault_open_file.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "core/vault/vault_url.h"
#include "platform/win32_errors.h"
#include "vault/paths/shell_paths.h"
#include "vault/sessions/vault_sessions.h"
#include "vault/state/vault_module_state.h"
#include "vault/tiles/tile_generation.h"

namespace Norvane {
namespace {

constexpr uint8_t kWriteAccessBit = 2;
constexpr std::string_view kTileImagesName = ".VaultTileImages";

// A folder-key file: answered from the snapshot taken at open.
bool IsSnapshot(const VaultOpenFile& file) {
  return file.handle == 0 && file.isFolder == 0 && file.url.type == VAULT_URL_ROOT && !file.url.host.empty();
}

// What the listings show of a file after an acknowledged write: it
// reaches at least the end written.
void NoteWritten(VaultOpenFile& file, VaultSessionGuard& guard, int64_t end) {
  const int64_t now = VaultNow();
  PatchVaultEntry(guard.session, file.path, [&](VaultFileInfo& e) {
    e.size = std::max(e.size, end);
    e.modified = now;
  });
}

void EnsureBuffer(SecretBuffer& buffer) {
  if (buffer.size() < kVaultFileBufferSize) buffer = SecretBuffer(kVaultFileBufferSize);
}

void EmptyReadAhead(VaultOpenFile& file) {
  if (file.readAheadLength != 0) SecureWipe(file.readAhead.data(), file.readAheadLength);
  file.readAheadLength = 0;
}

// Empties the write buffer; the session stops counting the file as one
// holding unwritten data.
void EmptyWriteBuffer(VaultOpenFile& file, VaultSession* session) {
  if (file.writeLength == 0) return;
  SecureWipe(file.writeBuffer.data(), file.writeLength);
  file.writeLength = 0;
  if (session != nullptr && session->bufferedFiles.load() > 0) --session->bufferedFiles;
}

// Opens a record again whose handle a failure closed, from its kept link.
uint32_t ReopenWhenNeeded(VaultOpenFile& file) {
  if (file.handle != 0 || file.path.empty()) return ERROR_SUCCESS;
  const std::string url = file.path;
  // The file API refuses a folder open that asks for access.
  const int32_t access = file.isFolder != 0 ? 0 : 3;
  const uint32_t r = OpenVaultPath(file, url, file.isFolder != 0 ? kOpenFolder : 0, access, access);
  // An unreachable server is tried again at the next call.
  if (r != ERROR_SUCCESS && !IsConnectionFailure(r)) file.path.clear();
  return r;
}

// The record's session, held; 6 when the session it was opened on has been
// replaced since.
uint32_t SessionOf(VaultOpenFile& file, VaultSessionGuard& guard) {
  if (const uint32_t r = FindVaultSession(guard, file.url); r != ERROR_SUCCESS) return r;
  if (file.handle != 0 && (guard.session == nullptr || guard.session->sequence != file.sequence))
    return ERROR_INVALID_HANDLE;
  return ERROR_SUCCESS;
}

// A handle goes with the connection it was opened on: after the session
// connected again it is no longer in its table, and the record opens again
// on the new connection (keeping what it gathered). True then.
bool DropDeadHandle(VaultOpenFile& file, VaultSessionGuard& guard) {
  if (file.handle == 0 || guard.session == nullptr || file.path.empty()) return false;
  {
    BusyLockGuard hold(*guard.fs->sessionLock);
    if (guard.fs->ValidateVaultHandle(file.handle, 0, nullptr, true) != ERROR_INVALID_HANDLE) return false;
  }
  file.handle = 0;
  if (file.isFolder == 0 && guard.session->openFiles.load() > 0) --guard.session->openFiles;
  guard.Release();
  return true;
}

uint32_t Lookup(VaultOpenFile& file, VaultSessionGuard& guard) {
  if (const uint32_t r = ReopenWhenNeeded(file); r != ERROR_SUCCESS) return r;
  uint32_t r = SessionOf(file, guard);
  // A session that lost its connection is connected again quietly.
  if (r == ERROR_NOT_CONNECTED && !file.path.empty()) {
    if ((r = AcquireVaultSession(guard, file.url, 0)) != ERROR_SUCCESS) return r;
    guard.Release();
    r = SessionOf(file, guard);
  }
  if (r != ERROR_SUCCESS || !DropDeadHandle(file, guard)) return r;
  if (const uint32_t again = ReopenWhenNeeded(file); again != ERROR_SUCCESS) return again;
  return SessionOf(file, guard);
}

bool RangeFits(int64_t offset, uint32_t count) {
  return offset >= 0 && offset <= std::numeric_limits<int64_t>::max() - static_cast<int64_t>(count);
}

}  // namespace

VaultOpenFile::VaultOpenFile(const VaultOpenFile& other)
    : handle(other.handle),
      url(other.url),
      sequence(other.sequence),
      isFolder(other.isFolder),
      written(other.written),
      path(other.path),
      snapshot(other.snapshot) {}

VaultOpenFile& VaultOpenFile::operator=(const VaultOpenFile& other) {
  if (this == &other) return *this;
  handle = other.handle;
  url = other.url;
  sequence = other.sequence;
  isFolder = other.isFolder;
  written = other.written;
  path = other.path;
  snapshot = other.snapshot;
  bufferOffset = 0;
  sizeBound = 0;
  writeBuffer.Clear();
  writeLength = 0;
  readAhead.Clear();
  readAheadLength = 0;
  readEnd = 0;
  return *this;
}

uint32_t OpenVaultPath(VaultOpenFile& file, std::string_view url, int32_t flags, int32_t access, int32_t sharing) {
  VaultUrl parsed;
  std::string key;
  const int32_t kind = ClassifyVaultPath(url, parsed, key);
  const bool folder = (flags & kOpenFolder) != 0;
  file.isFolder = folder ? 1 : 0;
  switch (kind) {
    case VAULT_PATH_DRIVE_ROOT:
      file.url = parsed;
      return folder ? ERROR_SUCCESS : ERROR_ACCESS_DENIED;
    case VAULT_PATH_FOLDER_KEY: {
      file.url = parsed;
      {
        FolderCache& cache = *VaultState().folders;
        BusyLockGuard hold(cache.lock);
        const auto it = cache.entries.find(key);
        if (it == cache.entries.end()) return ERROR_FILE_NOT_FOUND;
        file.snapshot = it->second.content;
      }
      RefreshFolderThread(std::string(url));
      return ERROR_SUCCESS;
    }
    case VAULT_PATH_IN_VAULT:
      break;
    default:
      file.url = parsed;
      return folder ? ERROR_SUCCESS : ERROR_FILE_NOT_FOUND;
  }

  VaultSessionGuard guard;
  if (const uint32_t r = AcquireVaultSession(guard, parsed, 0); r != ERROR_SUCCESS) return r;
  file.url = parsed;
  if (folder && (flags & kOpenExisting) != 0) {
    // The stat takes the pool's lock: never while a slot's is held.
    guard.Release();
    VaultFileInfo info;
    if (const uint32_t r = StatVaultPath(url, &info, nullptr); r != ERROR_SUCCESS) return r;
    if (info.isFolder == 0) return ERROR_ACCESS_DENIED;
    file.path = std::string(url);
    return ERROR_SUCCESS;
  }
  if ((guard.fs->session->login.vaultFlag & kWriteAccessBit) == 0) {
    access &= ~static_cast<int32_t>(kVaultAccessWrite);
    sharing &= ~static_cast<int32_t>(kVaultAccessWrite);
  }
  int32_t handle = 0;
  if (const uint32_t r = guard.fs->Open(handle, url, flags, access, sharing); r != ERROR_SUCCESS) return r;
  file.handle = handle;
  if (!folder && guard.session != nullptr) ++guard.session->openFiles;
  // Kept for files: opened again after a reconnection or a move.
  if (!folder) file.path = std::string(url);
  if (guard.session != nullptr) file.sequence = guard.session->sequence;
  if ((flags & kOpenCreate) != 0) {
    VaultFileInfo made;
    made.isFolder = folder ? 1 : 0;
    made.modified = VaultNow();
    made.fromVault = 1;
    NoteVaultEntry(guard.session, url, made, false);
    PostShellChange(folder ? kShellEventMakeDirectory : kShellEventCreateItem, url);
  }
  return ERROR_SUCCESS;
}

uint32_t CloseVaultOpenFile(VaultOpenFile& file) {
  if (file.handle == 0 || IsSnapshot(file)) return ERROR_SUCCESS;
  VaultSessionGuard guard;
  if (const uint32_t r = Lookup(file, guard); r != ERROR_SUCCESS) return r;
  // The caller lets the record go after the close: data that cannot be
  // written now are reported through the answer and then dropped, and the
  // handle and counts are given back all the same.
  const uint32_t flushed = FlushWriteBuffer(file, guard);
  EmptyWriteBuffer(file, guard.session);
  EmptyReadAhead(file);
  if (file.isFolder == 0 && guard.session != nullptr && guard.session->openFiles.load() > 0) --guard.session->openFiles;
  if (file.written != 0) {
    ForgetTileImages();
    if (!file.path.empty()) PostShellChange(kShellEventUpdateItem, file.path);
  }
  const uint32_t closed = guard.fs->Close(file.handle);
  return flushed != ERROR_SUCCESS ? flushed : closed;
}

uint32_t ReadVaultOpenFile(VaultOpenFile& file, void* buffer, uint32_t count, int64_t offset, uint32_t* done) {
  if (done != nullptr) *done = 0;
  if (count != 0 && buffer == nullptr) return ERROR_INVALID_PARAMETER;
  auto* out = static_cast<uint8_t*>(buffer);
  if (IsSnapshot(file)) {
    // A read that starts inside gets what is there, as at a file's end.
    const auto size = static_cast<int64_t>(file.snapshot.size());
    if (offset < 0 || offset > size || static_cast<uint64_t>(offset) + count > std::numeric_limits<uint32_t>::max())
      return ERROR_INVALID_PARAMETER;
    const auto n = static_cast<uint32_t>(std::min<int64_t>(count, size - offset));
    if (n != 0) std::memcpy(out, file.snapshot.data() + offset, n);
    if (done != nullptr) *done = n;
    return ERROR_SUCCESS;
  }
  if (!RangeFits(offset, count)) return ERROR_INVALID_PARAMETER;
  VaultSessionGuard guard;
  if (const uint32_t r = Lookup(file, guard); r != ERROR_SUCCESS) return r;

  auto fromReadAhead = [&](uint32_t n) {
    if (n != 0) std::memcpy(out, file.readAhead.data() + (offset - file.bufferOffset), n);
    if (done != nullptr) *done = n;
    return ERROR_SUCCESS;
  };
  // Reads that go on where the last one ended are read ahead; others get
  // what they ask for (random access would fetch 128 KiB for each).
  const bool sequential = offset == file.readEnd;
  file.readEnd = offset + count;
  if (file.readAheadLength != 0 && offset >= file.bufferOffset &&
      offset + count <= file.bufferOffset + file.readAheadLength)
    return fromReadAhead(count);

  // Gathered writes first: the server must hold them before it is read.
  if (const uint32_t r = FlushWriteBuffer(file, guard); r != ERROR_SUCCESS) return r;

  if (sequential && count < kVaultFileBufferSize) {
    EnsureBuffer(file.readAhead);
    EmptyReadAhead(file);
    file.bufferOffset = offset;
    uint32_t got = 0;
    const uint32_t r =
        guard.fs->Read(file.handle, file.readAhead.data(), kVaultFileBufferSize, static_cast<uint64_t>(offset), &got);
    if (r == ERROR_SUCCESS) {
      file.readAheadLength = got;
      // A short read-ahead ends at the end of the file: the request gets
      // the bytes that exist.
      return fromReadAhead(std::min(count, got));
    }
    SecureWipe(file.readAhead.data(), kVaultFileBufferSize);
  }
  return guard.fs->Read(file.handle, out, count, static_cast<uint64_t>(offset), done);
}

uint32_t WriteVaultOpenFile(VaultOpenFile& file, const void* buffer, uint32_t count, int64_t offset,
                            uint32_t* done) {
  if (done != nullptr) *done = 0;
  if (count != 0 && buffer == nullptr) return ERROR_INVALID_PARAMETER;
  if (IsSnapshot(file)) return ERROR_ACCESS_DENIED;
  if (!RangeFits(offset, count)) return ERROR_INVALID_PARAMETER;
  VaultSessionGuard guard;
  if (const uint32_t r = Lookup(file, guard); r != ERROR_SUCCESS) return r;
  // Nothing is gathered that no handle could write.
  if (file.handle == 0) return ERROR_INVALID_HANDLE;
  file.written = 1;
  EmptyReadAhead(file);

  const int64_t end = offset + count;
  if (end > file.sizeBound || count >= kVaultFileBufferSize) {
    // Gathered data go first, so that they never land over newer ones.
    if (const uint32_t r = FlushWriteBuffer(file, guard); r != ERROR_SUCCESS) return r;
    uint32_t written = 0;
    const uint32_t r = guard.fs->Write(file.handle, buffer, count, static_cast<uint64_t>(offset), &written);
    if (written != 0) NoteWritten(file, guard, offset + written);
    if (done != nullptr) *done = written;
    return r;
  }
  if (file.writeLength == 0 || offset != file.bufferOffset + file.writeLength ||
      file.writeLength + count > kVaultFileBufferSize) {
    if (const uint32_t r = FlushWriteBuffer(file, guard); r != ERROR_SUCCESS) return r;
    EnsureBuffer(file.writeBuffer);
    file.bufferOffset = offset;
  }
  if (count != 0) {
    std::memcpy(file.writeBuffer.data() + file.writeLength, buffer, count);
    if (file.writeLength == 0 && guard.session != nullptr) ++guard.session->bufferedFiles;
    file.writeLength += count;
  }
  if (file.bufferOffset + file.writeLength >= file.sizeBound) {
    if (const uint32_t r = FlushWriteBuffer(file, guard); r != ERROR_SUCCESS) return r;
  }
  if (done != nullptr) *done = count;
  return ERROR_SUCCESS;
}

uint32_t SetVaultFileInfo(VaultOpenFile& file, int64_t size, uint32_t attributes, int64_t modified, int32_t flags) {
  if (IsSnapshot(file)) return ERROR_ACCESS_DENIED;
  if ((flags & kSetSize) != 0 && size < 0) return ERROR_INVALID_PARAMETER;
  VaultSessionGuard guard;
  if (const uint32_t r = Lookup(file, guard); r != ERROR_SUCCESS) return r;
  if (const uint32_t r = FlushWriteBuffer(file, guard); r != ERROR_SUCCESS) return r;
  // Bytes read ahead past a new end would outlive it.
  if ((flags & kSetSize) != 0) EmptyReadAhead(file);
  const uint32_t r = guard.fs->SetInfo(file.handle, static_cast<uint64_t>(size), attributes, modified, flags);
  if (r != ERROR_SUCCESS) {
    DropVaultListings(guard.session, file.path);  // the server answers what it holds
    return r;
  }
  const int64_t now = VaultNow();
  PatchVaultEntry(guard.session, file.path, [&](VaultFileInfo& e) {
    if ((flags & kSetSize) != 0) e.size = size;
    if ((flags & kSetAttributes) != 0) e.attributes = attributes;
    e.modified = (flags & kSetModified) != 0 ? modified : now;
  });
  return ERROR_SUCCESS;
}

uint32_t FlushWriteBuffer(VaultOpenFile& file, VaultSessionGuard& session) {
  if (file.writeLength == 0) return ERROR_SUCCESS;
  if (session.fs == nullptr) return ERROR_NOT_CONNECTED;
  if (session.session != nullptr && file.handle != 0 && session.session->sequence != file.sequence)
    return ERROR_INVALID_HANDLE;
  uint32_t written = 0;
  uint32_t r = session.fs->Write(file.handle, file.writeBuffer.data(), file.writeLength,
                                 static_cast<uint64_t>(file.bufferOffset), &written);
  if (r == ERROR_SUCCESS && written != file.writeLength) r = ERROR_GEN_FAILURE;
  // Kept on failure: a later flush tries again.
  if (r == ERROR_SUCCESS) {
    NoteWritten(file, session, file.bufferOffset + file.writeLength);
    EmptyWriteBuffer(file, session.session);
  }
  return r;
}

uint32_t FlushVaultOpenFile(VaultOpenFile& file) {
  if (file.writeLength == 0) return ERROR_SUCCESS;
  VaultSessionGuard guard;
  if (const uint32_t r = Lookup(file, guard); r != ERROR_SUCCESS) return r;
  return FlushWriteBuffer(file, guard);
}

uint32_t ReleaseVaultHandle(VaultOpenFile& file) {
  if (file.handle == 0 || IsSnapshot(file)) return ERROR_SUCCESS;
  VaultSessionGuard guard;
  if (const uint32_t r = SessionOf(file, guard); r != ERROR_SUCCESS) return r;
  if (const uint32_t r = FlushWriteBuffer(file, guard); r != ERROR_SUCCESS) return r;
  EmptyReadAhead(file);
  if (file.isFolder == 0 && guard.session != nullptr && guard.session->openFiles.load() > 0) --guard.session->openFiles;
  const uint32_t r = guard.fs->Close(file.handle);
  file.handle = 0;
  return r;
}

void RetargetVaultOpenFile(VaultOpenFile& file, std::string_view url) {
  file.path = std::string(url);
  VaultUrl parsed;
  std::string key;
  (void)ClassifyVaultPath(url, parsed, key);
  file.url = parsed;
}

uint32_t DeleteVaultPath(std::string_view url) {
  if (LastPathComponent(url) == kTileImagesName) ForgetTileImages();
  VaultUrl parsed;
  std::string key;
  if (ClassifyVaultPath(url, parsed, key) != VAULT_PATH_IN_VAULT) return ERROR_ACCESS_DENIED;
  VaultSessionGuard guard;
  if (const uint32_t r = FindVaultSession(guard, parsed); r != ERROR_SUCCESS) return r;
  if (const uint32_t r = guard.fs->Delete(url, false); r != ERROR_SUCCESS) return r;
  ForgetVaultEntry(guard.session, url);
  PostShellChange(kShellEventDeleteItem, url);
  return ERROR_SUCCESS;
}

uint32_t MoveVaultPath(std::string_view from, std::string_view to, int32_t flag) {
  VaultUrl source, target;
  std::string key;
  if (ClassifyVaultPath(from, source, key) != VAULT_PATH_IN_VAULT ||
      ClassifyVaultPath(to, target, key) != VAULT_PATH_IN_VAULT)
    return ERROR_ACCESS_DENIED;
  VaultSessionGuard guard;
  if (const uint32_t r = FindVaultSession(guard, source); r != ERROR_SUCCESS) return r;
  if (const uint32_t r = guard.fs->Move(from, to, flag != 0); r != ERROR_SUCCESS) {
    // A move that failed part way: the server answers what it holds.
    DropVaultListings(guard.session, from);
    DropVaultListings(guard.session, to);
    return r;
  }
  NoteVaultMove(guard.session, from, to);
  ForgetTileImages();
  PostShellChange(kShellEventRenameItem, from, to);
  return ERROR_SUCCESS;
}


}  // namespace Norvane
