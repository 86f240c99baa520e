#include <algorithm>
#include <cstring>

#include "platform/byte_order.h"
#include "driver/volume/hashes.h"
#include "platform/secret_buffer.h"

namespace Norvane {
namespace {

constexpr int kRounds = 10;

// GF(2^8) modulo x^8 + x^4 + x^3 + x^2 + 1.
constexpr uint8_t Mul(uint8_t a, uint8_t b) {
  uint8_t r = 0;
  while (b != 0) {
    if ((b & 1) != 0) r ^= a;
    a = static_cast<uint8_t>((a << 1) ^ ((a & 0x80) != 0 ? 0x1d : 0));
    b >>= 1;
  }
  return r;
}

struct WhirlpoolTables {
  uint64_t c[8][256];          // S-box row times the circulant matrix, rotated per column
  uint64_t roundConstants[kRounds + 1];
};

constexpr WhirlpoolTables MakeTables() {
  // The S-box of the revised design, built from the mini-boxes E, E^-1 and R.
  constexpr uint8_t e[16] = {0x1, 0xB, 0x9, 0xC, 0xD, 0x6, 0xF, 0x3,
                             0xE, 0x8, 0x7, 0x4, 0xA, 0x2, 0x5, 0x0};
  constexpr uint8_t r[16] = {0x7, 0xC, 0xB, 0xD, 0xE, 0x4, 0x9, 0xF,
                             0x6, 0x3, 0x8, 0xA, 0x2, 0x5, 0x1, 0x0};
  uint8_t eInverse[16]{};
  for (int i = 0; i < 16; ++i) eInverse[e[i]] = static_cast<uint8_t>(i);
  uint8_t sbox[256]{};
  for (int u = 0; u < 256; ++u) {
    uint8_t a = e[u >> 4];
    uint8_t b = eInverse[u & 15];
    uint8_t m = r[a ^ b];
    sbox[u] = static_cast<uint8_t>((e[a ^ m] << 4) | eInverse[b ^ m]);
  }
  constexpr uint8_t row[8] = {1, 1, 4, 1, 8, 5, 2, 9};  // circ(1, 1, 4, 1, 8, 5, 2, 9)
  WhirlpoolTables t{};
  for (int x = 0; x < 256; ++x) {
    uint64_t v = 0;
    for (int k = 0; k < 8; ++k) v = (v << 8) | Mul(sbox[x], row[k]);
    for (int k = 0; k < 8; ++k) t.c[k][x] = k == 0 ? v : (v >> (8 * k)) | (v << (64 - 8 * k));
  }
  t.roundConstants[0] = 0;
  for (int round = 1; round <= kRounds; ++round) {
    uint64_t v = 0;
    for (int k = 0; k < 8; ++k) v = (v << 8) | sbox[8 * (round - 1) + k];
    t.roundConstants[round] = v;
  }
  return t;
}

alignas(64) constexpr WhirlpoolTables kTables = MakeTables();

// One round function: substitution, cyclic permutation and linear diffusion
// through the tables, then the key addition.
__attribute__((always_inline)) inline void Rho(const uint64_t in[8], uint64_t out[8],
                                               const uint64_t key[8]) {
  const auto& c = kTables.c;
#pragma GCC unroll 8
  for (int i = 0; i < 8; ++i) {
    out[i] = c[0][in[i] >> 56] ^ c[1][(in[(i + 7) & 7] >> 48) & 0xff] ^
             c[2][(in[(i + 6) & 7] >> 40) & 0xff] ^ c[3][(in[(i + 5) & 7] >> 32) & 0xff] ^
             c[4][(in[(i + 4) & 7] >> 24) & 0xff] ^ c[5][(in[(i + 3) & 7] >> 16) & 0xff] ^
             c[6][(in[(i + 2) & 7] >> 8) & 0xff] ^ c[7][in[(i + 1) & 7] & 0xff] ^ key[i];
  }
}

void Compress(uint64_t hash[8], const uint8_t* block) {
  uint64_t m[8];
  uint64_t k[8];
  uint64_t s[8];
  uint64_t t[8];
  for (int i = 0; i < 8; ++i) {
    m[i] = LoadBe64(block + 8 * i);
    k[i] = hash[i];
    s[i] = m[i] ^ k[i];
  }
  static constexpr uint64_t kNoKey[8] = {};
#pragma GCC unroll 10
  for (int round = 1; round <= kRounds; ++round) {
    Rho(k, t, kNoKey);
    t[0] ^= kTables.roundConstants[round];
    std::memcpy(k, t, sizeof(k));
    Rho(s, t, k);
    std::memcpy(s, t, sizeof(s));
  }
  for (int i = 0; i < 8; ++i) hash[i] ^= s[i] ^ m[i];
  SecureWipe(m, sizeof(m));
  SecureWipe(k, sizeof(k));
  SecureWipe(s, sizeof(s));
  SecureWipe(t, sizeof(t));
}

void AddToCount(uint64_t count[4], uint64_t bits) {
  count[0] += bits;
  if (count[0] >= bits) return;
  for (int i = 1; i < 4 && ++count[i] == 0; ++i) {
  }
}

}  // namespace

void WhirlpoolInit(WhirlpoolContext& ctx) { std::memset(&ctx, 0, sizeof(ctx)); }

namespace {

// Appends the top n bits (1 to 8) of b behind the bits already buffered.
void PushBits(WhirlpoolContext& ctx, uint8_t b, size_t n) {
  b = static_cast<uint8_t>(b & (0xff00u >> n));
  size_t shift = ctx.bufferBits & 7;
  size_t pos = ctx.bufferBits / 8;
  if (shift == 0)
    ctx.buffer[pos] = b;
  else
    ctx.buffer[pos] |= static_cast<uint8_t>(b >> shift);
  size_t room = 8 - shift;
  size_t spill = n > room ? n - room : 0;
  ctx.bufferBits += n - spill;
  if (ctx.bufferBits == 8 * kWhirlpoolBlockSize) {
    Compress(ctx.state, ctx.buffer);
    ctx.bufferBits = 0;
  }
  if (spill != 0) {
    ctx.buffer[ctx.bufferBits / 8] = static_cast<uint8_t>(b << room);
    ctx.bufferBits += spill;
  }
}

}  // namespace

void WhirlpoolAddBits(WhirlpoolContext& ctx, const uint8_t* data, size_t bits) {
  AddToCount(ctx.bitCount, bits);
  const size_t gap = (8 - (bits & 7)) & 7;
  if (gap == 0 && (ctx.bufferBits & 7) == 0) {
    // Whole bytes onto a byte boundary: straight through.
    while (bits != 0) {
      size_t used = ctx.bufferBits / 8;
      size_t take = std::min(bits / 8, kWhirlpoolBlockSize - used);
      if (used == 0 && take == kWhirlpoolBlockSize) {
        Compress(ctx.state, data);
      } else {
        std::memcpy(ctx.buffer + used, data, take);
        ctx.bufferBits += 8 * take;
        if (ctx.bufferBits == 8 * kWhirlpoolBlockSize) {
          Compress(ctx.state, ctx.buffer);
          ctx.bufferBits = 0;
        }
      }
      data += take;
      bits -= 8 * take;
    }
    return;
  }
  // As in the reference implementation, a bit string whose length is not a
  // multiple of 8 is right-justified in its bytes: the first byte holds
  // bits mod 8 bits in its low end, the rest are whole bytes.
  while (bits != 0) {
    if (gap == 0) {
      PushBits(ctx, *data++, 8);
      bits -= 8;
    } else if (bits > 8) {
      PushBits(ctx, static_cast<uint8_t>((data[0] << gap) | (data[1] >> (8 - gap))), 8);
      ++data;
      bits -= 8;
    } else {
      PushBits(ctx, static_cast<uint8_t>(data[0] << gap), bits);
      bits = 0;
    }
  }
}

void WhirlpoolFinal(WhirlpoolContext& ctx, uint8_t digest[64]) {
  size_t pos = ctx.bufferBits / 8;
  size_t shift = ctx.bufferBits & 7;
  // The padding bit follows the last message bit.
  ctx.buffer[pos] = static_cast<uint8_t>((ctx.buffer[pos] & (0xff00u >> shift)) | (0x80u >> shift));
  ++pos;
  if (pos > kWhirlpoolBlockSize - 32) {
    std::memset(ctx.buffer + pos, 0, kWhirlpoolBlockSize - pos);
    Compress(ctx.state, ctx.buffer);
    pos = 0;
  }
  std::memset(ctx.buffer + pos, 0, kWhirlpoolBlockSize - 32 - pos);
  for (int i = 0; i < 4; ++i) StoreBe64(ctx.buffer + 32 + 8 * i, ctx.bitCount[3 - i]);
  Compress(ctx.state, ctx.buffer);
  for (int i = 0; i < 8; ++i) StoreBe64(digest + 8 * i, ctx.state[i]);
  SecureWipe(&ctx, sizeof(ctx));
}

}  // namespace Norvane
