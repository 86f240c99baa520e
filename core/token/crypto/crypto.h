// Stateless wrappers over LibTomCrypt for the client's symmetric
// cryptography, hashing and the P-384 key agreement. Each call sets its key
// up, processes the buffer and wipes the cipher state; nothing is cached.
// Results: 0 on success, -1 on any failure (output then undefined).
//
// AES keys are 32 bytes (AES-256), 3DES keys 24 bytes (EDE), IVs and counter
// blocks 16 bytes. No wrapper pads or removes padding.
#pragma once
#include <cstdint>
#include <memory>

#include "platform/secret_buffer.h"

namespace Norvane {

// Registers "aes", "3des", "fortuna" and LibTomMath as the math provider,
// once per process; later calls return at once. The functions below call
// it themselves, so a caller that uses them before any card still works.
void InitCryptoLibrary();

[[nodiscard]] int Sha256(const uint8_t* data, uint32_t length, uint8_t digest[32]);

// MD4 fed in pieces (block digests of files compared with a server's copy;
// not a secret, so its state is not wiped).
class Md4 {
 public:
  Md4();
  ~Md4();
  Md4(const Md4&) = delete;
  Md4& operator=(const Md4&) = delete;
  [[nodiscard]] int Add(const uint8_t* data, uint32_t length);
  // Ends the digest; the object starts afresh for the next one.
  [[nodiscard]] int Finish(uint8_t digest[16]);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// Always decrypts; length must be a multiple of 16.
[[nodiscard]] int AesCbcCrypt(const uint8_t key[32], const uint8_t iv[16], const uint8_t* input,
                uint8_t* output, uint32_t length);

// The counter is the whole 16-byte block, little-endian (byte 0 least
// significant). The first key-stream block is AES of the counter as given.
// Encryption and decryption are the same; any length.
[[nodiscard]] int AesCtrCrypt(int encrypt, const uint8_t key[32], const uint8_t counter[16],
                const uint8_t* input, uint8_t* output, uint32_t length);

// Each 16-byte block on its own; length must be a multiple of 16.
[[nodiscard]] int AesEcbCrypt(int encrypt, const uint8_t key[32], const uint8_t* input, uint8_t* output,
                uint32_t length);

// Encrypts exactly one 8-byte block.
[[nodiscard]] int Des3EcbCrypt(const uint8_t key[24], const uint8_t input[8], uint8_t output[8]);

// Ephemeral ECDH on NIST P-384 with the peer's public key in the library's
// DER form (SEQUENCE { BIT STRING 0, INTEGER 48, INTEGER x, INTEGER y }).
// Writes the own ephemeral public key in the same form (107 to 111 bytes)
// into ownKey, its length into *ownLength, and the 48-byte shared secret
// (x of the shared point, big-endian) into secret. A key of another curve,
// an undecodable key or a point off the curve gives -1.
[[nodiscard]] int EcdhP384Agree(const uint8_t* peerKey, uint32_t peerLength, uint8_t* ownKey,
                  uint32_t ownCapacity, uint32_t* ownLength, SecretBuffer& secret);

}  // namespace Norvane
