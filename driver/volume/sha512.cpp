/*
 * Produces SHA-512 digests from data fed in pieces. Update fills ctx.buffer, compresses each
 * 128-byte block once it is complete and keeps the rest for the next call; Final adds the padding
 * and a 128-bit length, then wipes the context. The count is kept in bytes across two words, low
 * word first, and becomes bits only in Final. Init has to run before the first Update and again
 * after a Final.
 */
#include <algorithm>
#include <cstring>
#include <utility>

#include "platform/byte_order.h"
#include "driver/volume/hashes.h"
#include "platform/secret_buffer.h"

namespace Norvane {
namespace {

// First 64 bits of the fractional parts of the cube roots of the first 80
// primes.
constexpr uint64_t kRoundConstants[80] = {
    0x428a2f98d728ae22ULL, 0x7137449123ef65cdULL, 0xb5c0fbcfec4d3b2fULL, 0xe9b5dba58189dbbcULL,
    0x3956c25bf348b538ULL, 0x59f111f1b605d019ULL, 0x923f82a4af194f9bULL, 0xab1c5ed5da6d8118ULL,
    0xd807aa98a3030242ULL, 0x12835b0145706fbeULL, 0x243185be4ee4b28cULL, 0x550c7dc3d5ffb4e2ULL,
    0x72be5d74f27b896fULL, 0x80deb1fe3b1696b1ULL, 0x9bdc06a725c71235ULL, 0xc19bf174cf692694ULL,
    0xe49b69c19ef14ad2ULL, 0xefbe4786384f25e3ULL, 0x0fc19dc68b8cd5b5ULL, 0x240ca1cc77ac9c65ULL,
    0x2de92c6f592b0275ULL, 0x4a7484aa6ea6e483ULL, 0x5cb0a9dcbd41fbd4ULL, 0x76f988da831153b5ULL,
    0x983e5152ee66dfabULL, 0xa831c66d2db43210ULL, 0xb00327c898fb213fULL, 0xbf597fc7beef0ee4ULL,
    0xc6e00bf33da88fc2ULL, 0xd5a79147930aa725ULL, 0x06ca6351e003826fULL, 0x142929670a0e6e70ULL,
    0x27b70a8546d22ffcULL, 0x2e1b21385c26c926ULL, 0x4d2c6dfc5ac42aedULL, 0x53380d139d95b3dfULL,
    0x650a73548baf63deULL, 0x766a0abb3c77b2a8ULL, 0x81c2c92e47edaee6ULL, 0x92722c851482353bULL,
    0xa2bfe8a14cf10364ULL, 0xa81a664bbc423001ULL, 0xc24b8b70d0f89791ULL, 0xc76c51a30654be30ULL,
    0xd192e819d6ef5218ULL, 0xd69906245565a910ULL, 0xf40e35855771202aULL, 0x106aa07032bbd1b8ULL,
    0x19a4c116b8d2d0c8ULL, 0x1e376c085141ab53ULL, 0x2748774cdf8eeb99ULL, 0x34b0bcb5e19b48a8ULL,
    0x391c0cb3c5c95a63ULL, 0x4ed8aa4ae3418acbULL, 0x5b9cca4f7763e373ULL, 0x682e6ff3d6b2b8a3ULL,
    0x748f82ee5defb2fcULL, 0x78a5636f43172f60ULL, 0x84c87814a1f0ab72ULL, 0x8cc702081a6439ecULL,
    0x90befffa23631e28ULL, 0xa4506cebde82bde9ULL, 0xbef9a3f7b2c67915ULL, 0xc67178f2e372532bULL,
    0xca273eceea26619cULL, 0xd186b8c721c0c207ULL, 0xeada7dd6cde0eb1eULL, 0xf57d4f7fee6ed178ULL,
    0x06f067aa72176fbaULL, 0x0a637dc5a2c898a6ULL, 0x113f9804bef90daeULL, 0x1b710b35131c471bULL,
    0x28db77f523047d84ULL, 0x32caab7b40c72493ULL, 0x3c9ebe0a15c9bebcULL, 0x431d67c49c100d4cULL,
    0x4cc5d4becb3e42b6ULL, 0x597f299cfc657e2aULL, 0x5fcb6fab3ad6faecULL, 0x6c44198c4a475817ULL,
};

// Square roots of the first 8 primes, likewise.
constexpr uint64_t kInitialState[8] = {0x6a09e667f3bcc908ULL, 0xbb67ae8584caa73bULL, 0x3c6ef372fe94f82bULL, 0xa54ff53a5f1d36f1ULL, 0x510e527fade682d1ULL, 0x9b05688c2b3e6c1fULL, 0x1f83d9abfb41bd6bULL, 0x5be0cd19137e2179ULL};

// Valid for n from 1 to 63; n = 0 would shift by 64, which is undefined.
constexpr uint64_t Rotr(uint64_t x, int n) { return (x >> n) | (x << (64 - n)); }

template <int T>
__attribute__((always_inline)) inline void Step(uint64_t (&v)[8], uint64_t (&w)[16],
                                                const uint8_t* block) {
  // The eight working variables rotate through v instead of being moved.
  constexpr int a = (80 - T) % 8, b = (81 - T) % 8, c = (82 - T) % 8, d = (83 - T) % 8;
  // At T = 0, a to h are slots 0 to 7; at T = 1, a is slot 7 and e is slot 3, the two words that
  // step 0 wrote.
  constexpr int e = (84 - T) % 8, f = (85 - T) % 8, g = (86 - T) % 8, h = (87 - T) % 8;
  uint64_t x;
  if constexpr (T < 16) {
    x = w[T] = LoadBe64(block + 8 * T);
  } else {
    uint64_t w2 = w[(T - 2) & 15], w15 = w[(T - 15) & 15];
    uint64_t s0 = Rotr(w15, 1) ^ Rotr(w15, 8) ^ (w15 >> 7);
    uint64_t s1 = Rotr(w2, 19) ^ Rotr(w2, 61) ^ (w2 >> 6);
    // The += supplies word T - 16, which slot T & 15 still holds. At T = 16 it adds to slot 0,
    // from slots 14, 9 and 1.
    x = w[T & 15] += s1 + w[(T - 7) & 15] + s0;
  }
  uint64_t t1 = v[h] + (Rotr(v[e], 14) ^ Rotr(v[e], 18) ^ Rotr(v[e], 41)) +
                ((v[e] & v[f]) ^ (~v[e] & v[g])) + kRoundConstants[T] + x;
  uint64_t t2 = (Rotr(v[a], 28) ^ Rotr(v[a], 34) ^ Rotr(v[a], 39)) +
                ((v[a] & v[b]) ^ (v[a] & v[c]) ^ (v[b] & v[c]));
  // d plus t1 is the next step's e, and h becomes its a; the other six words keep their values and
  // change only their role.
  v[d] += t1;
  v[h] = t1 + t2;
}

void Compress(uint64_t state[8], const uint8_t* block) {
  uint64_t v[8];
  uint64_t w[16];
  std::memcpy(v, state, sizeof(v));
  // 80 is a multiple of 8, so after the last step v[i] lines up with state[i] again for the
  // additions below.
  [&]<int... T>(std::integer_sequence<int, T...>) {
    (Step<T>(v, w, block), ...);
  }(std::make_integer_sequence<int, 80>{});
  for (int i = 0; i < 8; ++i) state[i] += v[i];
  SecureWipe(v, sizeof(v));
  SecureWipe(w, sizeof(w));
}

}  // namespace

void Sha512Init(Sha512Context& ctx) {
  std::memcpy(ctx.state, kInitialState, sizeof(ctx.state));
  ctx.byteCount[0] = ctx.byteCount[1] = 0;
  std::memset(ctx.buffer, 0, sizeof(ctx.buffer));
}

void Sha512Update(Sha512Context& ctx, const uint8_t* data, size_t length) {
  if (length == 0) return;
  // The low word is enough, since 128 divides 2^64 and the high word adds nothing to the
  // remainder.
  size_t used = static_cast<size_t>(ctx.byteCount[0] % kSha512BlockSize);
  ctx.byteCount[0] += length;
  // An unsigned sum below the added length has wrapped, so one is carried.
  if (ctx.byteCount[0] < length) ++ctx.byteCount[1];
  if (used != 0) {
    size_t take = std::min(length, kSha512BlockSize - used);
    std::memcpy(ctx.buffer + used, data, take);
    data += take;
    length -= take;
    if (used + take < kSha512BlockSize) return;
    Compress(ctx.state, ctx.buffer);
  }
  for (; length >= kSha512BlockSize; length -= kSha512BlockSize, data += kSha512BlockSize)
    Compress(ctx.state, data);
  if (length != 0) std::memcpy(ctx.buffer, data, length);
}

void Sha512Final(Sha512Context& ctx, uint8_t digest[64]) {
  size_t used = static_cast<size_t>(ctx.byteCount[0] % kSha512BlockSize);
  ctx.buffer[used++] = 0x80;
  // 16 bytes are kept for the length: a 111-byte tail gives used = 112 and fits, a 112-byte tail
  // gives 113 and spills into a further block.
  if (used > kSha512BlockSize - 16) {
    std::memset(ctx.buffer + used, 0, kSha512BlockSize - used);
    Compress(ctx.state, ctx.buffer);
    used = 0;
  }
  std::memset(ctx.buffer + used, 0, kSha512BlockSize - 16 - used);
  // Multiplying by 8 pushes the top 3 bits of the low word into the high one, hence the shift by
  // 61.
  StoreBe64(ctx.buffer + 112, (ctx.byteCount[1] << 3) | (ctx.byteCount[0] >> 61));
  StoreBe64(ctx.buffer + 120, ctx.byteCount[0] << 3);
  Compress(ctx.state, ctx.buffer);
  for (int i = 0; i < 8; ++i) StoreBe64(digest + 8 * i, ctx.state[i]);
  SecureWipe(&ctx, sizeof(ctx));
}

}  // namespace Norvane
