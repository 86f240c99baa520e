/*
 * Wraps LibTomCrypt's hashes, AES modes, triple DES and P-384 agreement behind functions that
 * return 0 or -1. The cipher and key agreement functions first run InitCryptoLibrary, which fills
 * the process-wide indexes and the math descriptor they depend on; the hashes call their algorithm
 * directly and need no registration. Cipher and generator state lives in SecretValue wrappers for
 * one call. Md4 differs in keeping its state in an object between calls.
 */
#include "core/token/crypto/crypto.h"

#define LTM_DESC
#include <tomcrypt.h>

#include <atomic>
#include <mutex>

#include "platform/system_random.h"

namespace Norvane {

namespace {

// Indexes into the library's descriptor tables. -1 means not registered, and the functions that
// need an index return -1 while it is negative.
std::atomic<int> g_aes{-1};
std::atomic<int> g_des3{-1};
std::atomic<int> g_fortuna{-1};

constexpr int kAesKeyBytes = 32;
constexpr int kDes3KeyBytes = 24;
constexpr int kP384Bytes = 48;

}  // namespace

void InitCryptoLibrary() {
  // call_once rather than a bare flag: a second thread must not see the
  // registry before it is filled.
  static std::once_flag once;
  std::call_once(once, [] {
    g_aes = register_cipher(&aes_desc);
    g_des3 = register_cipher(&des3_desc);
    g_fortuna = register_prng(&fortuna_desc);
    // The library does its elliptic curve arithmetic through this global, so it must be set before
    // the first ecc call.
    ltc_mp = ltm_desc;
  });
}

int Sha256(const uint8_t* data, uint32_t length, uint8_t digest[32]) {
  // Null data is accepted with length 0, which gives the digest of the empty message.
  if (digest == nullptr || (data == nullptr && length != 0)) return -1;
  SecretValue<hash_state> md;  // wiped when it goes
  if (sha256_init(&md.get()) != CRYPT_OK) return -1;
  if (length != 0 && sha256_process(&md.get(), data, length) != CRYPT_OK) return -1;
  if (sha256_done(&md.get(), digest) != CRYPT_OK) return -1;
  return 0;
}

// Defined here so that the header needs no LibTomCrypt types.
struct Md4::State {
  hash_state md;
};

Md4::Md4() : state_(std::make_unique<State>()) { md4_init(&state_->md); }

// Out of line because unique_ptr needs the complete State to delete it.
Md4::~Md4() = default;

int Md4::Add(const uint8_t* data, uint32_t length) {
  // Tested before the pointer, so an empty piece may come with null.
  if (length == 0) return 0;
  if (data == nullptr) return -1;
  return md4_process(&state_->md, data, length) == CRYPT_OK ? 0 : -1;
}

int Md4::Finish(uint8_t digest[16]) {
  if (digest == nullptr) return -1;
  const int rc = md4_done(&state_->md, digest) == CRYPT_OK ? 0 : -1;
  // md4_done leaves a finished state, so it is set up again even after a failure and the next Add
  // begins a new message.
  md4_init(&state_->md);
  return rc;
}

int AesCbcCrypt(const uint8_t key[32], const uint8_t iv[16], const uint8_t* input,
                uint8_t* output, uint32_t length) {
  InitCryptoLibrary();
  if (key == nullptr || iv == nullptr || length % 16 != 0 || g_aes < 0) return -1;
  // An empty buffer succeeds without a look at input or output, but key and iv must still be
  // given.
  if (length == 0) return 0;
  if (input == nullptr || output == nullptr) return -1;
  SecretValue<symmetric_CBC> cbc;  // wiped when it goes
  // The 0 leaves the number of rounds to the cipher's default, 14 for a 32-byte key.
  if (cbc_start(g_aes, iv, key, kAesKeyBytes, 0, &cbc.get()) != CRYPT_OK) return -1;
  int err = cbc_decrypt(input, output, length, &cbc.get());
  cbc_done(&cbc.get());
  return err == CRYPT_OK ? 0 : -1;
}

int AesCtrCrypt(int encrypt, const uint8_t key[32], const uint8_t counter[16],
                const uint8_t* input, uint8_t* output, uint32_t length) {
  InitCryptoLibrary();
  (void)encrypt;  // the same transformation either way
  if (key == nullptr || counter == nullptr || g_aes < 0) return -1;
  if (length == 0) return 0;
  if (input == nullptr || output == nullptr) return -1;
  SecretValue<symmetric_CTR> ctr;  // wiped when it goes
  // Counter width 16: the carry runs over the whole block, byte 0 upward.
  if (ctr_start(g_aes, counter, key, kAesKeyBytes, 0, CTR_COUNTER_LITTLE_ENDIAN | 16, &ctr.get()) !=
      CRYPT_OK) {
    return -1;
  }
  int err = ctr_encrypt(input, output, length, &ctr.get());
  ctr_done(&ctr.get());
  return err == CRYPT_OK ? 0 : -1;
}

int AesEcbCrypt(int encrypt, const uint8_t key[32], const uint8_t* input, uint8_t* output,
                uint32_t length) {
  InitCryptoLibrary();
  if (key == nullptr || length % 16 != 0 || g_aes < 0) return -1;
  if (length == 0) return 0;
  if (input == nullptr || output == nullptr) return -1;
  SecretValue<symmetric_ECB> ecb;  // wiped when it goes
  if (ecb_start(g_aes, key, kAesKeyBytes, 0, &ecb.get()) != CRYPT_OK) return -1;
  int err = encrypt ? ecb_encrypt(input, output, length, &ecb.get())
                    : ecb_decrypt(input, output, length, &ecb.get());
  ecb_done(&ecb.get());
  return err == CRYPT_OK ? 0 : -1;
}

int Des3EcbCrypt(const uint8_t key[24], const uint8_t input[8], uint8_t output[8]) {
  InitCryptoLibrary();
  if (key == nullptr || input == nullptr || output == nullptr || g_des3 < 0) return -1;
  SecretValue<symmetric_ECB> ecb;  // wiped when it goes
  if (ecb_start(g_des3, key, kDes3KeyBytes, 0, &ecb.get()) != CRYPT_OK) return -1;
  int err = ecb_encrypt(input, output, 8, &ecb.get());
  ecb_done(&ecb.get());
  return err == CRYPT_OK ? 0 : -1;
}

// Imports the peer key, seeds a generator from the system, makes a one-time key pair, derives the
// secret and exports the own public key. Once the arguments are accepted, *ownLength stays 0 until
// everything has worked. A failure before the loop leaves secret as it was passed in; a later one
// clears it.
int EcdhP384Agree(const uint8_t* peerKey, uint32_t peerLength, uint8_t* ownKey,
                  uint32_t ownCapacity, uint32_t* ownLength, SecretBuffer& secret) {
  InitCryptoLibrary();
  if (peerKey == nullptr || ownKey == nullptr || ownLength == nullptr || g_fortuna < 0 ||
      ltc_mp.name == nullptr) {
    return -1;
  }
  *ownLength = 0;

  // ecc_import checks the encoding, the curve size and that the point lies
  // on the curve; it releases its own state when it fails.
  ecc_key peer{};
  if (ecc_import(peerKey, peerLength, &peer) != CRYPT_OK) return -1;

  // Changes to 0 only after the last step, so every break below counts as failure.
  int result = -1;
  SecretBuffer seed(32);
  SecretValue<prng_state> prng;  // wiped when it goes
  bool prngStarted = false;
  ecc_key own{};
  bool ownMade = false;

  do {
    if (SystemRandom(seed.data(), seed.size()) != 0) break;
    if (fortuna_start(&prng.get()) != CRYPT_OK) break;
    prngStarted = true;
    if (fortuna_add_entropy(seed.data(), seed.size(), &prng.get()) != CRYPT_OK) break;
    // Fortuna gives output only after entropy has been added and this call has keyed it from that
    // entropy.
    if (fortuna_ready(&prng.get()) != CRYPT_OK) break;

    // The first curve of the library's table with at least 48 bytes: P-384.
    if (ecc_make_key(&prng.get(), g_fortuna, kP384Bytes, &own) != CRYPT_OK) break;
    ownMade = true;

    secret.Resize(kP384Bytes);
    unsigned long secretLength = secret.size();
    // The import accepts other curves too; a peer key that is not on the curve of own is refused
    // here.
    if (ecc_shared_secret(&own, &peer, secret.data(), &secretLength) != CRYPT_OK) break;
    if (secretLength != kP384Bytes) break;

    // Holds the room in ownKey on entry and the bytes written on return; too little room makes the
    // whole call fail.
    unsigned long exported = ownCapacity;
    if (ecc_export(ownKey, &exported, PK_PUBLIC, &own) != CRYPT_OK) break;
    *ownLength = static_cast<uint32_t>(exported);
    result = 0;
  } while (false);

  // The export can fail after the secret has been computed, so the secret is removed here.
  if (result != 0) secret.Clear();
  // The flags guard what may not have been made; peer was imported before the loop and needs no
  // flag.
  if (ownMade) ecc_free(&own);
  if (prngStarted) fortuna_done(&prng.get());
  ecc_free(&peer);
  return result;
}

}  // namespace Norvane
