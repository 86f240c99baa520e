/*
 * Encrypts and decrypts channel data with AES-256 through the BCrypt interface, in CTR and in GCM
 * mode. Both ciphers get their key from OpenAesKey, keep the handles and the key object's memory
 * until Reset, and refuse to work while not open. CTR carries its position from call to call, so a
 * stream may be cut anywhere; GCM takes a record counter with each call and builds the nonce from
 * it. The self tests at the end run both against fixed answers and return 0 or the number of the
 * failed step.
 */
#include "core/net/channel_ciphers.h"

#include <algorithm>
#include <cstring>
#include <cwchar>

namespace Norvane {
namespace {

constexpr size_t kKeySize = 32;
// Bounds the key-stream buffer on the stack; longer input is cut into pieces of this size.
constexpr size_t kCtrPiece = 4096;
// Key-stream blocks of one piece: floor((4096 + 15) / 16) + 1.
constexpr size_t kCtrMaxBlocks = kCtrPiece / 16 + 1;
constexpr size_t kGcmTagSize = 16;

// The order matters: the key lives in keyObject's memory and belongs to the provider, so it is
// destroyed before either goes. Null handles are skipped, which lets a half-finished open be
// undone here too.
void ReleaseKey(BCRYPT_ALG_HANDLE& algorithm, BCRYPT_KEY_HANDLE& key, SecretBuffer& keyObject) {
  if (key != nullptr) (void)BCryptDestroyKey(key);
  if (algorithm != nullptr) (void)BCryptCloseAlgorithmProvider(algorithm, 0);
  key = nullptr;
  algorithm = nullptr;
  keyObject.Clear();
}

}  // namespace

// The outputs are overwritten without being released, so the caller must have let go of an earlier
// key; both Open methods call Reset first. On failure the handles are null and keyObject is empty.
bool OpenAesKey(std::span<const uint8_t> key, const wchar_t* chainingMode,
                BCRYPT_ALG_HANDLE& algorithm, BCRYPT_KEY_HANDLE& keyHandle, SecretBuffer& keyObject) {
  algorithm = nullptr;
  keyHandle = nullptr;
  keyObject.Clear();
  if (key.size() != kKeySize || chainingMode == nullptr) return false;
  if (!BCRYPT_SUCCESS(BCryptOpenAlgorithmProvider(&algorithm, BCRYPT_AES_ALGORITHM, nullptr, 0))) {
    algorithm = nullptr;
    return false;
  }
  // The property's size is in bytes and includes the terminating zero.
  auto modeBytes = static_cast<uint32_t>((std::wcslen(chainingMode) + 1) * sizeof(wchar_t));
  bool ok = BCRYPT_SUCCESS(BCryptSetProperty(algorithm, BCRYPT_CHAINING_MODE,
                                             reinterpret_cast<const uint8_t*>(chainingMode),
                                             modeBytes, 0));
  if (ok) {
    uint32_t objectLength = 0;
    uint32_t got = 0;
    // Without the length the provider allocates the key object itself.
    if (BCRYPT_SUCCESS(BCryptGetProperty(algorithm, BCRYPT_OBJECT_LENGTH,
                                         reinterpret_cast<uint8_t*>(&objectLength),
                                         sizeof objectLength, &got, 0)))
      keyObject.Resize(objectLength);
    ok = BCRYPT_SUCCESS(BCryptGenerateSymmetricKey(algorithm, &keyHandle, keyObject.data(),
                                                   static_cast<uint32_t>(keyObject.size()),
                                                   key.data(), static_cast<uint32_t>(key.size()), 0));
  }
  if (!ok) {
    ReleaseKey(algorithm, keyHandle, keyObject);
  }
  return ok;
}

// Counts with byte 0 as the lowest, and carries into the next byte only when one wraps to 0: ff 01
// becomes 00 02. Sixteen ff bytes wrap to zeros.
void IncrementCounterBlock(uint8_t block[16]) {
  for (int i = 0; i < 16; ++i) {
    if (++block[i] != 0) return;
  }
}

// Works in steps of eight bytes, then singly: 36 bytes take four steps and four single bytes. Both
// inputs are loaded before the store, so `output` may be the same buffer as an input; memcpy
// allows unaligned pointers.
void XorBytes(uint8_t* output, const uint8_t* input1, const uint8_t* input2, size_t count) {
  size_t i = 0;
  for (; i + 8 <= count; i += 8) {
    uint64_t a, b;
    std::memcpy(&a, input1 + i, 8);
    std::memcpy(&b, input2 + i, 8);
    a ^= b;
    std::memcpy(output + i, &a, 8);
  }
  for (; i < count; ++i) output[i] = input1[i] ^ input2[i];
}

// --- CTR ---

bool AesCtrCipher::Open(std::span<const uint8_t> keyBytes, std::span<const uint8_t, 16> start,
                        uint8_t newDirection) {
  // Lets an open cipher be opened again with another key. If the new open fails, the cipher stays
  // closed.
  Reset();
  // ECB only encrypts the counter blocks; Crypt does the counting and the XOR itself.
  if (!OpenAesKey(keyBytes, BCRYPT_CHAIN_MODE_ECB, algorithm, key, keyObject)) return false;
  std::memcpy(counterBlock.data(), start.data(), 16);
  offset = 0;
  direction = newDirection;
  valid = true;
  return true;
}

void AesCtrCipher::Reset() {
  if (!valid) return;
  ReleaseKey(algorithm, key, keyObject);
  valid = false;
}

// Encrypts or decrypts, as both are the same XOR. Between calls counterBlock is the block whose
// key stream comes next, and `offset`, 0 to 15, says how many of its bytes are used.
bool AesCtrCipher::Crypt(uint8_t* output, const uint8_t* input, size_t count) {
  if (!valid) return false;
  // The pieces no longer exceed the limit, so this recurses one level only. If a piece fails, the
  // output of those before it is already written.
  if (count > kCtrPiece) {
    for (size_t done = 0; done < count; done += kCtrPiece) {
      size_t piece = std::min(kCtrPiece, count - done);
      if (!Crypt(output + done, input + done, piece)) return false;
    }
    return true;
  }
  // All counter blocks of the piece go to the provider in one call.
  uint8_t stream[kCtrMaxBlocks * 16];
  size_t blocks = 1;
  std::memcpy(stream, counterBlock.data(), 16);
  // The extra 1 makes the last block keep at least one unused byte, so counterBlock is where the
  // next call starts. At offset 10 with 10 bytes, 21 bytes are needed: two blocks, new offset 4.
  // At offset 0 with 16 bytes there are also two blocks, and the offset is 0 again.
  while (blocks * 16 < count + offset + 1) {
    IncrementCounterBlock(counterBlock.data());
    std::memcpy(stream + blocks * 16, counterBlock.data(), 16);
    ++blocks;
  }
  uint32_t done = 0;
  auto bytes = static_cast<uint32_t>(blocks * 16);
  // No padding is asked for, so the output must be as long as the input.
  if (!BCRYPT_SUCCESS(BCryptEncrypt(key, stream, bytes, nullptr, nullptr, 0, stream, bytes, &done, 0)) ||
      done != bytes) {
    // Key stream XORed with the ciphertext gives the plaintext, so it is wiped on both ways out.
    SecureWipe(stream, bytes);
    return false;
  }
  XorBytes(output, input, stream + offset, count);
  SecureWipe(stream, bytes);
  offset = static_cast<uint8_t>((offset + count) % 16);
  return true;
}

// --- GCM ---

bool AesGcmCipher::Open(std::span<const uint8_t> keyBytes, bool sending) {
  Reset();
  if (!OpenAesKey(keyBytes, BCRYPT_CHAIN_MODE_GCM, algorithm, key, keyObject)) return false;
  encrypt = sending;
  // Stands for no record sealed yet; it also means that this very value is refused as the first
  // counter.
  lastCounter = UINT64_MAX;
  valid = true;
  return true;
}

void AesGcmCipher::Reset() {
  if (!valid) return;
  ReleaseKey(algorithm, key, keyObject);
  valid = false;
}

// Works in three ways: sealing, opening with a tag, and opening without one. The last runs the
// encryption over the ciphertext, which yields the plaintext because GCM encrypts by XOR with a
// key stream, but it verifies nothing. With a tag, a mismatch makes the result false.
bool AesGcmCipher::Crypt(uint8_t* output, const uint8_t* input, size_t count, uint64_t counter,
                         uint8_t* tag) {
  if (!valid || count > UINT32_MAX) return false;
  if (encrypt) {
    // A nonce must not be used twice under one key. This catches only an immediate repeat, so the
    // caller has to keep counters distinct. The counter is used up even if the encryption then
    // fails.
    if (counter == lastCounter) return false;
    lastCounter = counter;
  }
  uint8_t nonce[12] = {};
  // Lowest byte first: counter 100 gives 0x64 followed by eleven zero bytes.
  for (int i = 0; i < 8; ++i) nonce[i] = static_cast<uint8_t>(counter >> (8 * i));
  uint8_t scratchTag[kGcmTagSize] = {};
  BCRYPT_AUTHENTICATED_CIPHER_MODE_INFO info;
  info.pbNonce = nonce;
  info.cbNonce = sizeof nonce;
  info.pbTag = tag != nullptr ? tag : scratchTag;
  info.cbTag = kGcmTagSize;
  uint32_t done = 0;
  auto n = static_cast<uint32_t>(count);
  NTSTATUS status = (!encrypt && tag != nullptr)
                        ? BCryptDecrypt(key, input, n, &info, nullptr, 0, output, n, &done, 0)
                        : BCryptEncrypt(key, input, n, &info, nullptr, 0, output, n, &done, 0);
  return BCRYPT_SUCCESS(status);
}

void DeleteAesCtrCipher(std::unique_ptr<AesCtrCipher>& holder) {
  if (holder) holder->Reset();
  holder.reset();
}

void DeleteAesGcmCipher(std::unique_ptr<AesGcmCipher>& holder) {
  if (holder) holder->Reset();
  holder.reset();
}

// --- self tests ---

namespace {

// Known answers computed with an independent AES implementation. Key,
// plaintext and counter block 1 are those of the AES-256 CTR example of
// SP 800-38A, so the first block of ciphertext 1 is the published one.
constexpr uint8_t kTestKey[32] = {
    0x60, 0x3d, 0xeb, 0x10, 0x15, 0xca, 0x71, 0xbe, 0x2b, 0x73, 0xae, 0xf0, 0x85, 0x7d, 0x77, 0x81,
    0x1f, 0x35, 0x2c, 0x07, 0x3b, 0x61, 0x08, 0xd7, 0x2d, 0x98, 0x10, 0xa3, 0x09, 0x14, 0xdf, 0xf4};
constexpr uint8_t kCtrPlain[36] = {
    0x6b, 0xc1, 0xbe, 0xe2, 0x2e, 0x40, 0x9f, 0x96, 0xe9, 0x3d, 0x7e, 0x11, 0x73, 0x93, 0x17, 0x2a,
    0xae, 0x2d, 0x8a, 0x57, 0x1e, 0x03, 0xac, 0x9c, 0x9e, 0xb7, 0x6f, 0xac, 0x45, 0xaf, 0x8e, 0x51,
    0x30, 0xc8, 0x1c, 0x46};
constexpr uint8_t kCtrBlock1[16] = {0xf0, 0xf1, 0xf2, 0xf3, 0xf4, 0xf5, 0xf6, 0xf7,
                                    0xf8, 0xf9, 0xfa, 0xfb, 0xfc, 0xfd, 0xfe, 0xff};
// Runs through the wrap of all sixteen bytes.
constexpr uint8_t kCtrBlock2[16] = {0xfe, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
                                    0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
// Covers three counter blocks, in which only byte 0 changes: f0, f1, f2.
constexpr uint8_t kCtrCipher1[36] = {
    0x60, 0x1e, 0xc3, 0x13, 0x77, 0x57, 0x89, 0xa5, 0xb7, 0xa7, 0xf5, 0x04, 0xbb, 0xf3, 0xd2, 0x28,
    0x27, 0x4f, 0xdf, 0x42, 0x68, 0x8e, 0x0e, 0xff, 0xc8, 0x60, 0x60, 0xf2, 0x3f, 0x87, 0x2d, 0xd5,
    0xac, 0x26, 0x13, 0x34};
constexpr uint8_t kCtrCipher2[36] = {
    0x6e, 0xe3, 0xf1, 0xa7, 0x4d, 0x15, 0x76, 0x1b, 0x32, 0x5a, 0x6f, 0x80, 0x11, 0xb9, 0xa7, 0x11,
    0x95, 0x11, 0xa3, 0x76, 0xd6, 0x59, 0x88, 0x42, 0x04, 0x71, 0x69, 0x62, 0x28, 0xb2, 0xee, 0x9d,
    0xd5, 0xa0, 0xea, 0xc7};
constexpr uint64_t kGcmCounter = 100;
constexpr uint8_t kGcmPlain[20] = {'N', 'o', 'r', 'v', 'a', 'n', 'e', ' ', 'c', 'h',
                                   'a', 'n', 'n', 'e', 'l', ' ', 't', 'e', 's', 't'};
constexpr uint8_t kGcmCipher[20] = {0x01, 0xe8, 0xcb, 0x08, 0x66, 0xdb, 0x38, 0xe5, 0xc4, 0x2d,
                                    0x58, 0x86, 0xd2, 0x78, 0x4f, 0xae, 0x05, 0x5f, 0x59, 0x2b};
constexpr uint8_t kGcmTag[16] = {0xa7, 0xe1, 0x0d, 0x9b, 0x2c, 0x10, 0xa8, 0x68,
                                 0xe0, 0x8a, 0x2e, 0xf7, 0xb1, 0x33, 0xaa, 0x75};

}  // namespace

int AesCtrSelfTest() {
  AesCtrCipher cipher;
  uint8_t data[36];
  std::memcpy(data, kCtrPlain, sizeof data);
  if (!cipher.Open(kTestKey, std::span<const uint8_t, 16>(kCtrBlock1))) return 44;
  // Cuts of 10, 10 and 16 bytes fall inside blocks, so a wrongly carried offset would show in the
  // comparison.
  if (!cipher.Crypt(data, data, 10)) return 46;
  if (!cipher.Crypt(data + 10, data + 10, 10)) return 47;
  if (!cipher.Crypt(data + 20, data + 20, 16)) return 48;
  if (std::memcmp(data, kCtrCipher1, sizeof data) != 0) return 50;

  if (!cipher.Open(kTestKey, std::span<const uint8_t, 16>(kCtrBlock1))) return 53;
  if (!cipher.Crypt(data, data, sizeof data)) return 54;
  if (std::memcmp(data, kCtrPlain, sizeof data) != 0) return 55;

  if (!cipher.Open(kTestKey, std::span<const uint8_t, 16>(kCtrBlock2))) return 58;
  // `data` holds the plaintext again after the step before. The counter runs from fe ff... through
  // sixteen ff bytes to zeros.
  if (!cipher.Crypt(data, data, sizeof data)) return 61;
  if (std::memcmp(data, kCtrCipher2, sizeof data) != 0) return 63;
  return 0;
}

int AesGcmSelfTest() {
  AesGcmCipher cipher;
  uint8_t data[20];
  uint8_t tag[16] = {};
  std::memcpy(data, kGcmPlain, sizeof data);
  if (!cipher.Open(kTestKey, true)) return 114;
  if (!cipher.Crypt(data, data, sizeof data, kGcmCounter, tag)) return 116;
  if (std::memcmp(data, kGcmCipher, sizeof data) != 0) return 119;
  if (std::memcmp(tag, kGcmTag, sizeof tag) != 0) return 120;

  if (!cipher.Open(kTestKey, false)) return 123;
  uint8_t head[8];
  // Reads the first 8 bytes without a tag. It must come before the next call, which replaces the
  // ciphertext in place.
  if (!cipher.Crypt(head, data, sizeof head, kGcmCounter, nullptr)) return 124;
  if (!cipher.Crypt(data, data, sizeof data, kGcmCounter, tag)) return 125;
  if (std::memcmp(head, kGcmPlain, sizeof head) != 0) return 126;
  if (std::memcmp(data, kGcmPlain, sizeof data) != 0) return 127;
  // `data` is plaintext by now, so the tag no longer fits and the call has to fail.
  if (cipher.Crypt(data, data, sizeof data, kGcmCounter, tag)) return 130;
  return 0;
}

}  // namespace Norvane
