/*
 * Tests the crypto wrappers by their properties and against LibTomCrypt called directly, rather
 * than with stored vectors. Counter mode is compared with ECB over hand-written counter blocks,
 * ECB decryption with its own encryption, and the key agreement with the secret computed from the
 * peer's side. The Crypto fixture registers the library before each test; Ecdh adds a second
 * random generator and a list of keys to release.
 */
#include "core/token/crypto/crypto.h"

#include <gtest/gtest.h>
#include <tomcrypt.h>

#include <array>
#include <vector>

#include "testing/support/test_support.h"

namespace Norvane {
namespace {

using test::ToHex;

class Crypto : public testing::Test {
 protected:
  // Needed up front because some tests call the library directly, which does not register anything
  // by itself.
  void SetUp() override { InitCryptoLibrary(); }
};

TEST_F(Crypto, InitTwiceKeepsRegistry) {
  InitCryptoLibrary();
  // AES is registered first and 3DES second, so they hold slots 0 and 1. A repeated initialisation
  // must not move them.
  EXPECT_EQ(find_cipher("aes"), 0);
  EXPECT_EQ(find_cipher("3des"), 1);
  EXPECT_GE(find_prng("fortuna"), 0);
  EXPECT_STREQ(ltc_mp.name, "LibTomMath");
}

// The counter block counts little-endian over all 16 bytes: block k of the
// key stream is AES of (initial + k), so each expected key-stream block is
// built here by hand and encrypted with ECB.
TEST_F(Crypto, CtrCounterCarriesFromByteZero) {
  const uint8_t key[32] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16,
                           17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32};
  struct Case {
    const char* initial;
    std::vector<const char*> following;  // counter blocks of key-stream blocks 1, 2, ...
  };
  // The hex is in memory order, least significant byte first: ff0a is 0x0AFF, and its successor
  // 0x0B00 is written 000b. The cases include a carry through four bytes, one into the top byte
  // and the wrap from all ones to zero.
  const Case cases[] = {
      {"ff000000000000000000000000000000", {"00010000000000000000000000000000"}},
      {"ff0a0000000000000000000000000000", {"000b0000000000000000000000000000"}},
      {"feffffff000000000000000000000000",
       {"ffffffff000000000000000000000000", "00000000010000000000000000000000"}},
      {"ffffffffffffffffffffffffffffff7f", {"00000000000000000000000000000080"}},
      {"ffffffffffffffffffffffffffffffff", {"00000000000000000000000000000000"}},
      {"00000000000000000000000000000000", {"01000000000000000000000000000000"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.initial);
    // Grows into the initial block followed by its expected successors, the whole input for ECB.
    std::vector<uint8_t> counters = test::FromHex(c.initial);
    for (const char* f : c.following) {
      auto block = test::FromHex(f);
      counters.insert(counters.end(), block.begin(), block.end());
    }
    std::vector<uint8_t> stream(counters.size());
    ASSERT_EQ(AesEcbCrypt(1, key, counters.data(), stream.data(), counters.size()), 0);

    // Encrypting zeros yields the bare key stream, as XOR with zero changes nothing. AesCtrCrypt
    // reads just the first 16 bytes of counters and has to derive the later blocks itself.
    std::vector<uint8_t> zeros(counters.size()), out(counters.size());
    ASSERT_EQ(AesCtrCrypt(1, key, counters.data(), zeros.data(), out.data(), out.size()), 0);
    EXPECT_EQ(ToHex(out), ToHex(stream));
  }
}

TEST_F(Crypto, CtrAnyLengthRoundTrips) {
  const uint8_t key[32] = {0x42};
  // Starts at 0x01FFFF, so the second block already carries over two bytes and begins 00 00 02.
  const uint8_t counter[16] = {0xFF, 0xFF, 0x01};
  // Less than a block, exactly one, whole blocks, and 37 = 2 * 16 + 5 for a partial last block.
  for (uint32_t length : {1u, 5u, 16u, 37u, 64u}) {
    std::vector<uint8_t> plain(length);
    for (uint32_t i = 0; i < length; ++i) plain[i] = static_cast<uint8_t>(i * 7 + 1);
    std::vector<uint8_t> sealed(length), opened(length), again(length);
    ASSERT_EQ(AesCtrCrypt(1, key, counter, plain.data(), sealed.data(), length), 0);
    EXPECT_NE(sealed, plain);
    ASSERT_EQ(AesCtrCrypt(0, key, counter, sealed.data(), opened.data(), length), 0);
    EXPECT_EQ(opened, plain) << length;
    // Same transformation whatever the direction flag.
    ASSERT_EQ(AesCtrCrypt(0, key, counter, plain.data(), again.data(), length), 0);
    EXPECT_EQ(again, sealed) << length;
    // A prefix of a longer run equals the shorter run.
    if (length > 5) {
      std::vector<uint8_t> shortRun(5);
      ASSERT_EQ(AesCtrCrypt(1, key, counter, plain.data(), shortRun.data(), 5), 0);
      EXPECT_TRUE(std::equal(shortRun.begin(), shortRun.end(), sealed.begin()));
    }
  }
}

TEST_F(Crypto, BlockModesRefuseBadLengthsAndArguments) {
  const uint8_t key[32] = {}, iv[16] = {};
  uint8_t in[48] = {}, out[48];
  for (uint32_t length : {1u, 15u, 17u, 47u}) {
    EXPECT_EQ(AesEcbCrypt(1, key, in, out, length), -1) << length;
    EXPECT_EQ(AesEcbCrypt(0, key, in, out, length), -1) << length;
    EXPECT_EQ(AesCbcCrypt(key, iv, in, out, length), -1) << length;
  }
  // The same buffers work with a multiple of 16, so the refusals above come from the length alone.
  EXPECT_EQ(AesEcbCrypt(1, key, in, out, 48), 0);
  EXPECT_EQ(AesCbcCrypt(key, iv, in, out, 48), 0);
  // iv serves as the counter block here. Null buffers are refused because the length is not 0.
  EXPECT_EQ(AesCtrCrypt(0, key, iv, nullptr, out, 16), -1);
  EXPECT_EQ(AesCtrCrypt(0, key, iv, in, nullptr, 16), -1);
  EXPECT_EQ(AesEcbCrypt(1, nullptr, in, out, 16), -1);
}

TEST_F(Crypto, EcbDecryptInvertsEncrypt) {
  uint8_t key[32];
  for (int i = 0; i < 32; ++i) key[i] = static_cast<uint8_t>(0xA0 ^ i);
  std::array<uint8_t, 32> plain{}, sealed{}, opened{};
  // The two blocks differ, so a result with blocks repeated or swapped would show.
  for (size_t i = 0; i < plain.size(); ++i) plain[i] = static_cast<uint8_t>(i);
  ASSERT_EQ(AesEcbCrypt(1, key, plain.data(), sealed.data(), 32), 0);
  ASSERT_EQ(AesEcbCrypt(0, key, sealed.data(), opened.data(), 32), 0);
  EXPECT_EQ(opened, plain);
}

// Peer key pairs made with the library directly, to check the agreement
// from the other side.
class Ecdh : public Crypto {
 protected:
  void SetUp() override {
    Crypto::SetUp();
    // sprng reads the system's random source and keeps no state, which is why MakeKey can pass
    // null for it. Registering it again returns the slot it already has.
    sprng_ = register_prng(&sprng_desc);
    ASSERT_GE(sprng_, 0);
  }
  void TearDown() override {
    // ecc_free releases the numbers inside a key; the key object came from new and needs delete as
    // well.
    for (ecc_key* k : made_) {
      ecc_free(k);
      delete k;
    }
  }
  // size is in bytes and selects the curve: 32 for P-256, 48 for P-384, 66 for P-521. The fixture
  // owns the key, so the pointer is good until TearDown.
  ecc_key* MakeKey(int size) {
    auto* k = new ecc_key{};
    EXPECT_EQ(ecc_make_key(nullptr, sprng_, size, k), CRYPT_OK);
    made_.push_back(k);
    return k;
  }
  static std::vector<uint8_t> PublicDer(ecc_key* k) {
    std::vector<uint8_t> der(256);
    // Room on entry, bytes written on return; the vector is then cut to that length.
    unsigned long n = der.size();
    EXPECT_EQ(ecc_export(der.data(), &n, PK_PUBLIC, k), CRYPT_OK);
    der.resize(n);
    return der;
  }
  int sprng_ = -1;
  std::vector<ecc_key*> made_;
};

TEST_F(Ecdh, AgreesOnP384) {
  // Keys are random and the encoded length varies with them, hence several rounds.
  for (int round = 0; round < 3; ++round) {
    ecc_key* peer = MakeKey(48);
    std::vector<uint8_t> peerDer = PublicDer(peer);
    uint8_t own[128];
    uint32_t ownLength = 0;
    SecretBuffer secret;
    ASSERT_EQ(EcdhP384Agree(peerDer.data(), peerDer.size(), own, sizeof own, &ownLength, secret), 0);
    ASSERT_EQ(secret.size(), 48u);
    EXPECT_GE(ownLength, 107u);
    // 2 bytes of SEQUENCE header, 4 of BIT STRING, 3 for the INTEGER 48, and up to 51 for each
    // coordinate when its top bit needs a zero byte in front: 9 + 2 * 51 = 111.
    EXPECT_LE(ownLength, 111u);
    // SEQUENCE { BIT STRING 0, INTEGER 48, x, y }
    EXPECT_EQ(own[0], 0x30);
    // A BIT STRING with 7 unused bits holds the single bit 0, then come the tag and length of the
    // INTEGER whose value is own[8], 0x30 = 48.
    EXPECT_EQ(ToHex(own + 2, 6), "030207000201");
    EXPECT_EQ(own[8], 0x30);

    ecc_key ownPublic{};
    ASSERT_EQ(ecc_import(own, ownLength, &ownPublic), CRYPT_OK);
    uint8_t expected[48];
    unsigned long expectedLength = sizeof expected;
    // The peer's private key with the returned public key must lead to the same shared point.
    ASSERT_EQ(ecc_shared_secret(peer, &ownPublic, expected, &expectedLength), CRYPT_OK);
    ecc_free(&ownPublic);
    ASSERT_EQ(expectedLength, 48u);
    EXPECT_TRUE(secret.Equals({expected, 48}));
  }
}

TEST_F(Ecdh, RefusesBadPeerKeys) {
  std::vector<uint8_t> good = PublicDer(MakeKey(48));
  std::vector<uint8_t> p256 = PublicDer(MakeKey(32));
  std::vector<uint8_t> p521 = PublicDer(MakeKey(66));
  std::vector<uint8_t> truncated(good.begin(), good.end() - 1);
  std::vector<uint8_t> offCurve = good;
  offCurve.back() ^= 0x01;  // y changed, encoding still well-formed
  // Nine bytes end right after the curve size, so both coordinates are missing.
  std::vector<uint8_t> headerOnly(good.begin(), good.begin() + 9);
  std::vector<uint8_t> unknownSize = good;
  unknownSize[8] = 0x31;  // 49 bytes: no curve of that size

  const std::pair<const char*, const std::vector<uint8_t>*> cases[] = {
      {"p256", &p256},           {"truncated", &truncated}, {"off curve", &offCurve},
      {"header only", &headerOnly}, {"unknown size", &unknownSize}, {"p521", &p521},
  };
  for (const auto& [name, key] : cases) {
    uint8_t own[128];
    uint32_t ownLength = 99;
    SecretBuffer secret;
    EXPECT_EQ(EcdhP384Agree(key->data(), key->size(), own, sizeof own, &ownLength, secret), -1)
        << name;
    // Holds for both ways of failing: a refused import never touches secret, a later failure
    // clears it.
    EXPECT_TRUE(secret.empty()) << name;
  }

  uint8_t small[64];
  uint32_t ownLength = 0;
  SecretBuffer secret;
  // The peer key is good, but 64 bytes cannot hold the exported key; the secret is already
  // computed when this fails.
  EXPECT_EQ(EcdhP384Agree(good.data(), good.size(), small, sizeof small, &ownLength, secret), -1);
  EXPECT_EQ(EcdhP384Agree(good.data(), 0, small, sizeof small, &ownLength, secret), -1);
}

}  // namespace
}  // namespace Norvane
