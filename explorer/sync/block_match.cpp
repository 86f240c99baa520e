/*
 * Scans a local file for blocks the server's copy already has. MatchBlocks hashes one block-sized
 * window; if its weak checksum is unknown, RollToNextMatch moves the window on byte by byte until
 * one is known, and MD4 then decides. A confirmed window is stored or joined to the previous
 * match, and the scan continues behind it. Local bytes pass through ReadVaultForm, and errors from
 * the reader end the block scan unchanged.
 */
#include "explorer/sync/block_match.h"

#include <algorithm>
#include <cstring>

#include "core/token/crypto/crypto.h"
#include "explorer/sync/weak_checksum.h"
#include "platform/win32_errors.h"

namespace Norvane {
namespace {

// Reads local bytes and puts them into vault form at their offset.
uint32_t ReadVaultForm(const LocalReader& reader, uint64_t offset, uint8_t* out, uint64_t length) {
  uint8_t plain[kScanPiece];
  if (length > kScanPiece) return ERROR_INVALID_PARAMETER;
  if (uint32_t rc = reader.read(offset, plain, length); rc != 0) return rc;
  return reader.toVaultForm(plain, out, length, offset);
}

}  // namespace

uint32_t HashLocalBlock(const LocalReader& reader, uint64_t offset, uint64_t length, uint64_t localSize,
                        uint32_t* weak, uint8_t* digest) {
  // Compared by subtraction, because offset + length could overflow.
  if (offset > localSize || length > localSize - offset) return ERROR_INVALID_PARAMETER;
  WeakChecksum sum;
  Md4 md;
  uint8_t piece[kScanPiece];
  for (uint64_t done = 0; done < length;) {
    const uint64_t n = std::min(kScanPiece, length - done);
    if (uint32_t rc = ReadVaultForm(reader, offset + done, piece, n); rc != 0) return rc;
    sum.Add(piece, n);
    if (digest != nullptr && md.Add(piece, static_cast<uint32_t>(n)) != 0) return ERROR_GEN_FAILURE;
    done += n;
  }
  if (weak != nullptr) *weak = sum.Value();
  if (digest != nullptr && md.Finish(digest) != 0) return ERROR_GEN_FAILURE;
  return 0;
}

// On entry weak must be the checksum of the given window, which is not itself looked up: the first
// test comes after one byte of rolling. The result is 0 both for a hit and at the end of the file,
// so the caller looks weak up again to tell them apart.
uint32_t RollToNextMatch(const LocalReader& reader, uint64_t& windowEnd, uint64_t blockSize, uint64_t localSize,
                         uint32_t& weak, const WeakChecksumMap& known) {
  // Keeps the unsigned windowEnd - blockSize below from wrapping.
  if (windowEnd < blockSize) return ERROR_INVALID_PARAMETER;
  WeakChecksum sum;
  sum.Set(weak);
  uint8_t leaving[kScanPiece], entering[kScanPiece];
  while (windowEnd < localSize) {
    const uint64_t n = std::min(kScanPiece, localSize - windowEnd);
    if (uint32_t rc = ReadVaultForm(reader, windowEnd - blockSize, leaving, n); rc != 0) return rc;
    if (uint32_t rc = ReadVaultForm(reader, windowEnd, entering, n); rc != 0) return rc;
    for (uint64_t i = 0; i < n; ++i) {
      sum.Roll(leaving[i], entering[i], blockSize);
      // The end and the checksum advance together, so on return they describe the same window.
      ++windowEnd;
      weak = sum.Value();
      if (known.count(weak) != 0) return 0;
    }
  }
  return 0;
}

uint64_t MatchTail(const LocalReader& reader, uint64_t position, const std::vector<uint8_t>& tail) {
  // The local buffer holds 256 bytes. A longer tail or a failed read counts as no match, which
  // loses only the tail and not the blocks found.
  if (tail.size() > 256) return 0;
  uint8_t local[256];
  if (ReadVaultForm(reader, position, local, tail.size()) != 0) return 0;
  uint64_t equal = 0;
  while (equal < tail.size() && local[equal] == tail[equal]) ++equal;
  return equal;
}

uint32_t MatchBlocks(const LocalReader& reader, uint64_t localSize, const BlockDigests& digests,
                     std::vector<BlockMatch>& matches) {
  matches.clear();
  WeakChecksumMap known;
  for (int k = 0; k < kDigestBlocks; ++k) known[digests.weak[k]] = k;  // the highest index wins
  // The remainder of this division is the tail: a file of 1000 bytes has blocks of 7 and a tail of
  // 104. Below 128 bytes the block size is 0 and nothing can match.
  const uint64_t s = digests.fileSize / kDigestBlocks;
  if (s == 0 || localSize < s) return 0;

  for (uint64_t q = 0; localSize - q >= s;) {
    if (reader.keepGoing && !reader.keepGoing()) return kCancelledReportNothing;
    uint32_t w = 0;
    uint8_t digest[16];
    if (uint32_t rc = HashLocalBlock(reader, q, s, localSize, &w, digest); rc != 0) return rc;
    // From here q is the end of the window, the form in which RollToNextMatch takes and advances
    // it.
    q += s;
    if (known.count(w) == 0) {
      if (uint32_t rc = RollToNextMatch(reader, q, s, localSize, w, known); rc != 0) return rc;
      if (known.count(w) == 0) break;
      // Rolling carries only the weak checksum along, so the MD4 of the window it stopped at has
      // to be computed now.
      if (uint32_t rc = HashLocalBlock(reader, q - s, s, localSize, nullptr, digest); rc != 0) return rc;
    }
    // The block this window would be if nothing had moved, else the next
    // one with the same weak checksum above it, else below it.
    const int expected = static_cast<int>(std::min<uint64_t>((q - s) / s, kDigestBlocks - 1));
    int index = -1;
    for (int k = expected; k < kDigestBlocks && index < 0; ++k)
      if (digests.weak[k] == w) index = k;
    for (int k = expected; k >= 0 && index < 0; --k)
      if (digests.weak[k] == w) index = k;
    if (index < 0) index = 0;
    if (std::memcmp(digest, digests.strong[index].data(), 16) == 0) {
      const BlockMatch found{static_cast<uint64_t>(index) * s, q - s, s};
      // Joined only if both sides continue: with s = 1000, blocks 3 and 4 found at 3500 and 4500
      // become one match of 2000 bytes.
      if (!matches.empty() && matches.back().vaultOffset + matches.back().length == found.vaultOffset &&
          matches.back().localOffset + matches.back().length == found.localOffset)
        matches.back().length += s;
      else
        matches.push_back(found);
    } else {
      // The weak checksum agreed but the MD4 did not, so the scan resumes one byte after the
      // window's start: for 3000 to 4000, q goes from 4000 to 3001.
      q = q - s + 1;
    }
  }

  if (!matches.empty() && !digests.tail.empty()) {
    BlockMatch& last = matches.back();
    // The tail follows block 127 in the vault, so only a match that reaches the end of that block
    // can grow into it.
    if (last.vaultOffset + last.length == kDigestBlocks * s) {
      const uint64_t localEnd = last.localOffset + last.length;
      std::vector<uint8_t> tail = digests.tail;
      // Cut to what the local file still holds, so that MatchTail does not read past its end.
      tail.resize(std::min<uint64_t>(tail.size(), localSize - localEnd));
      last.length += MatchTail(reader, localEnd, tail);
    }
  }
  return 0;
}

}  // namespace Norvane
