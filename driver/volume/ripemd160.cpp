/*
 * Computes RIPEMD-160 over data that arrives in pieces of any size. Init sets the chaining state,
 * Update buffers a partial block and hands whole ones to Compress, and Final pads, appends the bit
 * length and writes the digest. The fill of the buffer is not stored but worked out from bitCount,
 * so the two must change together. Final wipes the context, so Init has to come before any reuse.
 */
#include <algorithm>
#include <cstring>
#include <utility>

#include "platform/byte_order.h"
#include "driver/volume/hashes.h"
#include "platform/secret_buffer.h"

namespace Norvane {
namespace {

// Message word order and rotation amounts of the left and right lines.
constexpr uint8_t kWordLeft[80] = {
    0, 1, 2,  3,  4,  5,  6,  7,  8,  9, 10, 11, 12, 13, 14, 15,
    7, 4, 13, 1,  10, 6,  15, 3,  12, 0, 9,  5,  2,  14, 11, 8,
    3, 10, 14, 4, 9,  15, 8,  1,  2,  7, 0,  6,  13, 11, 5,  12,
    1, 9, 11, 10, 0,  8,  12, 4,  13, 3, 7,  15, 14, 5,  6,  2,
    4, 0, 5,  9,  7,  12, 2,  10, 14, 1, 3,  8,  11, 6,  15, 13};
constexpr uint8_t kWordRight[80] = {
    5,  14, 7,  0, 9, 2,  11, 4,  13, 6,  15, 8,  1,  10, 3,  12,
    6,  11, 3,  7, 0, 13, 5,  10, 14, 15, 8,  12, 4,  9,  1,  2,
    15, 5,  1,  3, 7, 14, 6,  9,  11, 8,  12, 2,  10, 0,  4,  13,
    8,  6,  4,  1, 3, 11, 15, 0,  5,  12, 2,  13, 9,  7,  10, 14,
    12, 15, 10, 4, 1, 5,  8,  7,  6,  2,  13, 14, 0,  3,  9,  11};
constexpr uint8_t kShiftLeft[80] = {
    11, 14, 15, 12, 5,  8,  7,  9,  11, 13, 14, 15, 6,  7,  9,  8,
    7,  6,  8,  13, 11, 9,  7,  15, 7,  12, 15, 9,  11, 7,  13, 12,
    11, 13, 6,  7,  14, 9,  13, 15, 14, 8,  13, 6,  5,  12, 7,  5,
    11, 12, 14, 15, 14, 15, 9,  8,  9,  14, 5,  6,  8,  6,  5,  12,
    9,  15, 5,  11, 6,  8,  13, 12, 5,  12, 13, 14, 11, 8,  5,  6};
constexpr uint8_t kShiftRight[80] = {
    8,  9,  9,  11, 13, 15, 15, 5,  7,  7,  8,  11, 14, 14, 12, 6,
    9,  13, 15, 7,  12, 8,  9,  11, 7,  7,  12, 7,  6,  15, 13, 11,
    9,  7,  15, 11, 8,  6,  6,  14, 12, 13, 5,  14, 13, 13, 7,  5,
    15, 5,  8,  11, 14, 14, 6,  14, 6,  9,  12, 9,  12, 5,  15, 8,
    8,  5,  12, 9,  12, 5,  14, 6,  8,  13, 6,  5,  15, 13, 11, 11};
constexpr uint32_t kConstLeft[5] = {0x00000000, 0x5a827999, 0x6ed9eba1, 0x8f1bbcdc, 0xa953fd4e};
constexpr uint32_t kConstRight[5] = {0x50a28be6, 0x5c4dd124, 0x6d703ef3, 0x7a6d76e9, 0x00000000};

// n must lie in 1..31, as n = 0 would shift by 32, which is undefined; the amounts used here are 5
// to 15.
constexpr uint32_t Rotl(uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }

template <int Group>
__attribute__((always_inline)) inline uint32_t F(uint32_t x, uint32_t y, uint32_t z) {
  if constexpr (Group == 0) return x ^ y ^ z;
  if constexpr (Group == 1) return (x & y) | (~x & z);
  if constexpr (Group == 2) return (x | ~y) ^ z;
  if constexpr (Group == 3) return (x & z) | (y & ~z);
  return x ^ (y | ~z);
}

// One step of both lines; the variables rotate through the arrays.
template <int J>
__attribute__((always_inline)) inline void Step(uint32_t (&l)[5], uint32_t (&r)[5],
                                                const uint32_t (&x)[16]) {
  // The roles move down one slot a step. At J = 0, a to e are slots 0 to 4; at J = 1, a is slot 4
  // and b is slot 0, the word just written.
  constexpr int a = (80 - J) % 5, b = (81 - J) % 5, c = (82 - J) % 5, d = (83 - J) % 5,
                e = (84 - J) % 5;
  constexpr int group = J / 16;
  l[a] = Rotl(l[a] + F<group>(l[b], l[c], l[d]) + x[kWordLeft[J]] + kConstLeft[group],
              kShiftLeft[J]) + l[e];
  l[c] = Rotl(l[c], 10);
  r[a] = Rotl(r[a] + F<4 - group>(r[b], r[c], r[d]) + x[kWordRight[J]] + kConstRight[group],
              kShiftRight[J]) + r[e];
  r[c] = Rotl(r[c], 10);
}

void Compress(uint32_t state[5], const uint8_t* block) {
  uint32_t x[16];
  for (int i = 0; i < 16; ++i) x[i] = LoadLe32(block + 4 * i);
  uint32_t l[5];
  uint32_t r[5];
  std::memcpy(l, state, sizeof(l));
  std::memcpy(r, state, sizeof(r));
  // The fold runs the steps strictly from 0 to 79; each reads what the ones before it wrote.
  [&]<int... J>(std::integer_sequence<int, J...>) {
    (Step<J>(l, r, x), ...);
  }(std::make_integer_sequence<int, 80>{});
  // After 80 steps (a multiple of 5) the variables are back in their slots.
  uint32_t t = state[1] + l[2] + r[3];
  state[1] = state[2] + l[3] + r[4];
  state[2] = state[3] + l[4] + r[0];
  state[3] = state[4] + l[0] + r[1];
  state[4] = state[0] + l[1] + r[2];
  // Stored last, because the old state[0] is still needed for state[4].
  state[0] = t;
  SecureWipe(x, sizeof(x));
  SecureWipe(l, sizeof(l));
  SecureWipe(r, sizeof(r));
}

}  // namespace

void Ripemd160Init(Ripemd160Context& ctx) {
  ctx.state[0] = 0x67452301;
  ctx.state[1] = 0xefcdab89;
  ctx.state[2] = 0x98badcfe;
  ctx.state[3] = 0x10325476;
  ctx.state[4] = 0xc3d2e1f0;
  ctx.bitCount = 0;
  std::memset(ctx.buffer, 0, sizeof(ctx.buffer));
}

void Ripemd160Update(Ripemd160Context& ctx, const uint8_t* data, size_t length) {
  if (length == 0) return;
  size_t used = static_cast<size_t>((ctx.bitCount >> 3) % kRipemd160BlockSize);
  ctx.bitCount += uint64_t{length} << 3;
  if (used != 0) {
    // With 60 bytes held and 10 new ones, take is 4: the full block is compressed and the other 6
    // start the buffer again at offset 0.
    size_t take = std::min(length, kRipemd160BlockSize - used);
    std::memcpy(ctx.buffer + used, data, take);
    data += take;
    length -= take;
    if (used + take < kRipemd160BlockSize) return;
    Compress(ctx.state, ctx.buffer);
  }
  for (; length >= kRipemd160BlockSize; length -= kRipemd160BlockSize, data += kRipemd160BlockSize)
    Compress(ctx.state, data);
  if (length != 0) std::memcpy(ctx.buffer, data, length);
}

void Ripemd160Final(Ripemd160Context& ctx, uint8_t digest[20]) {
  size_t used = static_cast<size_t>((ctx.bitCount >> 3) % kRipemd160BlockSize);
  ctx.buffer[used++] = 0x80;
  // The last 8 bytes hold the length. A 55-byte tail brings used to 56 and fits; a 56-byte tail
  // brings it to 57, so this block is zero-filled and compressed, and the length goes into a
  // second one.
  if (used > kRipemd160BlockSize - 8) {
    std::memset(ctx.buffer + used, 0, kRipemd160BlockSize - used);
    Compress(ctx.state, ctx.buffer);
    used = 0;
  }
  std::memset(ctx.buffer + used, 0, kRipemd160BlockSize - 8 - used);
  StoreLe64(ctx.buffer + 56, ctx.bitCount);
  Compress(ctx.state, ctx.buffer);
  for (int i = 0; i < 5; ++i) StoreLe32(digest + 4 * i, ctx.state[i]);
  SecureWipe(&ctx, sizeof(ctx));
}

}  // namespace Norvane
