/*
 * Tests the rolling weak checksum and the block matcher on data held in memory, without a server
 * or a disk. VaultForm turns plain content into stored bytes, Describe turns those into digests,
 * and MemoryFile plays the local file through a LocalReader that can also fail or ask for a stop.
 * MatchBlocks gets that reader and the digests, and its matches are checked against the stored
 * bytes. VaultForm and the reader's transform must share Scramble, or the encrypted cases could
 * not match.
 */
#include "explorer/sync/block_match.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>

#include "core/token/crypto/crypto.h"
#include "explorer/sync/weak_checksum.h"
#include "platform/win32_errors.h"

namespace Norvane {
namespace {

// The standard fixes the mt19937 sequence, so a seed gives the same bytes on every run and a
// failure can be repeated.
std::vector<uint8_t> RandomBytes(size_t n, uint32_t seed) {
  std::mt19937 gen(seed);
  std::vector<uint8_t> out(n);
  for (auto& b : out) b = static_cast<uint8_t>(gen());
  return out;
}

// The first byte weighs length and the last weighs 1: for 1, 2, 3, a is 6 and b is 3 + 4 + 3 = 10,
// giving 0x000A0006. Wrapping at 32 bits does no harm, since only the low 16 bits of each sum are
// kept.
uint32_t Recompute(const uint8_t* p, uint64_t length) {
  uint32_t a = 0, b = 0;
  for (uint64_t i = 0; i < length; ++i) {
    a += p[i];
    b += static_cast<uint32_t>((length - i) * p[i]);
  }
  return ((b & 0xffff) << 16) | (a & 0xffff);
}

TEST(WeakChecksum, RollingEqualsRecomputationAtEveryWindow) {
  const auto data = RandomBytes(200000, 7);
  // Each window recomputed from the definition by prefix sums:
  // a = sum x_i, b = sum (end - i) x_i = end * a - sum i x_i.
  std::vector<uint64_t> sums(data.size() + 1), weighted(data.size() + 1);
  for (size_t i = 0; i < data.size(); ++i) {
    sums[i + 1] = sums[i] + data[i];
    weighted[i + 1] = weighted[i] + i * data[i];
  }
  // Costs the same for any window length, so every start can be checked. For bytes 1, 2, 3 and the
  // window from 1 to 3, a is 5 and b is 3 * 5 - (1 * 2 + 2 * 3) = 7, the same as 2 * 2 + 1 * 3.
  auto expected = [&](uint64_t start, uint64_t end) {
    const uint64_t a = sums[end] - sums[start];
    const uint64_t b = end * a - (weighted[end] - weighted[start]);
    return static_cast<uint32_t>(((b & 0xffff) << 16) | (a & 0xffff));
  };
  // 70000 does not fit in 16 bits, so it also tests lengths whose weights wrap within a half of
  // the sum.
  for (uint64_t length : {1u, 2u, 17u, 4096u, 70000u}) {
    SCOPED_TRACE(length);
    WeakChecksum sum;
    sum.Add(data.data(), std::min<uint64_t>(length, 3));  // added in two pieces
    // Without the condition, length - 3 would wrap to a huge unsigned count for lengths 1 and 2.
    if (length > 3) sum.Add(data.data() + 3, length - 3);
    ASSERT_EQ(sum.Value(), Recompute(data.data(), length));
    ASSERT_EQ(sum.Value(), expected(0, length));
    for (uint64_t start = 1; start + length <= data.size(); ++start) {
      // Takes the byte that leaves, the byte that enters and the unchanged window length; a
      // mistake in one step carries into the following windows.
      sum.Roll(data[start - 1], data[start + length - 1], length);
      ASSERT_EQ(sum.Value(), expected(start, start + length)) << "window at " << start;
    }
  }
}

// An offset-dependent transform standing in for the vault's counter mode:
// the same bytes at another offset take another form.
uint8_t Scramble(uint64_t offset) { return static_cast<uint8_t>((offset * 131) ^ (offset >> 7) ^ 0x5a); }

std::vector<uint8_t> VaultForm(const std::vector<uint8_t>& plain, bool encrypted) {
  std::vector<uint8_t> out = plain;
  if (encrypted)
    for (size_t i = 0; i < out.size(); ++i) out[i] ^= Scramble(i);
  return out;
}

// The server's description of its stored bytes, made here independently.
BlockDigests Describe(const std::vector<uint8_t>& stored) {
  BlockDigests d;
  d.fileSize = stored.size();
  // Rounds down, and the remainder becomes the tail: 38477 bytes give blocks of 300 and a tail of
  // 77. Below 128 bytes s is 0, the blocks are empty and the whole content is tail.
  const uint64_t s = stored.size() / kDigestBlocks;
  for (int k = 0; k < kDigestBlocks; ++k) {
    d.weak[k] = Recompute(stored.data() + k * s, s);
    Md4 md;
    EXPECT_EQ(md.Add(stored.data() + k * s, static_cast<uint32_t>(s)), 0);
    EXPECT_EQ(md.Finish(d.strong[k].data()), 0);
  }
  d.tail.assign(stored.begin() + kDigestBlocks * s, stored.end());
  return d;
}

struct MemoryFile {
  std::vector<uint8_t> bytes;
  bool encrypted = false;
  uint64_t failAtRead = 0;  // 1-based read that fails, 0 none
  uint64_t reads = 0;
  int keepGoingFor = -1;  // windows before a stop, -1 never

  // The functions capture this, so the MemoryFile must outlive the reader and stay where it is.
  LocalReader Reader() {
    return {
        [this](uint64_t offset, uint8_t* out, uint64_t length) -> uint32_t {
          // Counts before the range check, so a refused read has a number too.
          if (++reads == failAtRead) return ERROR_ACCESS_DENIED;
          if (offset + length > bytes.size()) return ERROR_HANDLE_EOF;
          std::memcpy(out, bytes.data() + offset, length);
          return 0;
        },
        [this](const uint8_t* in, uint8_t* out, uint64_t length, uint64_t offset) -> uint32_t {
          for (uint64_t i = 0; i < length; ++i) out[i] = encrypted ? in[i] ^ Scramble(offset + i) : in[i];
          return 0;
        },
        [this] { return keepGoingFor < 0 || keepGoingFor-- > 0; },
    };
  }
};

// Bytes of the local file covered by matches.
uint64_t Covered(const std::vector<BlockMatch>& matches) {
  uint64_t n = 0;
  for (const auto& m : matches) n += m.length;
  return n;
}

// Each match is true: the local bytes in vault form equal the stored ones.
void ExpectTrue(const std::vector<BlockMatch>& matches, const std::vector<uint8_t>& stored,
                const std::vector<uint8_t>& local, bool encrypted) {
  // The whole local file is transformed from offset 0, so a match holds only if the bytes agree in
  // the form they take at their local offset.
  const auto localForm = VaultForm(local, encrypted);
  for (size_t i = 0; i < matches.size(); ++i) {
    const auto& m = matches[i];
    // These two checks must stop the function before std::equal would run past either vector.
    ASSERT_LE(m.vaultOffset + m.length, stored.size());
    ASSERT_LE(m.localOffset + m.length, local.size());
    EXPECT_TRUE(std::equal(stored.begin() + m.vaultOffset, stored.begin() + m.vaultOffset + m.length,
                           localForm.begin() + m.localOffset));
    if (encrypted) {
      EXPECT_EQ(m.vaultOffset, m.localOffset);
    }
    // Strictly rising local offsets also rule out a range reported twice from the same start.
    if (i > 0) {
      EXPECT_GT(m.localOffset, matches[i - 1].localOffset);
    }
  }
}

TEST(BlockMatch, Scans) {
  const auto base = RandomBytes(128 * 300 + 77, 11);  // block 300, tail 77
  auto inserted = base;
  const auto front = RandomBytes(1000, 12);
  inserted.insert(inserted.begin(), front.begin(), front.end());
  auto patched = base;
  // The three offsets fall in blocks 16, 66 and 100, so exactly three blocks of 300 differ. The
  // patched cases therefore demand 38477 - 900 - 77 = 37500 covered bytes, leaving the tail
  // optional.
  for (size_t at : {5000u, 20000u, 30000u}) patched[at] ^= 0xff;
  auto grown = base;
  grown.resize(base.size() + 500, 9);

  struct Case {
    const char* name;
    // References, so the vectors above must live as long as the table.
    const std::vector<uint8_t>& stored;  // plain content of the vault copy
    const std::vector<uint8_t>& local;
    bool encrypted;
    std::vector<BlockMatch> expected;  // empty: only checked for coverage
    uint64_t minCovered;
  };
  const Case cases[] = {
      {"identical", base, base, false, {{0, 0, base.size()}}, base.size()},
      {"identical-encrypted", base, base, true, {{0, 0, base.size()}}, base.size()},
      {"front-insert", base, inserted, false, {{0, 1000, base.size()}}, base.size()},
      {"front-insert-encrypted", base, inserted, true, {}, 0},
      {"patched", base, patched, false, {}, base.size() - 3 * 300 - 77},
      {"patched-encrypted", base, patched, true, {}, base.size() - 3 * 300 - 77},
      {"local-grown", base, grown, false, {{0, 0, base.size()}}, base.size()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto stored = VaultForm(c.stored, c.encrypted);
    MemoryFile file{c.local, c.encrypted};
    std::vector<BlockMatch> matches;
    ASSERT_EQ(MatchBlocks(file.Reader(), c.local.size(), Describe(stored), matches), 0u);
    ExpectTrue(matches, stored, c.local, c.encrypted);
    // An empty list means the exact matches are left open, so the one case that must find nothing
    // is tested by name below.
    if (!c.expected.empty()) {
      EXPECT_EQ(matches, c.expected);
    }
    EXPECT_GE(Covered(matches), c.minCovered);
    if (std::string(c.name) == "front-insert-encrypted") {
      EXPECT_TRUE(matches.empty());
    }
  }
}

TEST(BlockMatch, NoScanWithoutBlocks) {
  const auto small = RandomBytes(127, 3);  // block size 0
  MemoryFile file{RandomBytes(8000, 4)};
  // Starts with a stale entry to show that the call clears the list even when it scans nothing.
  std::vector<BlockMatch> matches{{1, 1, 1}};
  ASSERT_EQ(MatchBlocks(file.Reader(), file.bytes.size(), Describe(small), matches), 0u);
  EXPECT_TRUE(matches.empty());
  EXPECT_EQ(file.reads, 0u);

  // The block size is 100 and the local file has 99 bytes, so no window fits.
  const auto large = RandomBytes(128 * 100, 5);  // blocks larger than the local file
  MemoryFile tiny{RandomBytes(99, 6)};
  ASSERT_EQ(MatchBlocks(tiny.Reader(), tiny.bytes.size(), Describe(large), matches), 0u);
  EXPECT_TRUE(matches.empty());
}

TEST(BlockMatch, FailuresAndStop) {
  const auto base = RandomBytes(128 * 64, 21);
  auto changed = base;
  changed[100] ^= 1;
  const BlockDigests digests = Describe(base);
  uint64_t readsOfWholeScan = 0;
  {
    MemoryFile file{changed};
    std::vector<BlockMatch> matches;
    ASSERT_EQ(MatchBlocks(file.Reader(), changed.size(), digests, matches), 0u);
    // The scan is repeatable, so this count lets the loop below fail each read once and expect its
    // code back.
    readsOfWholeScan = file.reads;
  }
  for (uint64_t n = 1; n <= readsOfWholeScan; ++n) {
    SCOPED_TRACE(n);
    MemoryFile file{changed};
    file.failAtRead = n;
    std::vector<BlockMatch> matches;
    EXPECT_EQ(MatchBlocks(file.Reader(), changed.size(), digests, matches), ERROR_ACCESS_DENIED);
  }
  MemoryFile stopped{changed};
  // Two answers to go on, then a stop: the scan has to ask at least three times.
  stopped.keepGoingFor = 2;
  std::vector<BlockMatch> matches;
  EXPECT_EQ(MatchBlocks(stopped.Reader(), changed.size(), digests, matches), kCancelledReportNothing);
}

TEST(BlockMatch, HelpersRefuseBadRanges) {
  MemoryFile file{RandomBytes(100, 1)};
  uint32_t weak = 0;
  uint64_t end = 5;
  // 90 + 11 ends one byte past the 100-byte file and is refused, while the empty range starting
  // exactly at the end is accepted.
  EXPECT_EQ(HashLocalBlock(file.Reader(), 90, 11, 100, &weak, nullptr), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(HashLocalBlock(file.Reader(), 100, 0, 100, &weak, nullptr), 0u);
  EXPECT_EQ(RollToNextMatch(file.Reader(), end, 10, 100, weak, {}), ERROR_INVALID_PARAMETER);
  std::vector<uint8_t> tail(file.bytes.begin() + 40, file.bytes.begin() + 50);
  // Only the eighth byte differs, so MatchTail reports the 7 equal bytes before it.
  tail[7] ^= 1;
  EXPECT_EQ(MatchTail(file.Reader(), 40, tail), 7u);
  EXPECT_EQ(MatchTail(file.Reader(), 40, std::vector<uint8_t>(257)), 0u);
}

}  // namespace
}  // namespace Norvane
