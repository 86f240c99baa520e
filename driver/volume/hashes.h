// Hash functions of the volume format: SHA-512 (FIPS 180-2), SHA-1
// (FIPS 180-1), RIPEMD-160 and Whirlpool (ISO/IEC 10118-3, Whirlpool in its
// 2003 form). Each Final writes the digest and wipes the context.
#pragma once
#include <cstddef>
#include <cstdint>

namespace Norvane {

inline constexpr size_t kSha512BlockSize = 128, kSha512DigestSize = 64;
inline constexpr size_t kSha1BlockSize = 64, kSha1DigestSize = 20;
inline constexpr size_t kRipemd160BlockSize = 64, kRipemd160DigestSize = 20;
inline constexpr size_t kWhirlpoolBlockSize = 64, kWhirlpoolDigestSize = 64;

struct Sha512Context {
  uint64_t state[8];
  uint64_t byteCount[2];  // 128-bit count of bytes, low word first
  uint8_t buffer[128];
};

struct Sha1Context {
  uint32_t state[5];
  uint64_t byteCount;
  uint8_t buffer[64];
};

struct Ripemd160Context {
  uint32_t state[5];
  uint64_t bitCount;
  uint8_t buffer[64];
};

struct WhirlpoolContext {
  uint64_t state[8];
  uint64_t bitCount[4];  // 256-bit count of bits, low word first
  uint8_t buffer[64];
  size_t bufferBits;     // bits held in buffer
};

void Sha512Init(Sha512Context& ctx);
void Sha512Update(Sha512Context& ctx, const uint8_t* data, size_t length);
void Sha512Final(Sha512Context& ctx, uint8_t digest[64]);

void Sha1Init(Sha1Context& ctx);
void Sha1Update(Sha1Context& ctx, const uint8_t* data, size_t length);
void Sha1Final(Sha1Context& ctx, uint8_t digest[20]);

void Ripemd160Init(Ripemd160Context& ctx);
void Ripemd160Update(Ripemd160Context& ctx, const uint8_t* data, size_t length);
void Ripemd160Final(Ripemd160Context& ctx, uint8_t digest[20]);

void WhirlpoolInit(WhirlpoolContext& ctx);
// Takes a count of bits. As in the reference implementation, a count that is
// not a multiple of 8 takes the low (bits mod 8) bits of the first byte and
// then whole bytes, each from its most significant bit.
void WhirlpoolAddBits(WhirlpoolContext& ctx, const uint8_t* data, size_t bits);
void WhirlpoolFinal(WhirlpoolContext& ctx, uint8_t digest[64]);

}  // namespace Norvane
