#include "driver/volume/aes.h"

#include <wmmintrin.h>
#include <smmintrin.h>

#include <array>
#include <atomic>
#include <cstring>
#include <utility>

#include "platform/byte_order.h"
#include "platform/secret_buffer.h"

namespace Norvane {
namespace {

// ---- Tables, derived from the field GF(2^8) mod x^8 + x^4 + x^3 + x + 1 ----

constexpr uint8_t XTime(uint8_t x) {
  return static_cast<uint8_t>((x << 1) ^ ((x & 0x80) != 0 ? 0x1b : 0));
}

constexpr uint8_t Mul(uint8_t a, uint8_t b) {
  uint8_t r = 0;
  while (b != 0) {
    if ((b & 1) != 0) r ^= a;
    a = XTime(a);
    b >>= 1;
  }
  return r;
}

constexpr uint8_t Rotl8(uint8_t x, int n) {
  return static_cast<uint8_t>((x << n) | (x >> (8 - n)));
}

constexpr uint32_t Rotl32(uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }

constexpr uint32_t Word(uint8_t b0, uint8_t b1, uint8_t b2, uint8_t b3) {
  return uint32_t{b0} | (uint32_t{b1} << 8) | (uint32_t{b2} << 16) | (uint32_t{b3} << 24);
}

struct AesTables {
  uint8_t sbox[256];
  uint8_t inverse[256];
  uint32_t enc[4][256];   // inner encryption rounds
  uint32_t encLast[4][256];
  uint32_t dec[4][256];   // inner rounds of the equivalent inverse cipher
  uint32_t decLast[4][256];
};

constexpr AesTables MakeTables() {
  AesTables t{};
  // Multiplicative inverses through logarithms to the generator 3.
  uint8_t exp[256]{};
  uint8_t log[256]{};
  uint8_t p = 1;
  for (int i = 0; i < 255; ++i) {
    exp[i] = p;
    log[p] = static_cast<uint8_t>(i);
    p = Mul(p, 3);
  }
  for (int x = 0; x < 256; ++x) {
    uint8_t inv = x == 0 ? 0 : exp[(255 - log[x]) % 255];
    uint8_t s = static_cast<uint8_t>(inv ^ Rotl8(inv, 1) ^ Rotl8(inv, 2) ^ Rotl8(inv, 3) ^
                                     Rotl8(inv, 4) ^ 0x63);
    t.sbox[x] = s;
    t.inverse[s] = static_cast<uint8_t>(x);
  }
  for (int x = 0; x < 256; ++x) {
    uint8_t s = t.sbox[x];
    uint8_t si = t.inverse[x];
    uint32_t e = Word(Mul(s, 2), s, s, Mul(s, 3));
    uint32_t d = Word(Mul(si, 14), Mul(si, 9), Mul(si, 13), Mul(si, 11));
    for (int k = 0; k < 4; ++k) {
      t.enc[k][x] = k == 0 ? e : Rotl32(e, 8 * k);
      t.dec[k][x] = k == 0 ? d : Rotl32(d, 8 * k);
      t.encLast[k][x] = uint32_t{s} << (8 * k);
      t.decLast[k][x] = uint32_t{si} << (8 * k);
    }
  }
  return t;
}

alignas(64) constexpr AesTables kTables = MakeTables();

constexpr uint32_t SubWord(uint32_t w) {
  return Word(kTables.sbox[w & 0xff], kTables.sbox[(w >> 8) & 0xff],
              kTables.sbox[(w >> 16) & 0xff], kTables.sbox[w >> 24]);
}

uint32_t InvMixColumn(uint32_t w) {
  const auto& d = kTables.dec;
  const auto& s = kTables.sbox;
  return d[0][s[w & 0xff]] ^ d[1][s[(w >> 8) & 0xff]] ^ d[2][s[(w >> 16) & 0xff]] ^
         d[3][s[w >> 24]];
}

// Rounds from the info byte; 0 for an unknown marker.
int RoundCount(const AesKeySchedule& ks) {
  switch (ks.info & 0xff) {
    case 160: return 10;
    case 192: return 12;
    case 224: return 14;
    default: return 0;
  }
}

// ---- Table rounds, fully unrolled per round count ----

using State = std::array<uint32_t, 4>;

using Table = uint32_t[4][256];

// One round over a table set: the inner and last rounds differ only in the
// tables they read.
__attribute__((always_inline)) inline State EncRoundWith(const Table& t, const State& s,
                                                         const uint32_t* rk) {
  return {t[0][s[0] & 0xff] ^ t[1][(s[1] >> 8) & 0xff] ^ t[2][(s[2] >> 16) & 0xff] ^
              t[3][s[3] >> 24] ^ rk[0],
          t[0][s[1] & 0xff] ^ t[1][(s[2] >> 8) & 0xff] ^ t[2][(s[3] >> 16) & 0xff] ^
              t[3][s[0] >> 24] ^ rk[1],
          t[0][s[2] & 0xff] ^ t[1][(s[3] >> 8) & 0xff] ^ t[2][(s[0] >> 16) & 0xff] ^
              t[3][s[1] >> 24] ^ rk[2],
          t[0][s[3] & 0xff] ^ t[1][(s[0] >> 8) & 0xff] ^ t[2][(s[1] >> 16) & 0xff] ^
              t[3][s[2] >> 24] ^ rk[3]};
}

__attribute__((always_inline)) inline State DecRoundWith(const Table& t, const State& s,
                                                         const uint32_t* rk) {
  return {t[0][s[0] & 0xff] ^ t[1][(s[3] >> 8) & 0xff] ^ t[2][(s[2] >> 16) & 0xff] ^
              t[3][s[1] >> 24] ^ rk[0],
          t[0][s[1] & 0xff] ^ t[1][(s[0] >> 8) & 0xff] ^ t[2][(s[3] >> 16) & 0xff] ^
              t[3][s[2] >> 24] ^ rk[1],
          t[0][s[2] & 0xff] ^ t[1][(s[1] >> 8) & 0xff] ^ t[2][(s[0] >> 16) & 0xff] ^
              t[3][s[3] >> 24] ^ rk[2],
          t[0][s[3] & 0xff] ^ t[1][(s[2] >> 8) & 0xff] ^ t[2][(s[1] >> 16) & 0xff] ^
              t[3][s[0] >> 24] ^ rk[3]};
}

__attribute__((always_inline)) inline State EncRound(const State& s, const uint32_t* rk) {
  return EncRoundWith(kTables.enc, s, rk);
}
__attribute__((always_inline)) inline State EncLastRound(const State& s, const uint32_t* rk) {
  return EncRoundWith(kTables.encLast, s, rk);
}
__attribute__((always_inline)) inline State DecRound(const State& s, const uint32_t* rk) {
  return DecRoundWith(kTables.dec, s, rk);
}
__attribute__((always_inline)) inline State DecLastRound(const State& s, const uint32_t* rk) {
  return DecRoundWith(kTables.decLast, s, rk);
}

__attribute__((always_inline)) inline State LoadState(const uint8_t* in, const uint32_t* rk) {
  return {LoadLe32(in) ^ rk[0], LoadLe32(in + 4) ^ rk[1], LoadLe32(in + 8) ^ rk[2],
          LoadLe32(in + 12) ^ rk[3]};
}

__attribute__((always_inline)) inline void StoreState(uint8_t* out, const State& s) {
  for (int i = 0; i < 4; ++i) StoreLe32(out + 4 * i, s[i]);
}

template <int Nr>
void EncryptTable(const uint8_t* in, uint8_t* out, const uint32_t* rk) {
  State s = LoadState(in, rk);
  [&]<int... R>(std::integer_sequence<int, R...>) {
    ((s = EncRound(s, rk + 4 * (R + 1))), ...);
  }(std::make_integer_sequence<int, Nr - 1>{});
  StoreState(out, EncLastRound(s, rk + 4 * Nr));
}

template <int Nr>
void DecryptTable(const uint8_t* in, uint8_t* out, const uint32_t* rk) {
  State s = LoadState(in, rk + 4 * Nr);
  [&]<int... R>(std::integer_sequence<int, R...>) {
    ((s = DecRound(s, rk + 4 * (Nr - 1 - R))), ...);
  }(std::make_integer_sequence<int, Nr - 1>{});
  StoreState(out, DecLastRound(s, rk));
}

using BlockFn = void (*)(const uint8_t*, uint8_t*, const uint32_t*);

BlockFn TableEncryptFor(int nr) {
  return nr == 10 ? EncryptTable<10> : nr == 12 ? EncryptTable<12> : EncryptTable<14>;
}
BlockFn TableDecryptFor(int nr) {
  return nr == 10 ? DecryptTable<10> : nr == 12 ? DecryptTable<12> : DecryptTable<14>;
}

// ---- Rounds on the AES instructions ----

#define NORVANE_AESNI __attribute__((target("aes,sse4.1")))

NORVANE_AESNI inline void LoadKeys(const AesKeySchedule& ks, int nr, __m128i* k) {
  for (int r = 0; r <= nr; ++r)
    k[r] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(ks.roundKeys + 4 * r));
}

NORVANE_AESNI inline __m128i EncryptOne(__m128i b, const __m128i* k, int nr) {
  b = _mm_xor_si128(b, k[0]);
  for (int r = 1; r < nr; ++r) b = _mm_aesenc_si128(b, k[r]);
  return _mm_aesenclast_si128(b, k[nr]);
}

NORVANE_AESNI inline __m128i DecryptOne(__m128i b, const __m128i* k, int nr) {
  b = _mm_xor_si128(b, k[nr]);
  for (int r = nr - 1; r > 0; --r) b = _mm_aesdec_si128(b, k[r]);
  return _mm_aesdeclast_si128(b, k[0]);
}

// Eight blocks in flight hide the latency of the round instructions.
template <bool Encrypt>
NORVANE_AESNI inline void Rounds8(__m128i* b, const __m128i* k, int nr) {
#pragma GCC unroll 8
  for (int i = 0; i < 8; ++i) b[i] = _mm_xor_si128(b[i], k[Encrypt ? 0 : nr]);
  for (int r = 1; r < nr; ++r) {
    const __m128i key = k[Encrypt ? r : nr - r];
#pragma GCC unroll 8
    for (int i = 0; i < 8; ++i)
      b[i] = Encrypt ? _mm_aesenc_si128(b[i], key) : _mm_aesdec_si128(b[i], key);
  }
  const __m128i last = k[Encrypt ? nr : 0];
#pragma GCC unroll 8
  for (int i = 0; i < 8; ++i)
    b[i] = Encrypt ? _mm_aesenclast_si128(b[i], last) : _mm_aesdeclast_si128(b[i], last);
}

template <bool Encrypt>
NORVANE_AESNI void BlocksHardware(const AesKeySchedule& ks, int nr, uint8_t* data, size_t n) {
  __m128i k[15];
  LoadKeys(ks, nr, k);
  auto* p = reinterpret_cast<__m128i*>(data);
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    __m128i b[8];
#pragma GCC unroll 8
    for (int j = 0; j < 8; ++j) b[j] = _mm_loadu_si128(p + i + j);
    Rounds8<Encrypt>(b, k, nr);
#pragma GCC unroll 8
    for (int j = 0; j < 8; ++j) _mm_storeu_si128(p + i + j, b[j]);
  }
  for (; i < n; ++i) {
    __m128i b = _mm_loadu_si128(p + i);
    _mm_storeu_si128(p + i, Encrypt ? EncryptOne(b, k, nr) : DecryptOne(b, k, nr));
  }
  SecureWipe(k, sizeof(k));
}

NORVANE_AESNI inline __m128i XtsDouble(__m128i t) {
  // Carries: bit 63 into bit 64, bit 127 folded back as 0x87.
  const __m128i poly = _mm_set_epi32(0, 1, 0, 0x87);
  __m128i m = _mm_shuffle_epi32(_mm_srai_epi32(t, 31), 0x93);
  return _mm_xor_si128(_mm_add_epi64(t, t), _mm_and_si128(m, poly));
}

template <bool Encrypt>
NORVANE_AESNI void XtsHardware(const AesKeySchedule& dataKey, int nr,
                               const AesKeySchedule& tweakKey, int tweakRounds, uint64_t unit,
                               uint8_t* data, size_t blocks) {
  __m128i k[15];
  __m128i tk[15];
  LoadKeys(dataKey, nr, k);
  LoadKeys(tweakKey, tweakRounds, tk);
  auto* p = reinterpret_cast<__m128i*>(data);
  // The first tweaks of eight units at a time, their encryptions overlapped.
  __m128i unitTweaks[8];
  size_t nextTweak = 8;
  while (blocks != 0) {
    size_t n = blocks < kXtsBlocksPerUnit ? blocks : kXtsBlocksPerUnit;
    if (nextTweak == 8 && blocks >= 8 * kXtsBlocksPerUnit) {
#pragma GCC unroll 8
      for (int j = 0; j < 8; ++j) unitTweaks[j] = _mm_set_epi64x(0, static_cast<long long>(unit + uint64_t(j)));
      Rounds8<true>(unitTweaks, tk, tweakRounds);
      nextTweak = 0;
    }
    __m128i t = nextTweak < 8 ? unitTweaks[nextTweak++]
                              : EncryptOne(_mm_set_epi64x(0, static_cast<long long>(unit)), tk, tweakRounds);
    size_t i = 0;
    for (; i + 8 <= n; i += 8) {
      __m128i tw[8];
      __m128i b[8];
#pragma GCC unroll 8
      for (int j = 0; j < 8; ++j) {
        tw[j] = t;
        t = XtsDouble(t);
        b[j] = _mm_xor_si128(_mm_loadu_si128(p + i + j), tw[j]);
      }
      Rounds8<Encrypt>(b, k, nr);
#pragma GCC unroll 8
      for (int j = 0; j < 8; ++j) _mm_storeu_si128(p + i + j, _mm_xor_si128(b[j], tw[j]));
    }
    for (; i < n; ++i) {
      __m128i b = _mm_xor_si128(_mm_loadu_si128(p + i), t);
      b = Encrypt ? EncryptOne(b, k, nr) : DecryptOne(b, k, nr);
      _mm_storeu_si128(p + i, _mm_xor_si128(b, t));
      t = XtsDouble(t);
    }
    p += n;
    blocks -= n;
    ++unit;
  }
  SecureWipe(k, sizeof(k));
  SecureWipe(tk, sizeof(tk));
  SecureWipe(unitTweaks, sizeof(unitTweaks));
}

bool DetectHardware() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("aes") && __builtin_cpu_supports("sse4.1");
}

std::atomic<bool>& HardwareSwitch() {
  static std::atomic<bool> on{detail::AesHardwareAvailable()};
  return on;
}

inline bool UseHardware() { return HardwareSwitch().load(std::memory_order_relaxed); }

// Multiplies the little-endian 128-bit tweak by x.
inline void XtsDoubleScalar(uint64_t& lo, uint64_t& hi) {
  uint64_t carry = hi >> 63;
  hi = (hi << 1) | (lo >> 63);
  lo = (lo << 1) ^ (carry * 0x87);
}

// The tweaks of a unit are computed in one burst before its blocks.
template <bool Encrypt>
void XtsTable(const AesKeySchedule& dataKey, int nr, const AesKeySchedule& tweakKey,
              int tweakRounds, uint64_t unit, uint8_t* data, size_t blocks) {
  BlockFn fn = Encrypt ? TableEncryptFor(nr) : TableDecryptFor(nr);
  uint64_t tweaks[2 * kXtsBlocksPerUnit];
  while (blocks != 0) {
    size_t n = blocks < kXtsBlocksPerUnit ? blocks : kXtsBlocksPerUnit;
    uint8_t t[16];
    StoreLe64(t, unit);
    StoreLe64(t + 8, 0);
    TableEncryptFor(tweakRounds)(t, t, tweakKey.roundKeys);
    uint64_t lo = LoadLe64(t);
    uint64_t hi = LoadLe64(t + 8);
    for (size_t i = 0; i < n; ++i) {
      tweaks[2 * i] = lo;
      tweaks[2 * i + 1] = hi;
      XtsDoubleScalar(lo, hi);
    }
    for (size_t i = 0; i < n; ++i) {
      uint8_t* b = data + 16 * i;
      StoreLe64(b, LoadLe64(b) ^ tweaks[2 * i]);
      StoreLe64(b + 8, LoadLe64(b + 8) ^ tweaks[2 * i + 1]);
      fn(b, b, dataKey.roundKeys);
      StoreLe64(b, LoadLe64(b) ^ tweaks[2 * i]);
      StoreLe64(b + 8, LoadLe64(b + 8) ^ tweaks[2 * i + 1]);
    }
    SecureWipe(t, sizeof(t));
    data += 16 * n;
    blocks -= n;
    ++unit;
  }
  SecureWipe(tweaks, sizeof(tweaks));
}

}  // namespace

namespace detail {
bool AesHardwareAvailable() noexcept {
  static const bool available = DetectHardware();
  return available;
}
bool AesUseHardware(bool on) noexcept {
  if (on && !AesHardwareAvailable()) return false;
  HardwareSwitch().store(on);
  return true;
}
bool AesHardwareInUse() noexcept { return UseHardware(); }
}  // namespace detail

int AesExpandEncryptKey256(const uint8_t key[32], AesKeySchedule* schedule) {
  uint32_t* w = schedule->roundKeys;
  for (int i = 0; i < 8; ++i) w[i] = LoadLe32(key + 4 * i);
  uint32_t rcon = 1;
  for (int i = 8; i < 60; i += 8) {
    // RotWord on a word whose byte 0 is least significant is a right rotation.
    w[i] = w[i - 8] ^ SubWord((w[i - 1] >> 8) | (w[i - 1] << 24)) ^ rcon;
    w[i + 1] = w[i - 7] ^ w[i];
    w[i + 2] = w[i - 6] ^ w[i + 1];
    w[i + 3] = w[i - 5] ^ w[i + 2];
    rcon = XTime(static_cast<uint8_t>(rcon));
    if (i + 4 == 60) break;
    w[i + 4] = w[i - 4] ^ SubWord(w[i + 3]);
    w[i + 5] = w[i - 3] ^ w[i + 4];
    w[i + 6] = w[i - 2] ^ w[i + 5];
    w[i + 7] = w[i - 1] ^ w[i + 6];
  }
  schedule->info = 224;
  return 0;
}

int AesExpandDecryptKey256(const uint8_t key[32], AesKeySchedule* schedule) {
  (void)AesExpandEncryptKey256(key, schedule);
  for (int i = 4; i < 56; ++i) schedule->roundKeys[i] = InvMixColumn(schedule->roundKeys[i]);
  return 0;
}

extern "C" int aes_encrypt(const unsigned char* in, unsigned char* out,
                           const AesKeySchedule* schedule) {
  int nr = RoundCount(*schedule);
  if (nr == 0) return -1;
  if (UseHardware()) {
    uint8_t block[16];
    std::memcpy(block, in, 16);
    BlocksHardware<true>(*schedule, nr, block, 1);
    std::memcpy(out, block, 16);
    SecureWipe(block, sizeof(block));
  } else {
    TableEncryptFor(nr)(in, out, schedule->roundKeys);
  }
  return 0;
}

extern "C" int aes_decrypt(const unsigned char* in, unsigned char* out,
                           const AesKeySchedule* schedule) {
  int nr = RoundCount(*schedule);
  if (nr == 0) return -1;
  if (UseHardware()) {
    uint8_t block[16];
    std::memcpy(block, in, 16);
    BlocksHardware<false>(*schedule, nr, block, 1);
    std::memcpy(out, block, 16);
    SecureWipe(block, sizeof(block));
  } else {
    TableDecryptFor(nr)(in, out, schedule->roundKeys);
  }
  return 0;
}

int AesEncryptBlocks(const AesKeySchedule& schedule, uint8_t* data, size_t blocks) {
  int nr = RoundCount(schedule);
  if (nr == 0) return -1;
  if (UseHardware()) {
    BlocksHardware<true>(schedule, nr, data, blocks);
  } else {
    BlockFn fn = TableEncryptFor(nr);
    for (size_t i = 0; i < blocks; ++i) fn(data + 16 * i, data + 16 * i, schedule.roundKeys);
  }
  return 0;
}

int AesDecryptBlocks(const AesKeySchedule& schedule, uint8_t* data, size_t blocks) {
  int nr = RoundCount(schedule);
  if (nr == 0) return -1;
  if (UseHardware()) {
    BlocksHardware<false>(schedule, nr, data, blocks);
  } else {
    BlockFn fn = TableDecryptFor(nr);
    for (size_t i = 0; i < blocks; ++i) fn(data + 16 * i, data + 16 * i, schedule.roundKeys);
  }
  return 0;
}

int AesXtsEncrypt(const AesKeySchedule& dataKey, const AesKeySchedule& tweakKey,
                  uint64_t firstUnit, uint8_t* data, size_t blocks) {
  int nr = RoundCount(dataKey);
  int tweakRounds = RoundCount(tweakKey);
  if (nr == 0 || tweakRounds == 0) return -1;
  if (UseHardware())
    XtsHardware<true>(dataKey, nr, tweakKey, tweakRounds, firstUnit, data, blocks);
  else
    XtsTable<true>(dataKey, nr, tweakKey, tweakRounds, firstUnit, data, blocks);
  return 0;
}

int AesXtsDecrypt(const AesKeySchedule& dataKey, const AesKeySchedule& tweakKey,
                  uint64_t firstUnit, uint8_t* data, size_t blocks) {
  int nr = RoundCount(dataKey);
  int tweakRounds = RoundCount(tweakKey);
  if (nr == 0 || tweakRounds == 0) return -1;
  if (UseHardware())
    XtsHardware<false>(dataKey, nr, tweakKey, tweakRounds, firstUnit, data, blocks);
  else
    XtsTable<false>(dataKey, nr, tweakKey, tweakRounds, firstUnit, data, blocks);
  return 0;
}

}  // namespace Norvane
