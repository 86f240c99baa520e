/*
 * Hashes a byte stream with SHA-1, block by block. Init, Update and Final must run in that order
 * on one context, whose byteCount gives both the fill of the buffer and the length in the padding.
 * Compress works on a copy of the state, held in v, and adds it back after 80 steps; Final ends by
 * wiping the context.
 */
#include <algorithm>
#include <cstring>
#include <utility>

#include "platform/byte_order.h"
#include "driver/volume/hashes.h"
#include "platform/secret_buffer.h"

namespace Norvane {
namespace {

constexpr uint32_t Rotl(uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }

template <int T>
__attribute__((always_inline)) inline void Step(uint32_t (&v)[5], uint32_t (&w)[16],
                                                const uint8_t* block) {
  // The five working variables rotate through v instead of being moved.
  constexpr int a = (80 - T) % 5, b = (81 - T) % 5, c = (82 - T) % 5, d = (83 - T) % 5,
                e = (84 - T) % 5;
  uint32_t x;
  if constexpr (T < 16) {
    x = w[T] = LoadBe32(block + 4 * T);
  } else {
    // w keeps just the last 16 schedule words, so w[T & 15] still holds word T - 16 until this
    // line replaces it. At T = 16 the sources are slots 13, 8, 2 and 0.
    x = w[T & 15] = Rotl(w[(T - 3) & 15] ^ w[(T - 8) & 15] ^ w[(T - 14) & 15] ^ w[T & 15], 1);
  }
  uint32_t f;
  uint32_t k;
  if constexpr (T < 20) {
    f = (v[b] & v[c]) | (~v[b] & v[d]);
    k = 0x5a827999;
  } else if constexpr (T < 40) {
    f = v[b] ^ v[c] ^ v[d];
    k = 0x6ed9eba1;
  } else if constexpr (T < 60) {
    f = (v[b] & v[c]) | (v[b] & v[d]) | (v[c] & v[d]);
    k = 0x8f1bbcdc;
  } else {
    f = v[b] ^ v[c] ^ v[d];
    k = 0xca62c1d6;
  }
  // The sum lands in e because the next step's a is that slot: at T = 0 it is slot 4, and (80 - 1)
  // % 5 is 4.
  v[e] += Rotl(v[a], 5) + f + k + x;
  v[b] = Rotl(v[b], 30);
}

void Compress(uint32_t state[5], const uint8_t* block) {
  uint32_t v[5];
  uint32_t w[16];
  std::memcpy(v, state, sizeof(v));
  [&]<int... T>(std::integer_sequence<int, T...>) {
    (Step<T>(v, w, block), ...);
  }(std::make_integer_sequence<int, 80>{});
  for (int i = 0; i < 5; ++i) state[i] += v[i];
  SecureWipe(v, sizeof(v));
  SecureWipe(w, sizeof(w));
}

}  // namespace

void Sha1Init(Sha1Context& ctx) {
  ctx.state[0] = 0x67452301;
  ctx.state[1] = 0xefcdab89;
  ctx.state[2] = 0x98badcfe;
  ctx.state[3] = 0x10325476;
  ctx.state[4] = 0xc3d2e1f0;
  ctx.byteCount = 0;
  std::memset(ctx.buffer, 0, sizeof(ctx.buffer));
}

void Sha1Update(Sha1Context& ctx, const uint8_t* data, size_t length) {
  if (length == 0) return;
  size_t used = static_cast<size_t>(ctx.byteCount % kSha1BlockSize);
  ctx.byteCount += length;
  if (used != 0) {
    size_t take = std::min(length, kSha1BlockSize - used);
    std::memcpy(ctx.buffer + used, data, take);
    data += take;
    length -= take;
    if (used + take < kSha1BlockSize) return;
    Compress(ctx.state, ctx.buffer);
  }
  for (; length >= kSha1BlockSize; length -= kSha1BlockSize, data += kSha1BlockSize)
    Compress(ctx.state, data);
  if (length != 0) std::memcpy(ctx.buffer, data, length);
}

void Sha1Final(Sha1Context& ctx, uint8_t digest[20]) {
  size_t used = static_cast<size_t>(ctx.byteCount % kSha1BlockSize);
  ctx.buffer[used++] = 0x80;
  // Room for the 8 length bytes is needed after the 0x80: 55 leftover bytes fit in one block, 56
  // take a second.
  if (used > kSha1BlockSize - 8) {
    std::memset(ctx.buffer + used, 0, kSha1BlockSize - used);
    Compress(ctx.state, ctx.buffer);
    used = 0;
  }
  std::memset(ctx.buffer + used, 0, kSha1BlockSize - 8 - used);
  StoreBe64(ctx.buffer + 56, ctx.byteCount << 3);
  Compress(ctx.state, ctx.buffer);
  for (int i = 0; i < 5; ++i) StoreBe32(digest + 4 * i, ctx.state[i]);
  SecureWipe(&ctx, sizeof(ctx));
}

}  // namespace Norvane
