#include "explorer/sync/update_file.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "core/net/server_messages.h"
#include "core/net/vault_fields.h"
#include "core/token/codec/tlv.h"
#include "core/vault/vault_url.h"
#include "explorer/sync/block_requests.h"
#include "platform/win32_errors.h"

namespace Norvane {
namespace {

constexpr uint64_t kLargeScan = 10485760;
constexpr uint64_t kCopyPiece = 65536;
constexpr uint64_t kRangeCopyChunk = 52428800;
constexpr uint32_t kFieldCopyFlag = 7;
constexpr uint32_t kFieldWorkingCopy = 8;
constexpr uint32_t kCopyTimeoutMs = 600000;

bool IsVault(const std::string& path) { return ParseVaultUrl(path).type != VAULT_URL_NONE; }

std::string Shortened(const std::string& path, size_t length) {
  const size_t slash = path.find_last_of("/\\");
  std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  if (name.size() > length) name = name.substr(0, length - 3) + "...";
  return name;
}

LocalReader ReaderOn(NrvFileSystem& fs, int32_t handle) {
  return {[&fs, handle](uint64_t offset, uint8_t* out, uint64_t length) -> uint32_t {
            for (uint64_t done = 0; done < length;) {
              uint32_t got = 0;
              const auto n = static_cast<uint32_t>(std::min<uint64_t>(length - done, kCopyPiece));
              if (uint32_t rc = fs.Read(handle, out + done, n, offset + done, &got); rc != 0) return rc;
              if (got == 0) return ERROR_HANDLE_EOF;
              done += got;
            }
            return 0;
          },
          nullptr, nullptr};
}

// Copies [from, from + length) of one handle to another at `to` by reads
// and writes.
uint32_t CopyBytes(NrvFileSystem& fs, int32_t source, uint64_t from, int32_t target, uint64_t to, uint64_t length,
                   const UpdateCallbacks& callbacks) {
  std::vector<uint8_t> piece(kCopyPiece);
  const LocalReader reader = ReaderOn(fs, source);
  for (uint64_t done = 0; done < length;) {
    if (callbacks.keepGoing && !callbacks.keepGoing()) return kCancelledReportNothing;
    const uint64_t n = std::min(kCopyPiece, length - done);
    if (uint32_t rc = reader.read(from + done, piece.data(), n); rc != 0) return rc;
    uint32_t written = 0;
    if (uint32_t rc = fs.Write(target, piece.data(), static_cast<uint32_t>(n), to + done, &written); rc != 0)
      return rc;
    if (written != n) return ERROR_GEN_FAILURE;
    done += n;
  }
  return 0;
}

// The server's copy of a vault file under another name, made as a working
// copy (it keeps the file's key, so ranges can be copied between them).
uint32_t CopyVaultFileAsWorkingCopy(NrvFileSystem& fs, const std::string& source, const std::string& target) {
  std::string sourceWire, targetWire;
  if (uint32_t rc = fs.EncryptVaultPath(sourceWire, ParseVaultUrl(source).path); rc != 0) return rc;
  if (uint32_t rc = fs.EncryptVaultPath(targetWire, ParseVaultUrl(target).path); rc != 0) return rc;
  TlvWriter writer;
  writer.AddUint(vault_fields::kFieldAccount, fs.session->vaultAccountId);
  writer.AddText(vault_fields::kFieldMoveTarget, targetWire);
  writer.AddText(vault_fields::kFieldMoveSource, sourceWire);
  writer.AddUint(vault_fields::kFieldMoveReplace, 1);
  writer.AddUint(kFieldCopyFlag, 1);
  writer.AddUint(kFieldWorkingCopy, 1);
  writer.Wrap(MSG_MOVE_FILE);
  return fs.SendRequest(writer, kCopyTimeoutMs);
}

// The rebuilt copy against the new version, block by block: the vault
// side's digests (made by the server) against the local side's bytes in
// vault form. 31 when they differ.
uint32_t VerifyRebuilt(NrvFileSystem& fs, int32_t vaultHandle, int32_t localHandle, uint64_t size) {
  std::string wire;
  if (uint32_t rc = fs.ValidateVaultHandle(vaultHandle, kVaultAccessRead, &wire, false); rc != 0) return rc;
  BlockDigests digests;
  if (uint32_t rc = RequestBlockDigests(fs, wire, digests); rc != 0) return rc;
  if (digests.fileSize != size) return ERROR_GEN_FAILURE;
  LocalReader reader = ReaderOn(fs, localHandle);
  reader.toVaultForm = [&fs, vaultHandle](const uint8_t* in, uint8_t* out, uint64_t length, uint64_t offset) {
    return fs.CryptVaultFileData(vaultHandle, in, out, static_cast<size_t>(length), offset);
  };
  const uint64_t s = size / kDigestBlocks;
  for (int k = 0; k < kDigestBlocks; ++k) {
    uint32_t weak = 0;
    uint8_t digest[16];
    if (uint32_t rc = HashLocalBlock(reader, k * s, s, size, &weak, digest); rc != 0) return rc;
    if (weak != digests.weak[k] || std::memcmp(digest, digests.strong[k].data(), 16) != 0) return ERROR_GEN_FAILURE;
  }
  const uint64_t tailLength = size - kDigestBlocks * s;
  if (digests.tail.size() != tailLength || MatchTail(reader, kDigestBlocks * s, digests.tail) != tailLength)
    return ERROR_GEN_FAILURE;
  return 0;
}

class Update {
 public:
  Update(NrvFileSystem& fs, const std::string& source, const std::string& target, const VaultFileInfo& entry,
         const UpdateCallbacks& callbacks)
      : fs_(fs), source_(source), target_(target), entry_(entry), callbacks_(callbacks) {}

  ~Update() {
    (void)fs_.Close(sourceHandle_);
    (void)fs_.Close(targetHandle_);
    (void)fs_.Close(workHandle_);
  }

  uint32_t Run() {
    const uint64_t size = static_cast<uint64_t>(entry_.size);
    Status(size > kLargeScan ? "Scanning '" + Shortened(source_, 22) + "'"
                             : "Syncing '" + Shortened(source_, 23) + "'");
    const bool upload = !IsVault(source_) && IsVault(target_);
    const bool download = IsVault(source_) && !IsVault(target_);
    if (!upload && !download) return ERROR_NOT_SUPPORTED;
    if (uint32_t rc = fs_.Open(sourceHandle_, source_, 0, kVaultAccessRead, kVaultDenyWrite); rc != 0) return rc;
    if (uint32_t rc = fs_.Open(targetHandle_, target_, 0, kVaultAccessRead, kVaultDenyWrite); rc != 0) return rc;

    std::vector<BlockMatch> matches;
    if (size >= kSmallestScannedFile) {
      LocalReader reader = ReaderOn(fs_, upload ? sourceHandle_ : targetHandle_);
      reader.keepGoing = callbacks_.keepGoing;
      uint64_t localSize = size;
      if (download) {
        VaultFileInfo info;
        if (uint32_t rc = fs_.Stat(target_, &info); rc != 0) return Fail(rc);
        localSize = static_cast<uint64_t>(info.size);
      }
      const uint32_t rc = FindMatchingBlocks(fs_, upload ? targetHandle_ : sourceHandle_, reader, localSize, matches);
      if (rc != 0) return Fail(rc);
    }
    if (matches.size() == 1 && matches[0].vaultOffset == 0 && matches[0].localOffset == 0 &&
        matches[0].length == size && entry_.fromVault) {
      Progress(100, 100);
      VaultFileInfo info;
      if (uint32_t rc = fs_.Stat(target_, &info); rc != 0) return Fail(rc);
      if (static_cast<uint64_t>(info.size) == size) {
        (void)fs_.Close(targetHandle_);
        if (uint32_t rc = fs_.Open(targetHandle_, target_, 0, kVaultAccessRead | kVaultAccessWrite, 0); rc != 0)
          return rc;
        return fs_.SetInfo(targetHandle_, 0, entry_.attributes, entry_.modified, kSetAttributes | kSetModified);
      }
    }

    work_ = target_ + kWorkingCopySuffix;
    if (upload) {
      if (uint32_t rc = CopyVaultFileAsWorkingCopy(fs_, target_, work_); rc != 0) {
        work_.clear();
        return rc;
      }
    }
    if (uint32_t rc = fs_.Open(workHandle_, work_, kOpenCreate | kOpenTruncate,
                               kVaultAccessRead | kVaultAccessWrite, kVaultDenyRead | kVaultDenyWrite);
        rc != 0)
      return Fail(rc);
    if (uint32_t rc = fs_.SetInfo(workHandle_, size, entry_.attributes, 0, kSetSize | kSetAttributes); rc != 0)
      return Fail(rc);
    Status("Syncing '" + Shortened(source_, 23) + "'");

    uint64_t p = 0;
    for (const BlockMatch& m : matches) {
      const uint64_t newOffset = upload ? m.localOffset : m.vaultOffset;
      const uint64_t oldOffset = upload ? m.vaultOffset : m.localOffset;
      if (newOffset > p) {
        if (uint32_t rc = CopyBytes(fs_, sourceHandle_, p, workHandle_, p, newOffset - p, callbacks_); rc != 0)
          return Fail(rc);
      }
      if (uint32_t rc = CopyOld(upload, oldOffset, newOffset, m.length); rc != 0) return Fail(rc);
      p = newOffset + m.length;
      Progress(p, size);
    }
    if (p < size) {
      if (uint32_t rc = CopyBytes(fs_, sourceHandle_, p, workHandle_, p, size - p, callbacks_); rc != 0)
        return Fail(rc);
    }
    Progress(size, size);
    if (uint32_t rc = fs_.SetInfo(workHandle_, 0, 0, entry_.modified, kSetModified); rc != 0) return Fail(rc);
    // The working copy must hold the source before it replaces the target.
    const uint32_t verified =
        upload ? VerifyRebuilt(fs_, workHandle_, sourceHandle_, size) : VerifyRebuilt(fs_, sourceHandle_, workHandle_, size);
    // A server without block information cannot describe the copy; the
    // file was then copied whole, with nothing taken from the old copy.
    if (verified != 0 && !(verified == ERROR_NOT_SUPPORTED && matches.empty())) return Fail(verified, true);

    (void)fs_.Close(sourceHandle_);
    (void)fs_.Close(targetHandle_);
    (void)fs_.Close(workHandle_);
    // The vault server replaces the target in one step; on the disk a
    // rename does.
    if (upload) {
      if (uint32_t rc = fs_.Move(work_, target_, true); rc != 0) return Fail(rc, true);
    } else if (std::rename(work_.c_str(), target_.c_str()) != 0) {
      return Fail(errno == EACCES || errno == EPERM ? ERROR_ACCESS_DENIED : ERROR_GEN_FAILURE, true);
    }
    return 0;
  }

 private:
  uint32_t CopyOld(bool upload, uint64_t oldOffset, uint64_t newOffset, uint64_t length) {
    if (!upload) return CopyBytes(fs_, targetHandle_, oldOffset, workHandle_, newOffset, length, callbacks_);
    for (uint64_t done = 0; done < length;) {
      const uint64_t n = std::min(kRangeCopyChunk, length - done);
      if (uint32_t rc = CopyVaultRange(fs_, targetHandle_, oldOffset + done, workHandle_, newOffset + done, n);
          rc != 0)
        return rc;
      done += n;
      if (callbacks_.keepGoing && !callbacks_.keepGoing()) return kCancelledReportNothing;
    }
    return 0;
  }

  // Closes everything and removes the working copy: the target stays.
  uint32_t Fail(uint32_t rc, bool alwaysRemove = false) {
    (void)fs_.Close(sourceHandle_);
    (void)fs_.Close(targetHandle_);
    (void)fs_.Close(workHandle_);
    if (!work_.empty() && (alwaysRemove || rc != ERROR_GEN_FAILURE)) (void)fs_.Delete(work_, false);
    return rc;
  }
  void Status(const std::string& text) {
    if (callbacks_.status) callbacks_.status(text);
  }
  void Progress(uint64_t done, uint64_t total) {
    if (callbacks_.progress) callbacks_.progress(done, total);
  }

  NrvFileSystem& fs_;
  const std::string& source_;
  const std::string& target_;
  const VaultFileInfo& entry_;
  const UpdateCallbacks& callbacks_;
  int32_t sourceHandle_ = 0;
  int32_t targetHandle_ = 0;
  int32_t workHandle_ = 0;
  std::string work_;
};

}  // namespace

uint32_t UpdateFile(NrvFileSystem& fs, const std::string& source, const std::string& target,
                    const VaultFileInfo& entry, const UpdateCallbacks& callbacks) {
  return Update(fs, source, target, entry, callbacks).Run();
}

}  // namespace Norvane
