#include "driver/volume/aes.h"

#include <cpuid.h>
#include <immintrin.h>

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

#define NORVANE_AESNI __attribute__((target("aes,pclmul,sse4.1")))
// The XTS bodies and their round loops are always inlined, so that they take
// the encoding of the function built from them (there are two, below);
// forcing the small helpers too makes the legacy one slower.
#define NORVANE_AESNI_INLINE NORVANE_AESNI __attribute__((always_inline)) inline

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

// Multiplies each 128-bit lane by x^K in GF(2^128) mod x^128 + x^7 + x^2 + x + 1
// (little-endian, as XTS counts): the bits shifted out at the top come back
// times x^7 + x^2 + x + 1. No lane depends on another, so the tweaks of eight
// blocks are computed side by side instead of in one chain of doublings.
template <int K>
NORVANE_AESNI inline __m128i XtsMulPow(__m128i t) {
  static_assert(K >= 1 && K <= 57, "the folded bits must stay within 64");
  const __m128i carry = _mm_srli_epi64(t, 64 - K);
  const __m128i over = _mm_srli_si128(carry, 8);
  const __m128i fold = _mm_xor_si128(_mm_xor_si128(over, _mm_slli_epi64(over, 1)),
                                     _mm_xor_si128(_mm_slli_epi64(over, 2), _mm_slli_epi64(over, 7)));
  return _mm_xor_si128(_mm_xor_si128(_mm_slli_epi64(t, K), _mm_slli_si128(carry, 8)), fold);
}

// Times x^8: a byte's shift, the byte shifted out folded back by a carry-less
// multiplication.
NORVANE_AESNI inline __m128i XtsMulPow8(__m128i t) {
  const __m128i over = _mm_srli_si128(t, 15);
  return _mm_xor_si128(_mm_slli_si128(t, 1), _mm_clmulepi64_si128(over, _mm_cvtsi32_si128(0x87), 0x00));
}

// The tweaks of a unit's first eight blocks from its encrypted unit number.
NORVANE_AESNI inline void XtsFirstTweaks(__m128i t, __m128i* tw) {
  tw[0] = t;
  tw[1] = XtsMulPow<1>(t);
  tw[2] = XtsMulPow<2>(t);
  tw[3] = XtsMulPow<3>(t);
  tw[4] = XtsMulPow<4>(t);
  tw[5] = XtsMulPow<5>(t);
  tw[6] = XtsMulPow<6>(t);
  tw[7] = XtsMulPow<7>(t);
}

// The encrypted numbers of the units to come, eight at a time: their rounds
// overlap, so eight cost about what one does.
struct XtsUnitTweaks {
  __m128i t[8];
  size_t next = 8;
  uint64_t unit;
};

NORVANE_AESNI inline __m128i XtsNextUnitTweak(XtsUnitTweaks& u, const __m128i* tk, int tweakRounds) {
  if (u.next == 8) {
#pragma GCC unroll 8
    for (int j = 0; j < 8; ++j) u.t[j] = _mm_set_epi64x(0, static_cast<long long>(u.unit + uint64_t(j)));
    Rounds8<true>(u.t, tk, tweakRounds);
    u.unit += 8;
    u.next = 0;
  }
  return u.t[u.next++];
}

// An XTS call's round keys and encrypted unit numbers, wiped when it ends.
struct XtsCallKeys {
  __m128i k[15];
  __m128i tk[15];
  XtsUnitTweaks units;

  NORVANE_AESNI_INLINE XtsCallKeys(const AesKeySchedule& dataKey, int nr, const AesKeySchedule& tweakKey,
                                   int tweakRounds, uint64_t unit) {
    LoadKeys(dataKey, nr, k);
    LoadKeys(tweakKey, tweakRounds, tk);
    units.unit = unit;
  }
  ~XtsCallKeys() { SecureWipe(this, sizeof(*this)); }
  XtsCallKeys(const XtsCallKeys&) = delete;
  XtsCallKeys& operator=(const XtsCallKeys&) = delete;
};

// Blocks of one tail, one at a time, under the tweaks given.
template <bool Encrypt>
NORVANE_AESNI inline void XtsSingles(__m128i* p, size_t n, const __m128i* tw, const __m128i* k, int nr) {
  for (size_t j = 0; j < n; ++j) {
    __m128i b = _mm_xor_si128(_mm_loadu_si128(p + j), tw[j]);
    b = Encrypt ? EncryptOne(b, k, nr) : DecryptOne(b, k, nr);
    _mm_storeu_si128(p + j, _mm_xor_si128(b, tw[j]));
  }
}

// What the rounds of a batch work out besides: the next batch's tweaks, as
// this batch's times x^8 or as the first of a new unit, or nothing.
enum class TweakStep { None, Next, NewUnit };

NORVANE_AESNI inline __m128i XtsDouble(__m128i t) {
  // Carries: bit 63 into bit 64, bit 127 folded back as 0x87.
  const __m128i poly = _mm_set_epi32(0, 1, 0, 0x87);
  __m128i m = _mm_shuffle_epi32(_mm_srai_epi32(t, 31), 0x93);
  return _mm_xor_si128(_mm_add_epi64(t, t), _mm_and_si128(m, poly));
}

// The rounds of eight blocks under their tweaks tw, with between(r) after
// round r's instructions: work for the units the rounds leave room in. With
// UnitLane the number in *unit is encrypted under the tweak key (tk, of as
// many rounds) as a ninth block.
template <bool Encrypt, int Nr, bool UnitLane, typename Between>
NORVANE_AESNI_INLINE void Rounds8Xts(__m128i* b, const __m128i* k, const __m128i* tw, Between between,
                                     const __m128i* tk, __m128i* unit) {
  static_assert(Nr > 8);
  __m128i u;
  if (UnitLane) u = _mm_xor_si128(*unit, tk[0]);
#pragma GCC unroll 8
  for (int i = 0; i < 8; ++i) b[i] = _mm_xor_si128(b[i], k[Encrypt ? 0 : Nr]);
#pragma GCC unroll 14
  for (int r = 1; r < Nr; ++r) {
    const __m128i key = k[Encrypt ? r : Nr - r];
#pragma GCC unroll 8
    for (int i = 0; i < 8; ++i)
      b[i] = Encrypt ? _mm_aesenc_si128(b[i], key) : _mm_aesdec_si128(b[i], key);
    if (UnitLane) u = _mm_aesenc_si128(u, tk[r]);
    between(r);
  }
  if (UnitLane) *unit = _mm_aesenclast_si128(u, tk[Nr]);
  // The last round ends in adding its key: the tweak goes in with it.
  const __m128i last = k[Encrypt ? Nr : 0];
#pragma GCC unroll 8
  for (int i = 0; i < 8; ++i) {
    const __m128i key = _mm_xor_si128(last, _mm_load_si128(tw + i));
    b[i] = Encrypt ? _mm_aesenclast_si128(b[i], key) : _mm_aesdeclast_si128(b[i], key);
  }
}

// The next batch's tweaks, one a round: this batch's times x^8, or, for a
// new unit whose encrypted number next[0] holds, its first eight.
template <TweakStep Step>
struct XtsVectorSteps {
  const __m128i* cur;
  __m128i* next;
  NORVANE_AESNI_INLINE void operator()(int r) const {
    if (Step == TweakStep::Next && r <= 8) next[r - 1] = XtsMulPow8(cur[r - 1]);
    if (Step == TweakStep::NewUnit && r < 8) next[r] = XtsDouble(next[r - 1]);
  }
};

template <bool Encrypt, int Nr, TweakStep Step, bool UnitLane = false>
NORVANE_AESNI inline void Rounds8Stepping(__m128i* b, const __m128i* k, const __m128i* cur,
                                          __m128i* next, const __m128i* tk = nullptr,
                                          __m128i* unit = nullptr) {
  Rounds8Xts<Encrypt, Nr, UnitLane>(b, k, cur, XtsVectorSteps<Step>{cur, next}, tk, unit);
}

// Eight blocks a batch; a unit's 32 blocks are four batches. The tweaks of
// the next batch are worked out with the rounds of this one, so that they
// are ready when it ends.
template <bool Encrypt, int Nr>
NORVANE_AESNI_INLINE void XtsNarrowBody(
    const AesKeySchedule& dataKey, const AesKeySchedule& tweakKey, int tweakRounds, uint64_t unit,
    uint8_t* data, size_t blocks) {
  static_assert(kXtsBlocksPerUnit % 8 == 0);
  XtsCallKeys keys(dataKey, Nr, tweakKey, tweakRounds, unit);
  const __m128i* k = keys.k;
  const __m128i* tk = keys.tk;
  XtsUnitTweaks& units = keys.units;
  auto* p = reinterpret_cast<__m128i*>(data);
  alignas(16) __m128i tweaks[2][8];
  __m128i* cur = tweaks[0];
  __m128i* next = tweaks[1];
  XtsFirstTweaks(XtsNextUnitTweak(units, tk, tweakRounds), cur);
  // With a tweak key of the data key's rounds, the next unit's number is
  // encrypted with the blocks of the unit's third batch.
  const bool unitLane = tweakRounds == Nr;
  __m128i nextUnit = _mm_setzero_si128();
  size_t inUnit = 0;
  while (blocks >= 8) {
    __m128i b[8];
#pragma GCC unroll 8
    for (int j = 0; j < 8; ++j) b[j] = _mm_xor_si128(_mm_loadu_si128(p + j), cur[j]);
    inUnit += 8;
    if (inUnit == kXtsBlocksPerUnit - 8 && unitLane) {
      nextUnit = _mm_set_epi64x(0, static_cast<long long>(++unit));
      Rounds8Stepping<Encrypt, Nr, TweakStep::Next, true>(b, k, cur, next, tk, &nextUnit);
    } else if (inUnit < kXtsBlocksPerUnit) {
      Rounds8Stepping<Encrypt, Nr, TweakStep::Next>(b, k, cur, next);
    } else if (blocks > 8) {
      inUnit = 0;
      next[0] = unitLane ? nextUnit : XtsNextUnitTweak(units, tk, tweakRounds);
      Rounds8Stepping<Encrypt, Nr, TweakStep::NewUnit>(b, k, cur, next);
    } else {
      Rounds8Stepping<Encrypt, Nr, TweakStep::None>(b, k, cur, next);
    }
#pragma GCC unroll 8
    for (int j = 0; j < 8; ++j) _mm_storeu_si128(p + j, b[j]);
    std::swap(cur, next);
    p += 8;
    blocks -= 8;
  }
  XtsSingles<Encrypt>(p, blocks, cur, k, Nr);
  SecureWipe(tweaks, sizeof(tweaks));
  SecureWipe(&nextUnit, sizeof(nextUnit));
}

// The doublings of a unit's tweaks run in the integer units, one a round,
// while the vector units work through the AES rounds of the unit before:
// done with vector instructions they take issue slots the rounds need.
struct XtsTweakChain {
  uint64_t lo = 0;
  uint64_t hi = 0;
  uint64_t* out = nullptr;  // pairs, low word first: the layout of a block
  size_t left = 0;

  NORVANE_AESNI __attribute__((always_inline)) void Start(__m128i first, uint64_t* to) {
    lo = static_cast<uint64_t>(_mm_cvtsi128_si64(first));
    hi = static_cast<uint64_t>(_mm_extract_epi64(first, 1));
    out = to;
    left = kXtsBlocksPerUnit;
  }
  __attribute__((always_inline)) void Step() {
    if (left == 0) return;
    out[0] = lo;
    out[1] = hi;
    out += 2;
    --left;
    const uint64_t fold = static_cast<uint64_t>(static_cast<int64_t>(hi) >> 63) & 0x87;
    hi = (hi << 1) | (lo >> 63);
    lo = (lo << 1) ^ fold;
  }
  void Finish() {
    while (left != 0) Step();
  }
};

// A step of the chain a round.
struct XtsChainSteps {
  XtsTweakChain& chain;
  __attribute__((always_inline)) void operator()(int) const { chain.Step(); }
};

template <bool Encrypt, int Nr, bool UnitLane>
NORVANE_AESNI_INLINE void Rounds8Chained(__m128i* b, const __m128i* k, const __m128i* tw,
                                         XtsTweakChain& chain, const __m128i* tk = nullptr,
                                         __m128i* unit = nullptr) {
  Rounds8Xts<Encrypt, Nr, UnitLane>(b, k, tw, XtsChainSteps{chain}, tk, unit);
}

// Eight blocks a batch, four batches a unit, for the AVX encoding (in the
// legacy one the chain costs more than it saves). A unit's tweaks are in
// memory before it starts: the chain works out the next unit's during this
// one. With a tweak key of the data key's rounds, the next unit's number is
// encrypted with the unit's first batch; otherwise eight numbers at a time.
template <bool Encrypt, int Nr>
NORVANE_AESNI_INLINE void XtsChainBody(
    const AesKeySchedule& dataKey, const AesKeySchedule& tweakKey, int tweakRounds, uint64_t unit,
    uint8_t* data, size_t blocks) {
  static_assert(kXtsBlocksPerUnit % 8 == 0);
  XtsCallKeys keys(dataKey, Nr, tweakKey, tweakRounds, unit);
  const __m128i* k = keys.k;
  const __m128i* tk = keys.tk;
  XtsUnitTweaks& units = keys.units;
  auto* p = reinterpret_cast<__m128i*>(data);
  const bool unitLane = tweakRounds == Nr;
  alignas(16) uint64_t tweaks[2][2 * kXtsBlocksPerUnit];
  size_t cur = 0;
  XtsTweakChain chain;
  chain.Start(unitLane ? EncryptOne(_mm_set_epi64x(0, static_cast<long long>(unit)), tk, tweakRounds)
                       : XtsNextUnitTweak(units, tk, tweakRounds),
              tweaks[cur]);
  chain.Finish();
  __m128i nextUnit = _mm_setzero_si128();
  while (blocks != 0) {
    const auto* tw = reinterpret_cast<const __m128i*>(tweaks[cur]);
    uint64_t* upcoming = tweaks[cur ^ 1];
    const bool more = blocks > kXtsBlocksPerUnit;
    const size_t inUnit = more ? kXtsBlocksPerUnit : blocks;
    if (more && !unitLane) chain.Start(XtsNextUnitTweak(units, tk, tweakRounds), upcoming);
    size_t j = 0;
    for (; j + 8 <= inUnit; j += 8) {
      __m128i b[8];
#pragma GCC unroll 8
      for (int i = 0; i < 8; ++i)
        b[i] = _mm_xor_si128(_mm_loadu_si128(p + i), _mm_load_si128(tw + j + i));
      if (j == 0 && more && unitLane) {
        nextUnit = _mm_set_epi64x(0, static_cast<long long>(++unit));
        Rounds8Chained<Encrypt, Nr, true>(b, k, tw, chain, tk, &nextUnit);
        chain.Start(nextUnit, upcoming);
      } else {
        Rounds8Chained<Encrypt, Nr, false>(b, k, tw + j, chain);
      }
#pragma GCC unroll 8
      for (int i = 0; i < 8; ++i) _mm_storeu_si128(p + i, b[i]);
      p += 8;
    }
    XtsSingles<Encrypt>(p, inUnit - j, tw + j, k, Nr);
    p += inUnit - j;
    chain.Finish();
    blocks -= inUnit;
    cur ^= 1;
  }
  SecureWipe(tweaks, sizeof(tweaks));
  SecureWipe(&nextUnit, sizeof(nextUnit));
}

// The AVX encoding has three-operand forms, and with them the chain above
// beats the vector tweak steps (by about 8% on 128 units); the legacy
// encoding keeps the vector steps.
#define NORVANE_AESNI_AVX __attribute__((target("avx,aes,pclmul,sse4.1")))

template <bool Encrypt, int Nr>
NORVANE_AESNI void XtsHardwareRounds(const AesKeySchedule& dataKey, const AesKeySchedule& tweakKey,
                                     int tweakRounds, uint64_t unit, uint8_t* data, size_t blocks) {
  XtsNarrowBody<Encrypt, Nr>(dataKey, tweakKey, tweakRounds, unit, data, blocks);
}

template <bool Encrypt, int Nr>
NORVANE_AESNI_AVX void XtsAvxRounds(const AesKeySchedule& dataKey, const AesKeySchedule& tweakKey,
                                    int tweakRounds, uint64_t unit, uint8_t* data, size_t blocks) {
  XtsChainBody<Encrypt, Nr>(dataKey, tweakKey, tweakRounds, unit, data, blocks);
}

template <bool Encrypt>
void XtsHardware(bool avx, const AesKeySchedule& dataKey, int nr, const AesKeySchedule& tweakKey,
                 int tweakRounds, uint64_t unit, uint8_t* data, size_t blocks) {
  auto* rounds = avx ? (nr == 10   ? XtsAvxRounds<Encrypt, 10>
                        : nr == 12 ? XtsAvxRounds<Encrypt, 12>
                                   : XtsAvxRounds<Encrypt, 14>)
                     : (nr == 10   ? XtsHardwareRounds<Encrypt, 10>
                        : nr == 12 ? XtsHardwareRounds<Encrypt, 12>
                                   : XtsHardwareRounds<Encrypt, 14>);
  rounds(dataKey, tweakKey, tweakRounds, unit, data, blocks);
}

// ---- The same on 256-bit AES instructions (two blocks a register) ----

#define NORVANE_VAES __attribute__((target("vaes,vpclmulqdq,avx2,aes,pclmul,sse4.1")))

// As XtsMulPow8, two tweaks a register, times x^16 (two bytes).
NORVANE_VAES inline __m256i XtsMulPow16Wide(__m256i t) {
  const __m256i over = _mm256_bsrli_epi128(t, 14);
  return _mm256_xor_si256(_mm256_bslli_epi128(t, 2),
                          _mm256_clmulepi64_epi128(over, _mm256_set1_epi64x(0x87), 0x00));
}

// Times x^2, for the pairs of a new unit's first tweaks.
NORVANE_VAES inline __m256i XtsMulPow2Wide(__m256i t) {
  const __m256i carry = _mm256_srli_epi64(t, 62);
  const __m256i over = _mm256_bsrli_epi128(carry, 8);
  return _mm256_xor_si256(_mm256_xor_si256(_mm256_slli_epi64(t, 2), _mm256_bslli_epi128(carry, 8)),
                          _mm256_clmulepi64_epi128(over, _mm256_set1_epi64x(0x87), 0x00));
}

// Sixteen blocks a batch, blocks 2j and 2j + 1 in register j (the lower in the
// low half), two batches a unit; otherwise as Rounds8Stepping. For a new unit
// next[0] holds the unit's first two tweaks on entry.
template <bool Encrypt, int Nr, TweakStep Step>
NORVANE_VAES inline void Rounds8Wide(__m256i* b, const __m256i* k, const __m256i* cur, __m256i* next) {
  static_assert(Nr > 8);
#pragma GCC unroll 8
  for (int i = 0; i < 8; ++i) b[i] = _mm256_xor_si256(b[i], k[Encrypt ? 0 : Nr]);
#pragma GCC unroll 14
  for (int r = 1; r < Nr; ++r) {
    const __m256i key = k[Encrypt ? r : Nr - r];
#pragma GCC unroll 8
    for (int i = 0; i < 8; ++i)
      b[i] = Encrypt ? _mm256_aesenc_epi128(b[i], key) : _mm256_aesdec_epi128(b[i], key);
    if (Step == TweakStep::Next && r <= 8) next[r - 1] = XtsMulPow16Wide(cur[r - 1]);
    if (Step == TweakStep::NewUnit && r < 8) next[r] = XtsMulPow2Wide(next[r - 1]);
  }
  const __m256i last = k[Encrypt ? Nr : 0];
#pragma GCC unroll 8
  for (int i = 0; i < 8; ++i) {
    const __m256i key = _mm256_xor_si256(last, cur[i]);
    b[i] = Encrypt ? _mm256_aesenclast_epi128(b[i], key) : _mm256_aesdeclast_epi128(b[i], key);
  }
}

template <bool Encrypt, int Nr>
NORVANE_VAES void XtsWideRounds(const AesKeySchedule& dataKey, const AesKeySchedule& tweakKey,
                                int tweakRounds, uint64_t unit, uint8_t* data, size_t blocks) {
  static_assert(kXtsBlocksPerUnit % 16 == 0);
  __m128i k[15];
  __m128i tk[15];
  __m256i wk[15];
  LoadKeys(dataKey, Nr, k);
  LoadKeys(tweakKey, tweakRounds, tk);
  for (int r = 0; r <= Nr; ++r) wk[r] = _mm256_broadcastsi128_si256(k[r]);
  auto* p = reinterpret_cast<__m256i*>(data);
  XtsUnitTweaks units;
  units.unit = unit;
  alignas(32) __m256i tweaks[2][8];
  __m256i* cur = tweaks[0];
  __m256i* next = tweaks[1];
  {
    const __m128i t = XtsNextUnitTweak(units, tk, tweakRounds);
    cur[0] = _mm256_set_m128i(XtsDouble(t), t);
    for (int j = 1; j < 8; ++j) cur[j] = XtsMulPow2Wide(cur[j - 1]);
  }
  size_t inUnit = 0;
  while (blocks >= 16) {
    __m256i b[8];
#pragma GCC unroll 8
    for (int j = 0; j < 8; ++j) b[j] = _mm256_xor_si256(_mm256_loadu_si256(p + j), cur[j]);
    inUnit += 16;
    if (inUnit < kXtsBlocksPerUnit) {
      Rounds8Wide<Encrypt, Nr, TweakStep::Next>(b, wk, cur, next);
    } else if (blocks > 16) {
      inUnit = 0;
      const __m128i t = XtsNextUnitTweak(units, tk, tweakRounds);
      next[0] = _mm256_set_m128i(XtsDouble(t), t);
      Rounds8Wide<Encrypt, Nr, TweakStep::NewUnit>(b, wk, cur, next);
    } else {
      Rounds8Wide<Encrypt, Nr, TweakStep::None>(b, wk, cur, next);
    }
#pragma GCC unroll 8
    for (int j = 0; j < 8; ++j) _mm256_storeu_si256(p + j, b[j]);
    std::swap(cur, next);
    p += 8;
    blocks -= 16;
  }
  alignas(32) __m128i tail[16];
  std::memcpy(tail, cur, sizeof(tail));
  XtsSingles<Encrypt>(reinterpret_cast<__m128i*>(p), blocks, tail, k, Nr);
  SecureWipe(k, sizeof(k));
  SecureWipe(tk, sizeof(tk));
  SecureWipe(wk, sizeof(wk));
  SecureWipe(tweaks, sizeof(tweaks));
  SecureWipe(tail, sizeof(tail));
  SecureWipe(&units, sizeof(units));
}

template <bool Encrypt>
void XtsWide(const AesKeySchedule& dataKey, int nr, const AesKeySchedule& tweakKey,
             int tweakRounds, uint64_t unit, uint8_t* data, size_t blocks) {
  switch (nr) {
    case 10: return XtsWideRounds<Encrypt, 10>(dataKey, tweakKey, tweakRounds, unit, data, blocks);
    case 12: return XtsWideRounds<Encrypt, 12>(dataKey, tweakKey, tweakRounds, unit, data, blocks);
    default: return XtsWideRounds<Encrypt, 14>(dataKey, tweakKey, tweakRounds, unit, data, blocks);
  }
}

using detail::AesPath;

// What the processor offers, read by CPUID itself: every compiler knows it,
// while feature names for __builtin_cpu_supports differ between them.
struct CpuFeatures {
  bool aesni = false;  // with PCLMULQDQ and SSE4.1
  bool avx = false;    // with the system saving the YMM registers
  bool avx2 = false;
  bool vaes = false;   // with VPCLMULQDQ
};

CpuFeatures ReadCpuFeatures() {
  CpuFeatures f;
  unsigned a = 0, b = 0, c = 0, d = 0;
  if (!__get_cpuid(1, &a, &b, &c, &d)) return f;
  f.aesni = (c & bit_AES) && (c & bit_PCLMUL) && (c & bit_SSE4_1);
  bool ymmSaved = false;
  if (c & bit_OSXSAVE) {
    unsigned xcr0 = 0, high = 0;
    __asm__ volatile("xgetbv" : "=a"(xcr0), "=d"(high) : "c"(0));
    ymmSaved = (xcr0 & 0x6) == 0x6;  // SSE and AVX state
  }
  f.avx = ymmSaved && (c & bit_AVX);
  if (__get_cpuid_count(7, 0, &a, &b, &c, &d)) {
    f.avx2 = f.avx && (b & bit_AVX2);
    f.vaes = f.avx && (c & bit_VAES) && (c & bit_VPCLMULQDQ);
  }
  return f;
}

bool Detect(AesPath path) {
  static const CpuFeatures cpu = ReadCpuFeatures();
  switch (path) {
    case AesPath::Tables: return true;
    case AesPath::AesNi: return cpu.aesni;
    case AesPath::AesNiAvx: return cpu.aesni && cpu.avx;
    case AesPath::Vaes: return cpu.aesni && cpu.avx2 && cpu.vaes;
  }
  return false;
}

// The 256-bit path is taken only when it agrees with the 128-bit one, both
// ways, on a run through all its cases (whole batches, new units, a tail
// inside a unit): a wrong ciphertext would make volumes unreadable elsewhere.
bool WidePathAgrees() {
  constexpr size_t kBlocks = 9 * kXtsBlocksPerUnit + 20;
  AesKeySchedule dataKey;
  AesKeySchedule dataDecryptKey;
  AesKeySchedule tweakKey;
  uint8_t key[64];
  for (size_t i = 0; i < sizeof(key); ++i) key[i] = static_cast<uint8_t>(7 * i + 1);
  (void)AesExpandEncryptKey256(key, &dataKey);
  (void)AesExpandDecryptKey256(key, &dataDecryptKey);
  (void)AesExpandEncryptKey256(key + 32, &tweakKey);
  std::array<uint8_t, 16 * kBlocks> plain;
  for (size_t i = 0; i < plain.size(); ++i) plain[i] = static_cast<uint8_t>(i * 31 + i / 256);
  std::array<uint8_t, 16 * kBlocks> narrow = plain;
  std::array<uint8_t, 16 * kBlocks> wide = plain;
  const uint64_t unit = 0xFFFFFFFFFFFFFFFBull;  // the unit numbers wrap
  XtsHardware<true>(false, dataKey, 14, tweakKey, 14, unit, narrow.data(), kBlocks);
  XtsWide<true>(dataKey, 14, tweakKey, 14, unit, wide.data(), kBlocks);
  bool agree = narrow == wide;
  XtsWide<false>(dataDecryptKey, 14, tweakKey, 14, unit, wide.data(), kBlocks);
  return agree && wide == plain;
}

AesPath BestPath() {
  static const AesPath best = detail::AesPathAvailable(AesPath::Vaes) && WidePathAgrees() ? AesPath::Vaes
                              : detail::AesPathAvailable(AesPath::AesNiAvx)               ? AesPath::AesNiAvx
                              : detail::AesPathAvailable(AesPath::AesNi)                  ? AesPath::AesNi
                                                                                          : AesPath::Tables;
  return best;
}

std::atomic<AesPath>& PathSwitch() {
  static std::atomic<AesPath> path{BestPath()};
  return path;
}

inline AesPath CurrentPath() { return PathSwitch().load(std::memory_order_relaxed); }
inline bool UseHardware() { return CurrentPath() != AesPath::Tables; }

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
bool AesPathAvailable(AesPath path) noexcept {
  static const bool available[] = {Detect(AesPath::Tables), Detect(AesPath::AesNi), Detect(AesPath::AesNiAvx),
                                   Detect(AesPath::Vaes)};
  return available[static_cast<int>(path)];
}
bool AesUsePath(AesPath path) noexcept {
  if (!AesPathAvailable(path)) return false;
  PathSwitch().store(path);
  return true;
}
AesPath AesPathInUse() noexcept { return CurrentPath(); }
bool AesHardwareAvailable() noexcept { return AesPathAvailable(AesPath::AesNi); }
bool AesUseHardware(bool on) noexcept { return AesUsePath(on ? BestPath() : AesPath::Tables); }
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

namespace {

template <bool Encrypt>
int CryptBlock(const unsigned char* in, unsigned char* out, const AesKeySchedule& schedule) {
  int nr = RoundCount(schedule);
  if (nr == 0) return -1;
  if (UseHardware()) {
    uint8_t block[16];
    std::memcpy(block, in, 16);
    BlocksHardware<Encrypt>(schedule, nr, block, 1);
    std::memcpy(out, block, 16);
    SecureWipe(block, sizeof(block));
  } else {
    (Encrypt ? TableEncryptFor(nr) : TableDecryptFor(nr))(in, out, schedule.roundKeys);
  }
  return 0;
}

template <bool Encrypt>
int CryptBlocks(const AesKeySchedule& schedule, uint8_t* data, size_t blocks) {
  int nr = RoundCount(schedule);
  if (nr == 0) return -1;
  if (UseHardware()) {
    BlocksHardware<Encrypt>(schedule, nr, data, blocks);
  } else {
    BlockFn fn = Encrypt ? TableEncryptFor(nr) : TableDecryptFor(nr);
    for (size_t i = 0; i < blocks; ++i) fn(data + 16 * i, data + 16 * i, schedule.roundKeys);
  }
  return 0;
}

template <bool Encrypt>
int Xts(const AesKeySchedule& dataKey, const AesKeySchedule& tweakKey, uint64_t firstUnit, uint8_t* data,
        size_t blocks) {
  int nr = RoundCount(dataKey);
  int tweakRounds = RoundCount(tweakKey);
  if (nr == 0 || tweakRounds == 0) return -1;
  const AesPath path = CurrentPath();
  if (path == AesPath::Vaes)
    XtsWide<Encrypt>(dataKey, nr, tweakKey, tweakRounds, firstUnit, data, blocks);
  else if (path == AesPath::AesNi || path == AesPath::AesNiAvx)
    XtsHardware<Encrypt>(path == AesPath::AesNiAvx, dataKey, nr, tweakKey, tweakRounds, firstUnit, data,
                         blocks);
  else
    XtsTable<Encrypt>(dataKey, nr, tweakKey, tweakRounds, firstUnit, data, blocks);
  return 0;
}

}  // namespace

extern "C" int aes_encrypt(const unsigned char* in, unsigned char* out,
                           const AesKeySchedule* schedule) {
  return CryptBlock<true>(in, out, *schedule);
}

extern "C" int aes_decrypt(const unsigned char* in, unsigned char* out,
                           const AesKeySchedule* schedule) {
  return CryptBlock<false>(in, out, *schedule);
}

int AesEncryptBlocks(const AesKeySchedule& schedule, uint8_t* data, size_t blocks) {
  return CryptBlocks<true>(schedule, data, blocks);
}

int AesDecryptBlocks(const AesKeySchedule& schedule, uint8_t* data, size_t blocks) {
  return CryptBlocks<false>(schedule, data, blocks);
}

int AesXtsEncrypt(const AesKeySchedule& dataKey, const AesKeySchedule& tweakKey,
                  uint64_t firstUnit, uint8_t* data, size_t blocks) {
  return Xts<true>(dataKey, tweakKey, firstUnit, data, blocks);
}

int AesXtsDecrypt(const AesKeySchedule& dataKey, const AesKeySchedule& tweakKey,
                  uint64_t firstUnit, uint8_t* data, size_t blocks) {
  return Xts<false>(dataKey, tweakKey, firstUnit, data, blocks);
}

}  // namespace Norvane
