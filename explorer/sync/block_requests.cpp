/*
 * Asks the server for the block digests of a vault file, has it copy ranges between vault files,
 * and finds which parts of a local file the vault already holds. FindMatchingBlocks turns the
 * handle into a wire path, passes it to RequestBlockDigests and gives the digests to MatchBlocks.
 * It and CopyVaultRange take the session lock themselves; RequestBlockDigests does not, so its
 * caller has to see to that.
 */
#include "explorer/sync/block_requests.h"

#include <algorithm>

#include "core/net/server_messages.h"
#include "core/net/vault_fields.h"
#include "core/token/codec/tlv.h"
#include "platform/busy_lock.h"
#include "platform/win32_errors.h"

namespace Norvane {
namespace {

using namespace vault_fields;

// Fields of the block-digest listing and of the range copy.
constexpr uint32_t kFieldWeakSums = 39;
constexpr uint32_t kFieldDigests = 40;
constexpr uint32_t kFieldTail = 41;
constexpr uint32_t kFieldCopySource = 6;
constexpr uint32_t kFieldCopySourceOffset = 7;
constexpr uint32_t kFieldCopyLength = 8;
constexpr uint32_t kBlockRequestTimeoutMs = 600000;
// Dividing a file into 128 blocks leaves at most 127 bytes over, so a longer field is ignored.
constexpr size_t kLongestTail = 128;

}  // namespace

uint32_t RequestBlockDigests(NrvFileSystem& fs, const std::string& wirePath, BlockDigests& digests) {
  digests = {};
  TlvWriter writer;
  writer.AddText(kFieldPath, wirePath);
  writer.AddUint(kFieldAccount, fs.session->vaultAccountId);
  // These four fields go out as 0 and are read back by the same tags from the reply.
  writer.AddUint(kFieldSize, 0);
  writer.AddUint(kFieldWeakSums, 0);
  writer.AddUint(kFieldDigests, 0);
  writer.AddUint(kFieldTail, 0);
  writer.Wrap(MSG_LIST_FILES);
  if (const uint32_t rc = fs.SendRequest(writer, kBlockRequestTimeoutMs); rc != 0) return rc;
  TlvReader reply;
  // The reply is read from the writer's own buffer, so no other request may be built in it before
  // the loop ends.
  if (!OpenReply(writer.buffer, MSG_LIST_FILES, reply)) return ERROR_FILE_NOT_FOUND;
  bool sized = false, weak = false, strong = false;
  while (reply.Next()) {
    const auto length = static_cast<size_t>(reply.valueLength);
    if (reply.tag == kFieldSize) {
      digests.fileSize = reply.ValueAsUint();
      sized = true;
    } else if (reply.tag == kFieldWeakSums && length == kDigestBlocks * 4) {
      for (int k = 0; k < kDigestBlocks; ++k) {
        const uint8_t* p = reply.value + 4 * k;
        // Little-endian: 01 02 03 04 becomes 0x04030201. The cast keeps the top byte from being
        // shifted into the sign of an int.
        digests.weak[k] = p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24;
      }
      weak = true;
    } else if (reply.tag == kFieldDigests && length == kDigestBlocks * 16) {
      for (int k = 0; k < kDigestBlocks; ++k) std::copy_n(reply.value + 16 * k, 16, digests.strong[k].begin());
      strong = true;
    } else if (reply.tag == kFieldTail && length <= kLongestTail) {
      digests.tail.assign(reply.value, reply.value + length);
    }
  }
  // Checked first, because FindMatchingBlocks treats 50 as no matches but passes 87 on as a
  // failure. A missing tail is no error and stays empty.
  if (!sized) return ERROR_INVALID_PARAMETER;
  if (!weak || !strong) return ERROR_NOT_SUPPORTED;
  return 0;
}

uint32_t CopyVaultRange(NrvFileSystem& fs, int32_t source, uint64_t sourceOffset, int32_t target,
                        uint64_t targetOffset, uint64_t length) {
  BusyLockGuard hold(*fs.sessionLock);
  if (sourceOffset != targetOffset && fs.session->login.vaultAccountKind == kSessionEncryptedVault)
    return ERROR_INVALID_PARAMETER;
  std::string sourcePath, targetPath;
  if (const uint32_t rc = fs.ValidateVaultHandle(source, kVaultAccessRead, &sourcePath, false); rc != 0) return rc;
  if (const uint32_t rc = fs.ValidateVaultHandle(target, kVaultAccessWrite, &targetPath, false); rc != 0) return rc;
  TlvWriter writer;
  // The path field names the target and the source has a field of its own; swapped, the copy would
  // run the other way. The request carries no file bytes.
  writer.AddText(kFieldPath, targetPath);
  writer.AddUint(kFieldAccount, fs.session->vaultAccountId);
  writer.AddUint(kFieldOffset, targetOffset);
  writer.AddText(kFieldCopySource, sourcePath);
  writer.AddUint(kFieldCopySourceOffset, sourceOffset);
  writer.AddUint(kFieldCopyLength, length);
  writer.Wrap(MSG_WRITE_FILE);
  return fs.SendRequest(writer, kBlockRequestTimeoutMs);
}

uint32_t FindMatchingBlocks(NrvFileSystem& fs, int32_t vaultHandle, LocalReader reader, uint64_t localSize,
                            std::vector<BlockMatch>& matches) {
  // Cleared first, so the early returns below leave no matches of an earlier call.
  matches.clear();
  if (!reader.read) return ERROR_INVALID_PARAMETER;
  if (localSize < kSmallestScannedFile) return 0;
  // Asked before waiting for the lock, so a stopped caller neither waits nor sends a request.
  if (reader.keepGoing && !reader.keepGoing()) return kCancelledReportNothing;
  BusyLockGuard hold(*fs.sessionLock);
  std::string wirePath;
  BlockDigests digests;
  uint32_t rc = fs.ValidateVaultHandle(vaultHandle, kVaultAccessRead, &wirePath, false);
  if (rc == 0) rc = RequestBlockDigests(fs, wirePath, digests);
  if (rc == ERROR_NOT_SUPPORTED) return 0;  // no block information: everything is copied
  if (rc != 0) return rc;
  // Set on this function's own copy of the reader, replacing any transform the caller gave. It
  // uses fs and the handle during the scan, which is why the lock is held until MatchBlocks
  // returns.
  reader.toVaultForm = [&fs, vaultHandle](const uint8_t* in, uint8_t* out, uint64_t length, uint64_t offset) {
    return fs.CryptVaultFileData(vaultHandle, in, out, static_cast<size_t>(length), offset);
  };
  return MatchBlocks(reader, localSize, digests, matches);
}

}  // namespace Norvane
