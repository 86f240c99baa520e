// Record ciphers of the server channel, AES-256 on the BCrypt surface:
// AesCtrCipher encrypts the byte stream of a keyed TLS channel, and
// AesGcmCipher seals and opens whole messages on the keyed TCP channel.
// Holders are owned by the server session and used only under its lock;
// they keep no locks of their own.
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "platform/cng.h"
#include "platform/secret_buffer.h"

namespace Norvane {

// Opens a 32-byte AES key with the given chaining mode (BCRYPT_CHAIN_MODE_ECB
// or BCRYPT_CHAIN_MODE_GCM). On any failure everything made so far is
// released, the outputs are null/empty and the result is false.
bool OpenAesKey(std::span<const uint8_t> key, const wchar_t* chainingMode,
                BCRYPT_ALG_HANDLE& algorithm, BCRYPT_KEY_HANDLE& keyHandle, SecretBuffer& keyObject);

// Adds 1 to the block read as a little-endian 128-bit number (byte 0 least
// significant; the top byte wraps).
void IncrementCounterBlock(uint8_t block[16]);

// output = input1 XOR input2; any of them may be the same buffer.
void XorBytes(uint8_t* output, const uint8_t* input1, const uint8_t* input2, size_t count);

// AES-CTR with a little-endian counter over the whole block. Successive
// calls continue one key stream AES(C), AES(C+1), ... from the counter block
// C given to Open, whatever the sizes of the calls.
struct AesCtrCipher {
  uint8_t direction = 0;  // 1 once a session key is installed; informational
  bool valid = false;
  // Input of the key-stream block that holds the next unused byte.
  std::array<uint8_t, 16> counterBlock{};
  uint8_t offset = 0;  // position of that byte in its block, 0..15
  SecretBuffer keyObject;
  BCRYPT_ALG_HANDLE algorithm = nullptr;
  BCRYPT_KEY_HANDLE key = nullptr;

  AesCtrCipher() = default;
  ~AesCtrCipher() { Reset(); }
  AesCtrCipher(const AesCtrCipher&) = delete;
  AesCtrCipher& operator=(const AesCtrCipher&) = delete;

  // Resets the holder, opens the key with ECB chaining and starts the key
  // stream at `start`, offset 0.
  bool Open(std::span<const uint8_t> keyBytes, std::span<const uint8_t, 16> start,
            uint8_t newDirection = 0);
  // Destroys the key and provider; nothing when no key is loaded.
  void Reset();
  // output may equal input. False when no key is loaded or the provider
  // fails (the stream must then not be resumed).
  bool Crypt(uint8_t* output, const uint8_t* input, size_t count);
};

// AES-GCM with a 12-byte nonce (the 64-bit counter little-endian, then four
// zero bytes), a 16-byte tag and no additional data.
struct AesGcmCipher {
  bool encrypt = false;  // true for the sending cipher
  bool valid = false;
  uint64_t lastCounter = UINT64_MAX;  // counter of the last message sealed
  SecretBuffer keyObject;
  BCRYPT_ALG_HANDLE algorithm = nullptr;
  BCRYPT_KEY_HANDLE key = nullptr;

  AesGcmCipher() = default;
  ~AesGcmCipher() { Reset(); }
  AesGcmCipher(const AesGcmCipher&) = delete;
  AesGcmCipher& operator=(const AesGcmCipher&) = delete;

  // Resets the holder, opens the key with GCM chaining, sets the direction
  // and the last counter to all ones.
  bool Open(std::span<const uint8_t> keyBytes, bool sending);
  void Reset();
  // Sending cipher: seals under `counter` and writes the tag (to a scratch
  // buffer when tag is null); refuses the counter it sealed last, so no
  // nonce is ever used twice in a row. Receiving cipher: with a tag, opens
  // and verifies; without one, only applies the key stream (to read the
  // head of a record before all of it has arrived). output may equal input.
  bool Crypt(uint8_t* output, const uint8_t* input, size_t count, uint64_t counter, uint8_t* tag);
};

// Reset and free a holder; the pointer is null afterwards.
void DeleteAesCtrCipher(std::unique_ptr<AesCtrCipher>& holder);
void DeleteAesGcmCipher(std::unique_ptr<AesGcmCipher>& holder);

// Known-answer tests of both paths: 0 when they pass, else the number of
// the step that failed.
[[nodiscard]] int AesCtrSelfTest();
[[nodiscard]] int AesGcmSelfTest();

}  // namespace Norvane
