/*
 * Computes HMAC and PBKDF2 over four hashes from one set of templates. HashOps gives each hash the
 * same static interface, HmacKeyed turns a key into two prepared hash states, and Hmac and Pbkdf2
 * start each computation from copies of those states. The exported functions only choose the hash
 * and pass their arguments on. Key-dependent temporaries are wiped before the functions return,
 * partly here and partly by each hash's Final.
 */
#include "driver/volume/hmac_pbkdf2.h"

#include <algorithm>
#include <cstring>

#include "platform/byte_order.h"
#include "driver/volume/hashes.h"
#include "platform/secret_buffer.h"

namespace Norvane {
namespace {

// Converts bytes to the bit count the Whirlpool function takes, which gives it the same signature
// as the other updates so it can be a HashOps argument. The count is a multiple of 8, so the
// partial-byte case doesn't arise.
void WhirlpoolUpdate(WhirlpoolContext& ctx, const uint8_t* data, size_t length) {
  WhirlpoolAddBits(ctx, data, length * 8);
}

// Binds a hash's context, sizes and functions at compile time. It has no state; the templates
// below use just these names, so another hash needs only another alias.
template <class Ctx, size_t Block, size_t Digest, void (*InitFn)(Ctx&),
          void (*UpdateFn)(Ctx&, const uint8_t*, size_t), void (*FinalFn)(Ctx&, uint8_t*)>
struct HashOps {
  using Context = Ctx;
  static constexpr size_t kBlock = Block;
  static constexpr size_t kDigest = Digest;
  static void Init(Ctx& c) { InitFn(c); }
  static void Update(Ctx& c, const uint8_t* d, size_t n) { UpdateFn(c, d, n); }
  static void Final(Ctx& c, uint8_t* out) { FinalFn(c, out); }
};

using Ripemd160Ops = HashOps<Ripemd160Context, kRipemd160BlockSize, kRipemd160DigestSize,
                             Ripemd160Init, Ripemd160Update, Ripemd160Final>;
using Sha512Ops =
    HashOps<Sha512Context, kSha512BlockSize, kSha512DigestSize, Sha512Init, Sha512Update, Sha512Final>;
using WhirlpoolOps = HashOps<WhirlpoolContext, kWhirlpoolBlockSize, kWhirlpoolDigestSize,
                             WhirlpoolInit, WhirlpoolUpdate, WhirlpoolFinal>;
using Sha1Ops =
    HashOps<Sha1Context, kSha1BlockSize, kSha1DigestSize, Sha1Init, Sha1Update, Sha1Final>;

// The hash states after the padded key blocks, computed once per key.
template <class H>
struct HmacKeyed {
  // State after one block of key XOR 0x36; the message is hashed on top of it.
  typename H::Context inner;
  // State after one block of key XOR 0x5c; the inner digest is hashed on top of it.
  typename H::Context outer;

  // Brings the key to exactly one block. With SHA-512, a 128-byte key is used as it is, a 129-byte
  // key becomes its 64-byte digest followed by 64 zeros, and a shorter key is padded with zeros.
  // An empty key skips the copy, so its pointer may be null.
  HmacKeyed(const uint8_t* key, size_t keyLength) {
    uint8_t k[H::kBlock] = {};
    if (keyLength > H::kBlock) {
      typename H::Context c;
      H::Init(c);
      H::Update(c, key, keyLength);
      H::Final(c, k);
    } else if (keyLength != 0) {
      std::memcpy(k, key, keyLength);
    }
    uint8_t pad[H::kBlock];
    for (size_t i = 0; i < H::kBlock; ++i) pad[i] = k[i] ^ 0x36;
    H::Init(inner);
    H::Update(inner, pad, H::kBlock);
    for (size_t i = 0; i < H::kBlock; ++i) pad[i] = k[i] ^ 0x5c;
    H::Init(outer);
    H::Update(outer, pad, H::kBlock);
    // Either buffer gives the key back, pad after an XOR with a known constant.
    SecureWipe(k, sizeof(k));
    SecureWipe(pad, sizeof(pad));
  }
  // The two states are enough to compute MACs without the key, so they are wiped like the key
  // itself.
  ~HmacKeyed() {
    SecureWipe(&inner, sizeof(inner));
    SecureWipe(&outer, sizeof(outer));
  }
  HmacKeyed(const HmacKeyed&) = delete;
  HmacKeyed& operator=(const HmacKeyed&) = delete;

  // Completes an HMAC whose inner hash has taken the data; wipes running.
  void Finish(typename H::Context& running, uint8_t out[H::kDigest]) const {
    uint8_t innerHash[H::kDigest];
    H::Final(running, innerHash);
    // Works on a copy because Final wipes its context; using outer directly would ruin the state
    // for the next call.
    typename H::Context c = outer;
    H::Update(c, innerHash, H::kDigest);
    H::Final(c, out);
    SecureWipe(innerHash, sizeof(innerHash));
  }
};

// Writes at most one digest. A shorter outputLength truncates the MAC, and a longer one leaves the
// rest of output untouched: SHA-1 with a length of 64 fills 20 bytes.
template <class H>
void Hmac(const uint8_t* key, size_t keyLength, const uint8_t* data, size_t dataLength,
          uint8_t* output, size_t outputLength) {
  HmacKeyed<H> keyed(key, keyLength);
  typename H::Context c = keyed.inner;
  H::Update(c, data, dataLength);
  uint8_t mac[H::kDigest];
  keyed.Finish(c, mac);
  std::memcpy(output, mac, std::min(outputLength, H::kDigest));
  SecureWipe(mac, sizeof(mac));
}

// Each output block is the XOR of a chain of HMACs: the first over salt and block number, each
// later one over the previous result. 100 bytes with SHA-512 take 64 from the first block and 36
// from the second. An iteration count of 0 acts like 1, since the first HMAC is computed outside
// the loop. Returns false only when stopped; blocks finished by then remain in output.
template <class H>
bool Pbkdf2(const uint8_t* password, size_t passwordLength, const uint8_t* salt, size_t saltLength,
            uint32_t iterations, uint8_t* output, size_t outputLength, uint32_t firstBlock = 1,
            const std::atomic<bool>* stop = nullptr) {
  HmacKeyed<H> keyed(password, passwordLength);
  uint8_t u[H::kDigest];
  uint8_t sum[H::kDigest];
  typename H::Context c;
  bool stopped = false;
  // The block number goes into the hash but doesn't move the output pointer. Starting at block 2
  // with SHA-512 writes bytes 64 onwards of the full result to the beginning of output.
  for (uint32_t block = firstBlock; outputLength != 0 && !stopped; ++block) {
    uint8_t index[4];
    // PBKDF2 appends the number to the salt as four big-endian bytes, so block 1 adds 00 00 00 01.
    StoreBe32(index, block);
    c = keyed.inner;
    H::Update(c, salt, saltLength);
    H::Update(c, index, sizeof(index));
    keyed.Finish(c, u);
    std::memcpy(sum, u, sizeof(sum));
    for (uint32_t i = 1; i < iterations; ++i) {
      // The flag is read at iterations 64, 128 and so on, which keeps the atomic load out of most
      // rounds; a count of 64 or less doesn't read it at all. Relaxed order is enough, as no other
      // data here depends on seeing the flag.
      if (stop != nullptr && i % 64 == 0 && stop->load(std::memory_order_relaxed)) {
        stopped = true;
        break;
      }
      // Restarting from the saved state avoids hashing the key pad again in every round.
      c = keyed.inner;
      H::Update(c, u, H::kDigest);
      // Overwriting u is fine here, because the inner hash has already taken its old value.
      keyed.Finish(c, u);
      for (size_t k = 0; k < H::kDigest; ++k) sum[k] ^= u[k];
    }
    // The break above leaves just the inner loop. Without this one, an unfinished XOR sum would be
    // copied out as if it were key material.
    if (stopped) break;
    size_t n = std::min(outputLength, H::kDigest);
    std::memcpy(output, sum, n);
    output += n;
    outputLength -= n;
  }
  // A stop leaves the loop rather than returning, so both outcomes pass through these wipes.
  SecureWipe(u, sizeof(u));
  SecureWipe(sum, sizeof(sum));
  SecureWipe(&c, sizeof(c));
  return !stopped;
}

}  // namespace

// The four HMAC functions share the truncation rule of Hmac: output receives the smaller of
// outputLength and the digest size, here 20 bytes.
void HmacRipemd160(const uint8_t* key, size_t keyLength, const uint8_t* data, size_t dataLength,
                   uint8_t* output, size_t outputLength) {
  Hmac<Ripemd160Ops>(key, keyLength, data, dataLength, output, outputLength);
}
void HmacSha512(const uint8_t* key, size_t keyLength, const uint8_t* data, size_t dataLength,
                uint8_t* output, size_t outputLength) {
  Hmac<Sha512Ops>(key, keyLength, data, dataLength, output, outputLength);
}
void HmacWhirlpool(const uint8_t* key, size_t keyLength, const uint8_t* data, size_t dataLength,
                   uint8_t* output, size_t outputLength) {
  Hmac<WhirlpoolOps>(key, keyLength, data, dataLength, output, outputLength);
}
void HmacSha1(const uint8_t* key, size_t keyLength, const uint8_t* data, size_t dataLength,
              uint8_t* output, size_t outputLength) {
  Hmac<Sha1Ops>(key, keyLength, data, dataLength, output, outputLength);
}

// These four run from block 1 without a stop flag, so the derivation can't be cut short and the
// result is dropped. With a 20-byte digest, 64 bytes of output take four blocks, the last giving
// only 4 bytes.
void Pbkdf2Ripemd160(const uint8_t* password, size_t passwordLength, const uint8_t* salt,
                     size_t saltLength, uint32_t iterations, uint8_t* output, size_t outputLength) {
  Pbkdf2<Ripemd160Ops>(password, passwordLength, salt, saltLength, iterations, output,
                       outputLength);
}
void Pbkdf2Sha512(const uint8_t* password, size_t passwordLength, const uint8_t* salt,
                  size_t saltLength, uint32_t iterations, uint8_t* output, size_t outputLength) {
  Pbkdf2<Sha512Ops>(password, passwordLength, salt, saltLength, iterations, output, outputLength);
}
void Pbkdf2Whirlpool(const uint8_t* password, size_t passwordLength, const uint8_t* salt,
                     size_t saltLength, uint32_t iterations, uint8_t* output, size_t outputLength) {
  Pbkdf2<WhirlpoolOps>(password, passwordLength, salt, saltLength, iterations, output,
                       outputLength);
}
void Pbkdf2Sha1(const uint8_t* password, size_t passwordLength, const uint8_t* salt,
                size_t saltLength, uint32_t iterations, uint8_t* output, size_t outputLength) {
  Pbkdf2<Sha1Ops>(password, passwordLength, salt, saltLength, iterations, output, outputLength);
}

// The From variants derive a part of a longer output, so separate calls can share the work. The
// caller matches firstBlock to the position: with this 20-byte digest, block 3 starts at byte 40,
// so the output pointer belongs 40 bytes into the full result.
void Pbkdf2Ripemd160From(const uint8_t* password, size_t passwordLength, const uint8_t* salt, size_t saltLength,
                         uint32_t iterations, uint8_t* output, size_t outputLength, uint32_t firstBlock) {
  Pbkdf2<Ripemd160Ops>(password, passwordLength, salt, saltLength, iterations, output, outputLength, firstBlock);
}
// Blocks are 64 bytes here, so the same firstBlock stands for a different position than with the
// 20-byte hashes.
void Pbkdf2Sha512From(const uint8_t* password, size_t passwordLength, const uint8_t* salt, size_t saltLength,
                      uint32_t iterations, uint8_t* output, size_t outputLength, uint32_t firstBlock) {
  Pbkdf2<Sha512Ops>(password, passwordLength, salt, saltLength, iterations, output, outputLength, firstBlock);
}
void Pbkdf2WhirlpoolFrom(const uint8_t* password, size_t passwordLength, const uint8_t* salt, size_t saltLength,
                         uint32_t iterations, uint8_t* output, size_t outputLength, uint32_t firstBlock) {
  Pbkdf2<WhirlpoolOps>(password, passwordLength, salt, saltLength, iterations, output, outputLength, firstBlock);
}
void Pbkdf2Sha1From(const uint8_t* password, size_t passwordLength, const uint8_t* salt, size_t saltLength,
                    uint32_t iterations, uint8_t* output, size_t outputLength, uint32_t firstBlock) {
  Pbkdf2<Sha1Ops>(password, passwordLength, salt, saltLength, iterations, output, outputLength, firstBlock);
}

// Chooses the hash at run time and passes the stop flag, which another thread may set while this
// runs. On false, output must not be used as a complete key, since the later blocks may be
// missing.
bool Pbkdf2FromUntil(Pbkdf2Hash hash, const uint8_t* password, size_t passwordLength, const uint8_t* salt,
                     size_t saltLength, uint32_t iterations, uint8_t* output, size_t outputLength,
                     uint32_t firstBlock, const std::atomic<bool>& stop) {
  switch (hash) {
    case Pbkdf2Hash::Ripemd160:
      return Pbkdf2<Ripemd160Ops>(password, passwordLength, salt, saltLength, iterations, output, outputLength,
                                  firstBlock, &stop);
    case Pbkdf2Hash::Sha512:
      return Pbkdf2<Sha512Ops>(password, passwordLength, salt, saltLength, iterations, output, outputLength,
                               firstBlock, &stop);
    case Pbkdf2Hash::Whirlpool:
      return Pbkdf2<WhirlpoolOps>(password, passwordLength, salt, saltLength, iterations, output, outputLength,
                                  firstBlock, &stop);
    case Pbkdf2Hash::Sha1:
      return Pbkdf2<Sha1Ops>(password, passwordLength, salt, saltLength, iterations, output, outputLength,
                             firstBlock, &stop);
  }
  // Reached only for a value that matches no case. Nothing has been written then, and the caller
  // sees the same false as after a stop.
  return false;
}

}  // namespace Norvane
