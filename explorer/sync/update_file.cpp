/*
 * Brings an older copy of a file up to date between the local disk and a vault, reusing the ranges
 * the old copy already holds. Run opens both files, finds the matching blocks, assembles the new
 * content in a working file beside the target, checks it with VerifyRebuilt and then puts it in
 * the target's place. Until that last step the target's content is only read. When the content
 * already matches, just its attributes and time may be set and no working file is made.
 */
#include "explorer/sync/update_file.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "core/vault/vault_url.h"
#include "explorer/sync/block_requests.h"
#include "explorer/sync/transfer_engine.h"
#include "platform/win32_errors.h"

namespace Norvane {
namespace {

constexpr uint64_t kLargeScan = 10485760;
constexpr uint64_t kReadPiece = 65536;

bool IsVault(const std::string& path) { return ParseVaultUrl(path).type != VAULT_URL_NONE; }

// Reads exactly the length asked for, in pieces of at most 65536 bytes: 150000 bytes take 65536,
// 65536 and 18928. A short read continues from where it ended, and a read of nothing is an error,
// so the caller never hashes a partly filled buffer. The caller sets the other two callbacks if it
// needs them.
LocalReader ReaderOn(NrvFileSystem& fs, int32_t handle) {
  return {[&fs, handle](uint64_t offset, uint8_t* out, uint64_t length) -> uint32_t {
            for (uint64_t done = 0; done < length;) {
              uint32_t got = 0;
              const auto n = static_cast<uint32_t>(std::min<uint64_t>(length - done, kReadPiece));
              if (uint32_t rc = fs.Read(handle, out + done, n, offset + done, &got); rc != 0) return rc;
              if (got == 0) return ERROR_HANDLE_EOF;
              done += got;
            }
            return 0;
          },
          nullptr, nullptr};
}

// The rebuilt copy against the new version, block by block: the vault
// side's digests (made by the server) against the local side's bytes in
// vault form. 31 when they differ.
uint32_t VerifyRebuilt(NrvFileSystem& fs, int32_t vaultHandle, int32_t localHandle, uint64_t size) {
  std::string wire;
  if (uint32_t rc = fs.ValidateVaultHandle(vaultHandle, kVaultAccessRead, &wire, false); rc != 0) return rc;
  BlockDigests digests;
  if (uint32_t rc = RequestBlockDigests(fs, wire, digests); rc != 0) return rc;
  // The sizes must agree first, since the block length and the offsets below are derived from
  // size.
  if (digests.fileSize != size) return ERROR_GEN_FAILURE;
  LocalReader reader = ReaderOn(fs, localHandle);
  // The server hashes the bytes as the vault stores them, so the local bytes are put through the
  // vault handle's own transformation at the same offset before they are compared.
  reader.toVaultForm = [&fs, vaultHandle](const uint8_t* in, uint8_t* out, uint64_t length, uint64_t offset) {
    return fs.CryptVaultFileData(vaultHandle, in, out, static_cast<size_t>(length), offset);
  };
  // The division leaves fewer than kDigestBlocks bytes, which no block covers; they are compared
  // as the tail. A file smaller than kDigestBlocks has s = 0 and lies wholly in the tail.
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
         TransferProgress& progress)
      : fs_(fs), source_(source), target_(target), entry_(entry), progress_(progress) {}

  // Covers the returns in Run that do not pass through Fail, such as a target that cannot be
  // opened.
  ~Update() {
    (void)fs_.Close(sourceHandle_);
    (void)fs_.Close(targetHandle_);
    (void)fs_.Close(workHandle_);
  }

  uint32_t Run() {
    const uint64_t size = static_cast<uint64_t>(entry_.size);
    const std::string name = LastComponent(source_);
    // Only the wording depends on kLargeScan. "Scanning" is one letter longer than "Syncing", so
    // its name gets 22 characters instead of 23 and both texts have the same greatest length.
    progress_.Status(size > kLargeScan ? "Scanning '" + ShortenText(name, 22) + "'"
                                       : "Syncing '" + ShortenText(name, 23) + "'");
    const bool upload = !IsVault(source_) && IsVault(target_);
    const bool download = IsVault(source_) && !IsVault(target_);
    if (!upload && !download) return ERROR_NOT_SUPPORTED;
    // Both files are opened denying writes, so that the offsets found by the scan still hold when
    // the ranges are copied.
    if (uint32_t rc = fs_.Open(sourceHandle_, source_, 0, kVaultAccessRead, kVaultDenyWrite); rc != 0) return rc;
    if (uint32_t rc = fs_.Open(targetHandle_, target_, 0, kVaultAccessRead, kVaultDenyWrite); rc != 0) return rc;

    std::vector<BlockMatch> matches;
    // Smaller files skip the scan; matches then stays empty and the whole source is copied.
    if (size >= kSmallestScannedFile) {
      LocalReader reader = ReaderOn(fs_, upload ? sourceHandle_ : targetHandle_);
      reader.keepGoing = [this] { return progress_.KeepGoing(); };
      uint64_t localSize = size;
      // entry_ describes the source, so on a download the length of the old local file has to be
      // asked for separately.
      if (download) {
        VaultFileInfo info;
        if (uint32_t rc = fs_.Stat(target_, &info); rc != 0) return Fail(rc);
        localSize = static_cast<uint64_t>(info.size);
      }
      const uint32_t rc = FindMatchingBlocks(fs_, upload ? targetHandle_ : sourceHandle_, reader, localSize, matches);
      if (rc != 0) return Fail(rc);
    }
    // One match over the whole new file means that nothing needs copying, but it does not show
    // that the target ends there. A target with extra bytes at its end matches in full as well, so
    // its size is compared too, and if that differs the rebuild below goes ahead.
    if (matches.size() == 1 && matches[0].vaultOffset == 0 && matches[0].localOffset == 0 &&
        matches[0].length == size && entry_.fromVault) {
      progress_.Report(100, 100);
      VaultFileInfo info;
      if (uint32_t rc = fs_.Stat(target_, &info); rc != 0) return Fail(rc);
      if (static_cast<uint64_t>(info.size) == size) {
        (void)fs_.Close(targetHandle_);
        // The handle open so far is for reading only, and setting attributes and time needs write
        // access.
        if (uint32_t rc = fs_.Open(targetHandle_, target_, 0, kVaultAccessRead | kVaultAccessWrite, 0); rc != 0)
          return rc;
        return fs_.SetInfo(targetHandle_, 0, entry_.attributes, entry_.modified, kSetAttributes | kSetModified);
      }
    }

    work_ = target_ + kTemporarySuffix;
    if (upload) {
      // The server's copy keeps the file's key, so that ranges can be
      // copied between the two.
      int32_t kind = 0;
      uint32_t rc = TransferItem(fs_, kind, target_, work_, true, true, true, nullptr, 0, 0);
      // Only a copy made by the server itself is accepted here, as the range copies depend on it.
      if (rc == 0 && kind != kTransferByServer) rc = ERROR_FILE_NOT_FOUND;
      if (rc != 0) {
        // With the name cleared, Fail has no working copy to delete.
        work_.clear();
        return Fail(rc);
      }
    }
    // The upload reopens the server's copy and empties it, keeping the file but not its bytes.
    // Others can neither read nor write it while it is incomplete.
    const uint32_t opened = upload ? fs_.Open(workHandle_, work_, kOpenCreate | kOpenTruncate,
                                              kVaultAccessRead | kVaultAccessWrite, kVaultDenyRead | kVaultDenyWrite)
                                   : CreateLocalTemporary(work_, workHandle_);
    if (opened != 0) return Fail(opened);
    if (uint32_t rc = fs_.SetInfo(workHandle_, size, entry_.attributes, 0, kSetSize | kSetAttributes); rc != 0)
      return Fail(rc);
    progress_.Status("Syncing '" + ShortenText(name, 23) + "'");

    // p is how much of the new file is already in place. The loop relies on matches that rise in
    // new offset and do not overlap. For a size of 1000 and one match of 400 bytes from old offset
    // 100 to new offset 300, it copies source 0 to 300, target 100 to 500, then source 700 to
    // 1000.
    uint64_t p = 0;
    for (const BlockMatch& m : matches) {
      const uint64_t newOffset = upload ? m.localOffset : m.vaultOffset;
      const uint64_t oldOffset = upload ? m.vaultOffset : m.localOffset;
      if (newOffset > p) {
        if (uint32_t rc = Copy(sourceHandle_, p, p, newOffset - p, size); rc != 0) return Fail(rc);
      }
      if (uint32_t rc = Copy(targetHandle_, oldOffset, newOffset, m.length, size); rc != 0) return Fail(rc);
      p = newOffset + m.length;
    }
    if (p < size) {
      if (uint32_t rc = Copy(sourceHandle_, p, p, size - p, size); rc != 0) return Fail(rc);
    }
    // The time is set after the last copy, because writing would change it again.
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
      int32_t kind = 0;
      uint32_t rc = TransferItem(fs_, kind, work_, target_, true, false, false, nullptr, 0, 0);
      // Success by any other route counts as a failure, since only the server's own move replaces
      // the target in one step.
      if (rc == 0 && kind != kTransferByServer) rc = ERROR_GEN_FAILURE;
      if (rc != 0) return Fail(rc, true);
    } else if (std::rename(work_.c_str(), target_.c_str()) != 0) {
      // errno is read while the arguments are evaluated, before the Close calls in Fail can change
      // it.
      return Fail(errno == EACCES || errno == EPERM ? ERROR_ACCESS_DENIED : ERROR_GEN_FAILURE, true);
    }
    return 0;
  }

 private:
  // length bytes of one of the files into the working copy, as one
  // sub-range of the file.
  uint32_t Copy(int32_t from, uint64_t fromOffset, uint64_t toOffset, uint64_t length, uint64_t size) {
    // Each range starts at the position the previous one reached, and its record lasts only for
    // this copy, after which progress_ is installed again.
    TransferProgress part(progress_, length, size);
    return CopyFileData(fs_, kTransferDiskVault, from, workHandle_, length, fromOffset, toOffset, part);
  }

  // Closes everything and removes the working copy: the target stays.
  uint32_t Fail(uint32_t rc, bool alwaysRemove = false) {
    (void)fs_.Close(sourceHandle_);
    (void)fs_.Close(targetHandle_);
    (void)fs_.Close(workHandle_);
    // ERROR_GEN_FAILURE leaves the working copy in place unless alwaysRemove is set, as it is from
    // the verification onwards. The handles are closed before the deletion, and UninterruptedScope
    // lets the request through even after the user asked to stop.
    if (!work_.empty() && (alwaysRemove || rc != ERROR_GEN_FAILURE)) {
      UninterruptedScope cleanUp(fs_);
      (void)fs_.Delete(work_, false);
    }
    return rc;
  }
  NrvFileSystem& fs_;
  // These are references to the caller's objects, so an Update must not outlive the call that made
  // it; UpdateFile uses it within a single expression.
  const std::string& source_;
  const std::string& target_;
  const VaultFileInfo& entry_;
  TransferProgress& progress_;
  int32_t sourceHandle_ = 0;
  int32_t targetHandle_ = 0;
  int32_t workHandle_ = 0;
  std::string work_;
};

}  // namespace

uint32_t UpdateFile(NrvFileSystem& fs, const std::string& source, const std::string& target,
                    const VaultFileInfo& entry, TransferProgress& progress) {
  return Update(fs, source, target, entry, progress).Run();
}

}  // namespace Norvane
