/*
 * Encrypts and decrypts volume data in place in XTS, LRW or CBC mode, using the cipher list that a
 * row of kAlgorithmTable names. The context needs its primary schedule and secondary key first,
 * after which InitModeKeys derives what the mode itself needs; SetupXtsKeys does all of this from
 * one key string. The sector functions take tweaks or IVs from unit numbers, while the region
 * functions start from fixed ones, and both end in the same mode loops. Those loops run the
 * ciphers in row order to encrypt and in reverse to decrypt. They only read the context, and an
 * unusable algorithm or mode in it aborts the process.
 */
#include "driver/volume/crypto_modes.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "driver/volume/aes.h"
#include "platform/byte_order.h"
#include "driver/volume/crc32.h"
#include "platform/secret_buffer.h"

namespace Norvane {

namespace detail {
// Null means no fault is ever injected. When set, a true answer makes SetupCipherKey or
// InitModeKeys report failure.
bool (*g_volumeFaultHook)(VolumeFault) = nullptr;
}  // namespace detail

namespace {
// One key takes two schedules, encryption first and decryption right behind it: 2 x 244 = 488
// bytes.
constexpr size_t kAesScheduleSize = 2 * sizeof(AesKeySchedule);
static_assert(kMaxAlgorithmScheduleSize >= kAesScheduleSize);
}  // namespace

const CipherEntry kCipherTable[] = {
    {kCipherAes, "AES", kAesBlockSize, kAes256KeySize, kAesScheduleSize},
    {0, nullptr, 0, 0, 0},
};

// The algorithm number is the row index, and cipher and mode lists end at their first 0. Every
// cipher id used here needs an entry in kCipherTable, because KeyOffset and ScheduleOffset
// dereference the lookup unchecked. An empty row between used ones would end the NextAlgorithm
// walk early.
const AlgorithmEntry kAlgorithmTable[] = {
    {{0}, {0}},
    {{kCipherAes, 0}, {kModeXts, kModeLrw, kModeCbc, 0}},
    {{0}, {0}},
};

namespace {

constexpr int kAlgorithmRows = static_cast<int>(std::size(kAlgorithmTable));

constexpr size_t kBlock = 16;
constexpr uint64_t kHeaderAreaUnits = 6;  // 3072-byte header area

// An internal inconsistency that no outside input can cause: stop.
[[noreturn]] void VolumeBugCheck() { std::abort(); }

bool Faulted(detail::VolumeFault fault) {
  return detail::g_volumeFaultHook != nullptr && detail::g_volumeFaultHook(fault);
}

// Null for numbers outside the table and for empty rows, so a row that is returned has at least
// one cipher.
const AlgorithmEntry* Row(int algorithm) {
  if (algorithm <= 0 || algorithm >= kAlgorithmRows) return nullptr;
  const AlgorithmEntry& row = kAlgorithmTable[algorithm];
  return row.ciphers[0] == 0 ? nullptr : &row;
}

int CipherCount(const AlgorithmEntry& row) {
  int n = 0;
  while (n < 4 && row.ciphers[n] != 0) ++n;
  return n;
}

// Where cipher number `index` of the algorithm keeps its key and schedule.
size_t KeyOffset(const AlgorithmEntry& row, int index) {
  // Sums the ciphers before index, so passing the cipher count gives the total size;
  // AlgorithmKeySize depends on that.
  size_t offset = 0;
  for (int i = 0; i < index; ++i) offset += FindCipher(row.ciphers[i])->keySize;
  return offset;
}

size_t ScheduleOffset(const AlgorithmEntry& row, int index) {
  size_t offset = 0;
  for (int i = 0; i < index; ++i) offset += FindCipher(row.ciphers[i])->scheduleSize;
  return offset;
}

// The mode loops step through data in 16-byte blocks, so a cipher with another block size, or an
// unknown one (size 0), must not get past this point.
const AlgorithmEntry& CheckedRow(const VolumeCryptoContext& ctx) {
  const AlgorithmEntry* row = Row(ctx.algorithm);
  if (row == nullptr) VolumeBugCheck();
  for (int i = 0; i < CipherCount(*row); ++i)
    if (CipherBlockSize(row->ciphers[i]) != kBlock) VolumeBugCheck();
  return *row;
}

const AesKeySchedule* EncryptSchedule(const uint8_t* schedule) {
  return reinterpret_cast<const AesKeySchedule*>(schedule);
}
// The + 1 steps over one whole AesKeySchedule to the decryption half, where SetupCipherKey put it.
const AesKeySchedule* DecryptSchedule(const uint8_t* schedule) {
  return reinterpret_cast<const AesKeySchedule*>(schedule) + 1;
}

void CipherEncryptBlocks(int cipher, uint8_t* data, size_t blocks, const uint8_t* schedule) {
  if (cipher != kCipherAes) VolumeBugCheck();
  if (AesEncryptBlocks(*EncryptSchedule(schedule), data, blocks) != 0) VolumeBugCheck();
}

void CipherDecryptBlocks(int cipher, uint8_t* data, size_t blocks, const uint8_t* schedule) {
  if (cipher != kCipherAes) VolumeBugCheck();
  if (AesDecryptBlocks(*DecryptSchedule(schedule), data, blocks) != 0) VolumeBugCheck();
}

// ---- XTS ----

void Xts(bool encrypt, uint8_t* buffer, uint64_t length, uint64_t firstUnit,
         const VolumeCryptoContext& ctx) {
  const AlgorithmEntry& row = CheckedRow(ctx);
  int count = CipherCount(row);
  // Each cipher makes a complete XTS pass over the buffer with its own data key and tweak key.
  for (int n = 0; n < count; ++n) {
    // Decryption peels the passes off last to first: with three ciphers, n = 0, 1, 2 gives i = 2,
    // 1, 0.
    int i = encrypt ? n : count - 1 - n;
    if (row.ciphers[i] != kCipherAes) VolumeBugCheck();
    const uint8_t* primary = ctx.primarySchedule + ScheduleOffset(row, i);
    // Tweaks are made by encryption in both directions, so this area is read through
    // EncryptSchedule even when decrypting.
    const uint8_t* secondary = ctx.secondarySchedule + ScheduleOffset(row, i);
    int result = encrypt ? AesXtsEncrypt(*EncryptSchedule(primary), *EncryptSchedule(secondary),
                                         firstUnit, buffer, length / kBlock)
                         : AesXtsDecrypt(*DecryptSchedule(primary), *EncryptSchedule(secondary),
                                         firstUnit, buffer, length / kBlock);
    if (result != 0) VolumeBugCheck();
  }
}

// ---- LRW ----

// Multiplication by x in GF(2^128) mod x^128 + x^7 + x^2 + x + 1, big-endian.
inline void LrwDouble(uint64_t& hi, uint64_t& lo) {
  // The bit shifted out of the top stands for x^128, which reduces to x^7 + x^2 + x + 1, or 0x87.
  // For example, hi = 2^63 and lo = 0 become hi = 0 and lo = 0x87.
  uint64_t carry = hi >> 63;
  hi = (hi << 1) | (lo >> 63);
  lo = (lo << 1) ^ (carry * 0x87);
}

// T = K2 x I from the tables: one entry per nibble of the 64-bit index.
inline void LrwTweak(const VolumeCryptoContext& ctx, uint64_t index, uint64_t& hi, uint64_t& lo) {
  // Multiplication distributes over XOR, so the partial products simply combine. Index 0x21 takes
  // K2 from lrwTables[0][1] and K2 x x^5 from lrwTables[1][2]; the remaining nibbles pick entry 0,
  // which is zero.
  hi = lo = 0;
  for (size_t p = 0; p < kLrwTableEntries; ++p) {
    const uint64_t* t = ctx.lrwTables[p][(index >> (4 * p)) & 15];
    hi ^= t[0];
    lo ^= t[1];
  }
}

inline void XorBigEndian(uint8_t* block, uint64_t hi, uint64_t lo) {
  StoreBe64(block, LoadBe64(block) ^ hi);
  StoreBe64(block + 8, LoadBe64(block + 8) ^ lo);
}

// Each block is XORed with its tweak, run through all the ciphers, and XORed with the same tweak
// again. Unlike in Xts, one pair of XORs encloses the whole cipher list. The index belongs to the
// first block and grows by one per block.
void Lrw(bool encrypt, uint8_t* buffer, uint64_t length, uint64_t index,
         const VolumeCryptoContext& ctx) {
  const AlgorithmEntry& row = CheckedRow(ctx);
  int count = CipherCount(row);
  // Tweaks are kept for a burst so that the second XOR can reuse them and the cipher gets many
  // blocks per call. 70 blocks go as 32, 32 and 6.
  constexpr size_t kBurst = 32;
  uint64_t tweaks[2 * kBurst];
  uint64_t blocks = length / kBlock;
  while (blocks != 0) {
    size_t n = static_cast<size_t>(std::min<uint64_t>(blocks, kBurst));
    for (size_t j = 0; j < n; ++j) {
      LrwTweak(ctx, index++, tweaks[2 * j], tweaks[2 * j + 1]);
      XorBigEndian(buffer + kBlock * j, tweaks[2 * j], tweaks[2 * j + 1]);
    }
    for (int c = 0; c < count; ++c) {
      int i = encrypt ? c : count - 1 - c;
      const uint8_t* schedule = ctx.primarySchedule + ScheduleOffset(row, i);
      if (encrypt)
        CipherEncryptBlocks(row.ciphers[i], buffer, n, schedule);
      else
        CipherDecryptBlocks(row.ciphers[i], buffer, n, schedule);
    }
    for (size_t j = 0; j < n; ++j)
      XorBigEndian(buffer + kBlock * j, tweaks[2 * j], tweaks[2 * j + 1]);
    buffer += kBlock * n;
    blocks -= n;
  }
  // The tweak for index 1 is K2 itself, so this array is key material.
  SecureWipe(tweaks, sizeof(tweaks));
}

// K2 is the first 16 bytes of the secondary key, read big-endian. The tables must be rebuilt
// whenever that key changes, since Lrw reads only the tables.
bool BuildLrwTables(VolumeCryptoContext& ctx) {
  // Work table: K2 x x^j for every bit j of a 64-bit index.
  uint64_t powers[64][2];
  uint64_t hi = LoadBe64(ctx.secondaryKey);
  uint64_t lo = LoadBe64(ctx.secondaryKey + 8);
  for (auto& power : powers) {
    // Stored before doubling, so powers[0] is K2 and powers[j] is K2 x x^j.
    power[0] = hi;
    power[1] = lo;
    LrwDouble(hi, lo);
  }
  for (size_t p = 0; p < kLrwTableEntries; ++p) {
    for (unsigned v = 0; v < 16; ++v) {
      uint64_t th = 0;
      uint64_t tl = 0;
      for (unsigned b = 0; b < 4; ++b) {
        // Bit b of nibble p is bit 4p + b of the index; v = 5 in table 1 combines powers 4 and 6.
        if ((v >> b & 1) != 0) {
          th ^= powers[4 * p + b][0];
          tl ^= powers[4 * p + b][1];
        }
      }
      ctx.lrwTables[p][v][0] = th;
      ctx.lrwTables[p][v][1] = tl;
    }
  }
  SecureWipe(powers, sizeof(powers));
  hi = lo = 0;
  return true;
}

// ---- CBC with whitening ----

struct CbcUnitValues {
  uint8_t iv[16];
  uint32_t whitening[2];  // W0 for words 0 and 2, W1 for words 1 and 3
};

void Whiten(uint8_t* block, const uint32_t (&w)[2]) {
  for (int k = 0; k < 4; ++k) StoreLe32(block + 4 * k, LoadLe32(block + 4 * k) ^ w[k & 1]);
}

// The chain value is the ciphertext before whitening. Encryption therefore saves it ahead of
// Whiten, and decryption removes the whitening before saving it; changing either order would break
// the match between the two directions.
void CbcPass(bool encrypt, int cipher, const uint8_t* schedule, uint8_t* data, size_t blocks,
             const CbcUnitValues& values) {
  uint8_t chain[16];
  uint8_t next[16];
  std::memcpy(chain, values.iv, sizeof(chain));
  for (size_t i = 0; i < blocks; ++i) {
    uint8_t* block = data + kBlock * i;
    if (encrypt) {
      for (size_t k = 0; k < kBlock; ++k) block[k] ^= chain[k];
      CipherEncryptBlock(cipher, block, schedule);
      std::memcpy(chain, block, sizeof(chain));
      Whiten(block, values.whitening);
    } else {
      Whiten(block, values.whitening);
      // Decryption overwrites the block in place, so its ciphertext is kept here for chaining into
      // the next block.
      std::memcpy(next, block, sizeof(next));
      CipherDecryptBlock(cipher, block, schedule);
      for (size_t k = 0; k < kBlock; ++k) block[k] ^= chain[k];
      std::memcpy(chain, next, sizeof(chain));
    }
  }
  SecureWipe(chain, sizeof(chain));
  SecureWipe(next, sizeof(next));
}

// Each cipher makes its own full CBC pass, and all passes share the same IV and whitening.
void CbcAllCiphers(bool encrypt, uint8_t* data, size_t blocks, const CbcUnitValues& values,
                   const VolumeCryptoContext& ctx) {
  const AlgorithmEntry& row = CheckedRow(ctx);
  int count = CipherCount(row);
  for (int c = 0; c < count; ++c) {
    int i = encrypt ? c : count - 1 - c;
    CbcPass(encrypt, row.ciphers[i], ctx.primarySchedule + ScheduleOffset(row, i), data, blocks,
            values);
  }
}

// The IV and whitening of one unit from the 32-byte seed and the unit number.
void CbcValuesForUnit(const VolumeCryptoContext& ctx, uint64_t unit, CbcUnitValues& values) {
  uint8_t v[32];
  // The unit number is XORed into each of the four 64-bit seed words; the first two become the IV
  // and the last two feed the whitening.
  for (int g = 0; g < 4; ++g) StoreLe64(v + 8 * g, LoadLe64(ctx.secondaryKey + 8 * g) ^ unit);
  std::memcpy(values.iv, v, sizeof(values.iv));
  // The XOR of two equal-length CRCs depends only on the XOR of their inputs. Words 16 and 24 both
  // carry the low half of the unit number, so pairing them would cancel it out; the crossed
  // pairing keeps it in both whitening values.
  values.whitening[0] = Crc32OfWord(v + 16) ^ Crc32OfWord(v + 28);
  values.whitening[1] = Crc32OfWord(v + 20) ^ Crc32OfWord(v + 24);
  SecureWipe(v, sizeof(v));
}

// The chain restarts with fresh values at each unit, so a unit can be processed without its
// neighbours.
void CbcSectors(bool encrypt, uint8_t* buffer, uint64_t unit, uint64_t count,
                const VolumeCryptoContext& ctx) {
  CbcUnitValues values;
  for (uint64_t i = 0; i < count; ++i, ++unit, buffer += kDataUnitSize) {
    CbcValuesForUnit(ctx, unit, values);
    CbcAllCiphers(encrypt, buffer, kDataUnitSize / kBlock, values, ctx);
  }
  SecureWipe(&values, sizeof(values));
}

// Runs one chain over the whole region. The IV is the first 16 seed bytes, and the whitening words
// are seed bytes 8 to 15, with no unit number mixed in.
void CbcRegion(bool encrypt, uint8_t* buffer, uint64_t length, const VolumeCryptoContext& ctx) {
  CbcUnitValues values;
  std::memcpy(values.iv, ctx.secondaryKey, sizeof(values.iv));
  values.whitening[0] = LoadLe32(ctx.secondaryKey + 8);
  values.whitening[1] = LoadLe32(ctx.secondaryKey + 12);
  CbcAllCiphers(encrypt, buffer, static_cast<size_t>(length / kBlock), values, ctx);
  SecureWipe(&values, sizeof(values));
}

void Sectors(bool encrypt, uint8_t* buffer, uint64_t firstUnit, uint64_t unitCount,
             const VolumeCryptoContext& ctx) {
  uint64_t length = unitCount * kDataUnitSize;
  switch (ctx.mode) {
    case kModeXts: Xts(encrypt, buffer, length, firstUnit, ctx); return;
    case kModeLrw: Lrw(encrypt, buffer, length, LrwFirstBlockIndex(ctx, firstUnit), ctx); return;
    case kModeCbc: CbcSectors(encrypt, buffer, firstUnit, unitCount, ctx); return;
    default: VolumeBugCheck();
  }
}

void Region(bool encrypt, uint8_t* buffer, uint64_t length, const VolumeCryptoContext& ctx) {
  // The modes work on length / kBlock blocks, so a trailing partial block would silently stay
  // unprocessed.
  if (length % kBlock != 0) VolumeBugCheck();
  switch (ctx.mode) {
    // A region has no unit number of its own: XTS starts at unit 0, and LRW at block index 1.
    case kModeXts: Xts(encrypt, buffer, length, 0, ctx); return;
    case kModeLrw: Lrw(encrypt, buffer, length, 1, ctx); return;
    case kModeCbc: CbcRegion(encrypt, buffer, length, ctx); return;
    default: VolumeBugCheck();
  }
}

}  // namespace

const CipherEntry* FindCipher(int cipher) {
  for (const CipherEntry* e = kCipherTable; e->id != 0; ++e)
    if (e->id == cipher) return e;
  return nullptr;
}

size_t CipherBlockSize(int cipher) {
  const CipherEntry* e = FindCipher(cipher);
  return e == nullptr ? 0 : e->blockSize;
}

int FirstAlgorithm() { return 1; }

// Gives 0 at the first missing row, which ends loops like the one in LargestKeyForMode.
int NextAlgorithm(int algorithm) { return Row(algorithm + 1) != nullptr ? algorithm + 1 : 0; }

int FirstCipherOf(int algorithm) {
  const AlgorithmEntry* row = Row(algorithm);
  return row == nullptr ? 0 : row->ciphers[0];
}

int LastCipherOf(int algorithm) {
  const AlgorithmEntry* row = Row(algorithm);
  return row == nullptr ? 0 : row->ciphers[CipherCount(*row) - 1];
}

// Gives 0 after the last cipher and for one not in the row. The first match decides, so a walk
// over a row that listed a cipher twice would not end properly.
int NextCipherOf(int algorithm, int cipher) {
  const AlgorithmEntry* row = Row(algorithm);
  if (row == nullptr) return 0;
  int n = CipherCount(*row);
  for (int i = 0; i + 1 < n; ++i)
    if (row->ciphers[i] == cipher) return row->ciphers[i + 1];
  return 0;
}

int PreviousCipherOf(int algorithm, int cipher) {
  const AlgorithmEntry* row = Row(algorithm);
  if (row == nullptr) return 0;
  int n = CipherCount(*row);
  for (int i = 1; i < n; ++i)
    if (row->ciphers[i] == cipher) return row->ciphers[i - 1];
  return 0;
}

int AlgorithmCipherCount(int algorithm) {
  const AlgorithmEntry* row = Row(algorithm);
  return row == nullptr ? 0 : CipherCount(*row);
}

// Mode 0 asks for the first allowed mode. For AES the walk goes XTS, LRW, CBC, then 0; a mode the
// row does not list also gives 0.
int NextAllowedMode(int algorithm, int mode) {
  const AlgorithmEntry* row = Row(algorithm);
  if (row == nullptr) return 0;
  if (mode == 0) return row->modes[0];
  for (int i = 0; i + 1 < 5 && row->modes[i] != 0; ++i)
    if (row->modes[i] == mode) return row->modes[i + 1];
  return 0;
}

bool AlgorithmAllowsMode(int algorithm, int mode) {
  const AlgorithmEntry* row = Row(algorithm);
  if (row == nullptr || mode == 0) return false;
  for (int i = 0; i < 5 && row->modes[i] != 0; ++i)
    if (row->modes[i] == mode) return true;
  return false;
}

size_t AlgorithmKeySize(int algorithm) {
  const AlgorithmEntry* row = Row(algorithm);
  return row == nullptr ? 0 : KeyOffset(*row, CipherCount(*row));
}

size_t AlgorithmScheduleSize(int algorithm) {
  const AlgorithmEntry* row = Row(algorithm);
  return row == nullptr ? 0 : ScheduleOffset(*row, CipherCount(*row));
}

// Counts one key set only, without the second set that SetupXtsKeys reads, and gives 0 when no
// algorithm allows the mode.
size_t LargestKeyForMode(int mode) {
  size_t largest = 0;
  for (int a = FirstAlgorithm(); a != 0; a = NextAlgorithm(a))
    if (AlgorithmAllowsMode(a, mode)) largest = std::max(largest, AlgorithmKeySize(a));
  return largest;
}

std::string AlgorithmName(int algorithm) {
  const AlgorithmEntry* row = Row(algorithm);
  if (row == nullptr) return "?";
  std::string name;
  // Names run from the cipher applied last in encryption to the one applied first.
  for (int i = CipherCount(*row) - 1; i >= 0; --i) {
    if (!name.empty()) name += '-';
    name += FindCipher(row->ciphers[i])->name;
  }
  return name;
}

// Expands one key into both schedules, so schedule needs kAesScheduleSize bytes aligned for
// AesKeySchedule. Nonzero means failure, with nothing written.
int SetupCipherKey(int cipher, const uint8_t* key, uint8_t* schedule) {
  if (cipher != kCipherAes || Faulted(detail::VolumeFault::CipherSetup)) return 17;
  auto* enc = reinterpret_cast<AesKeySchedule*>(schedule);
  (void)AesExpandEncryptKey256(key, enc);
  (void)AesExpandDecryptKey256(key, enc + 1);
  return 0;
}

// The keys lie end to end in row order. If a later cipher fails, the schedules already written
// stay in the area.
int SetupAlgorithmKeys(int algorithm, const uint8_t* keys, uint8_t* scheduleArea) {
  const AlgorithmEntry* row = Row(algorithm);
  if (row == nullptr) return 17;
  for (int i = 0; i < CipherCount(*row); ++i) {
    if (SetupCipherKey(row->ciphers[i], keys + KeyOffset(*row, i),
                       scheduleArea + ScheduleOffset(*row, i)) != 0)
      return 17;
  }
  return 0;
}

// Needs the mode and secondary key in the context, and for XTS the algorithm too.
bool InitModeKeys(VolumeCryptoContext& ctx) {
  if (Faulted(detail::VolumeFault::ModeSetup)) return false;
  switch (ctx.mode) {
    case kModeXts: return SetupAlgorithmKeys(ctx.algorithm, ctx.secondaryKey, ctx.secondarySchedule) == 0;
    case kModeLrw: return BuildLrwTables(ctx);
    // CBC reads its seed straight from secondaryKey on each call, so there is nothing to derive.
    case kModeCbc:
    case 4:
    case 5: return true;
    default: return false;
  }
}

// Expects the primary keys followed by equally long secondary keys, 32 + 32 bytes for AES. The
// algorithm and mode must already be set in the context.
bool SetupXtsKeys(VolumeCryptoContext& ctx, const uint8_t* keys) {
  const size_t keySize = AlgorithmKeySize(ctx.algorithm);
  if (SetupAlgorithmKeys(ctx.algorithm, keys, ctx.primarySchedule) != 0) return false;
  // Clears what a longer earlier key could leave behind the new one.
  std::memset(ctx.secondaryKey, 0, sizeof(ctx.secondaryKey));
  std::memcpy(ctx.secondaryKey, keys + keySize, keySize);
  return InitModeKeys(ctx);
}

void CipherEncryptBlock(int cipher, uint8_t* block, const uint8_t* schedule) {
  if (cipher != kCipherAes) VolumeBugCheck();
  // A schedule that the cipher refuses would leave the block in clear.
  if (aes_encrypt(block, block, EncryptSchedule(schedule)) != 0) VolumeBugCheck();
}

void CipherDecryptBlock(int cipher, uint8_t* block, const uint8_t* schedule) {
  if (cipher != kCipherAes) VolumeBugCheck();
  if (aes_decrypt(block, block, DecryptSchedule(schedule)) != 0) VolumeBugCheck();
}

void EncryptSectors(uint8_t* buffer, uint64_t firstUnit, uint64_t unitCount,
                    const VolumeCryptoContext& ctx) {
  Sectors(true, buffer, firstUnit, unitCount, ctx);
}

void DecryptSectors(uint8_t* buffer, uint64_t firstUnit, uint64_t unitCount,
                    const VolumeCryptoContext& ctx) {
  Sectors(false, buffer, firstUnit, unitCount, ctx);
}

void EncryptRegion(uint8_t* buffer, uint64_t length, const VolumeCryptoContext& ctx) {
  Region(true, buffer, length, ctx);
}

void DecryptRegion(uint8_t* buffer, uint64_t length, const VolumeCryptoContext& ctx) {
  Region(false, buffer, length, ctx);
}

// Block indexes start at 1 on the first data unit. In a normal volume unit 6 gives 1 and unit 7
// gives 33; a hidden volume counts from its own offset instead. A unit below the first one wraps
// around, as the arithmetic is unsigned.
uint64_t LrwFirstBlockIndex(const VolumeCryptoContext& ctx, uint64_t unit) {
  uint64_t first = ctx.hiddenVolume != 0 ? ctx.hiddenVolumeOffset / kDataUnitSize : kHeaderAreaUnits;
  return (unit - first) * (kDataUnitSize / kBlock) + 1;
}

namespace detail {
// Takes the block index directly, so a run may begin inside a unit. The mode is not checked here,
// but BuildLrwTables must have filled the tables.
void LrwEncrypt(uint8_t* buffer, uint64_t length, uint64_t firstIndex,
                const VolumeCryptoContext& ctx) {
  if (length % kBlock != 0) VolumeBugCheck();
  Lrw(true, buffer, length, firstIndex, ctx);
}
void LrwDecrypt(uint8_t* buffer, uint64_t length, uint64_t firstIndex,
                const VolumeCryptoContext& ctx) {
  if (length % kBlock != 0) VolumeBugCheck();
  Lrw(false, buffer, length, firstIndex, ctx);
}
}  // namespace detail

}  // namespace Norvane
