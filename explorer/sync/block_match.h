// Finding the blocks of a server's copy of a file that a local file already
// holds: the server describes its copy by 128 block digests, the local file
// is scanned with the rolling weak checksum and a window is confirmed by
// its MD4. Local bytes are compared in the vault's form at their own file
// offset, so in an encrypted vault blocks match only at equal offsets.
#pragma once
#include <array>
#include <cstdint>
#include <functional>
#include <unordered_map>
#include <vector>

namespace Norvane {

inline constexpr int kDigestBlocks = 128;
inline constexpr uint64_t kScanPiece = 4096;
inline constexpr uint64_t kSmallestScannedFile = 4096;

struct BlockDigests {
  uint64_t fileSize = 0;
  std::array<uint32_t, kDigestBlocks> weak{};
  std::array<std::array<uint8_t, 16>, kDigestBlocks> strong{};
  std::vector<uint8_t> tail;  // the bytes beyond the 128 blocks, if sent
};

struct BlockMatch {
  uint64_t vaultOffset = 0;
  uint64_t localOffset = 0;
  uint64_t length = 0;
  bool operator==(const BlockMatch&) const = default;
};

// The local side of a scan. read fills exactly length bytes at offset;
// toVaultForm puts bytes read at a file offset into the vault's form;
// keepGoing is asked before each window (false stops with the cancel code).
struct LocalReader {
  std::function<uint32_t(uint64_t offset, uint8_t* out, uint64_t length)> read;
  std::function<uint32_t(const uint8_t* in, uint8_t* out, uint64_t length, uint64_t offset)> toVaultForm;
  std::function<bool()> keepGoing;
};

using WeakChecksumMap = std::unordered_map<uint32_t, int>;  // checksum -> block

// Weak checksum and MD4 of local bytes [offset, offset + length) in vault
// form; either output may be null. 87 when the range passes the end.
[[nodiscard]] uint32_t HashLocalBlock(const LocalReader& reader, uint64_t offset, uint64_t length,
                                      uint64_t localSize, uint32_t* weak, uint8_t* digest);

// Rolls the window [windowEnd - blockSize, windowEnd) on until its checksum
// is in known or the file ends. 87 when the window starts before the file.
[[nodiscard]] uint32_t RollToNextMatch(const LocalReader& reader, uint64_t& windowEnd, uint64_t blockSize,
                                       uint64_t localSize, uint32_t& weak, const WeakChecksumMap& known);

// How many leading local bytes at position equal the tail, in vault form.
uint64_t MatchTail(const LocalReader& reader, uint64_t position, const std::vector<uint8_t>& tail);

// The scan of a local file of localSize bytes against the digests; matches
// ordered by local offset, neighbours that continue each other merged.
[[nodiscard]] uint32_t MatchBlocks(const LocalReader& reader, uint64_t localSize, const BlockDigests& digests,
                                   std::vector<BlockMatch>& matches);

}  // namespace Norvane
