/*
 * Checks the volume's cipher modes against results computed by other means: OpenSSL's own XTS, a
 * CBC chain built by hand on OpenSSL's AES and zlib's CRC-32, and the LRW primitive called with
 * explicit block indexes. The tests that encrypt first build a keyed context, then run the sector
 * or region operations in place on a copy of the plaintext, so the original stays available for
 * comparison. Byte ranges are compared as hex strings, which makes a mismatch readable in the test
 * output.
 */
#include "driver/volume/crypto_modes.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <zlib.h>

#include <cstring>

#include "driver/volume/aes.h"
#include "driver/volume/test_vectors.h"
#include "driver/volume/volume_header.h"

namespace Norvane {
namespace {

using test::RandomBytes;
using test::ToHex;
using Bytes = std::vector<uint8_t>;

// Builds a context in the order key setup needs: algorithm and mode first, then the primary
// schedules, then the secondary key, and InitModeKeys last because it derives its data from the
// mode and secondaryKey. Both vectors must hold at least 32 bytes.
CryptoContextPtr KeyedContext(int mode, const Bytes& primary, const Bytes& secondary) {
  CryptoContextPtr ctx = NewCryptoContext();
  EXPECT_TRUE(ctx);
  ctx->algorithm = 1;
  ctx->mode = mode;
  EXPECT_EQ(0, SetupAlgorithmKeys(1, primary.data(), ctx->primarySchedule));
  std::memcpy(ctx->secondaryKey, secondary.data(), 32);
  EXPECT_TRUE(InitModeKeys(*ctx));
  return ctx;
}

using test::OnEachAesPath;

TEST(CryptoModes, Tables) {
  EXPECT_EQ(1, FirstAlgorithm());
  EXPECT_EQ(0, NextAlgorithm(1));
  EXPECT_EQ("AES", AlgorithmName(1));
  EXPECT_EQ("?", AlgorithmName(0));
  EXPECT_EQ(16u, CipherBlockSize(kCipherAes));
  EXPECT_EQ(0u, CipherBlockSize(2));
  EXPECT_EQ(nullptr, FindCipher(0));
  EXPECT_EQ(kCipherAes, FirstCipherOf(1));
  EXPECT_EQ(kCipherAes, LastCipherOf(1));
  // With a single cipher in the algorithm, a walk in either direction ends after one step, so both
  // calls give 0.
  EXPECT_EQ(0, NextCipherOf(1, kCipherAes));
  EXPECT_EQ(0, PreviousCipherOf(1, kCipherAes));
  EXPECT_EQ(1, AlgorithmCipherCount(1));
  EXPECT_EQ(0, AlgorithmCipherCount(0));
  EXPECT_EQ(32u, AlgorithmKeySize(1));
  // One AES schedule for encryption and one for decryption, stored back to back.
  EXPECT_EQ(2 * sizeof(AesKeySchedule), AlgorithmScheduleSize(1));
  // The context holds its schedules in fixed arrays of this maximum, so a larger algorithm would
  // write past them.
  EXPECT_LE(AlgorithmScheduleSize(1), kMaxAlgorithmScheduleSize);
  // Allowed modes 1, 2, 3 in order; 4 and 5 by no algorithm.
  EXPECT_EQ(1, NextAllowedMode(1, 0));
  EXPECT_EQ(2, NextAllowedMode(1, 1));
  EXPECT_EQ(3, NextAllowedMode(1, 2));
  EXPECT_EQ(0, NextAllowedMode(1, 3));
  for (int mode = 1; mode <= 5; ++mode) {
    EXPECT_EQ(mode <= 3, AlgorithmAllowsMode(1, mode)) << mode;
    EXPECT_EQ(mode <= 3 ? 32u : 0u, LargestKeyForMode(mode)) << mode;
  }
}

// Algorithm 0 is the empty row and 2 lies beyond the only real algorithm. Both must give 17 like
// an unknown cipher, so a caller can tell them from the 0 of a successful setup.
TEST(CryptoModes, KeySetupRefusesUnknownIds) {
  Bytes key = RandomBytes(32, 1);
  alignas(16) uint8_t schedule[kMaxAlgorithmScheduleSize];
  EXPECT_EQ(17, SetupAlgorithmKeys(0, key.data(), schedule));
  EXPECT_EQ(17, SetupAlgorithmKeys(2, key.data(), schedule));
  EXPECT_EQ(17, SetupCipherKey(2, key.data(), schedule));
  EXPECT_EQ(0, SetupCipherKey(kCipherAes, key.data(), schedule));
}

// Every mode decrypts what it encrypted, both AES paths give the same bytes,
// and a unit encrypted alone equals the same unit inside a longer run.
TEST(CryptoModes, SectorsRoundTripAndPathsAgree) {
  // Unit 6 is where LRW indexes start at 1. The run of five from 0xFFFFFFFE crosses 2^32 at its
  // third unit, which exposes arithmetic cut to 32 bits, and the last value lies above 2^32 from
  // the start.
  const uint64_t firstUnits[] = {6, 0xFFFFFFFEull, 0x123456789ull};
  for (int mode : {kModeXts, kModeLrw, kModeCbc}) {
    for (uint64_t first : firstUnits) {
      CryptoContextPtr ctx = KeyedContext(mode, RandomBytes(32, mode), RandomBytes(32, mode + 10));
      Bytes plain = RandomBytes(5 * kDataUnitSize, static_cast<uint32_t>(first));
      std::vector<Bytes> results;
      OnEachAesPath([&] {
        Bytes run = plain;
        EncryptSectors(run.data(), first, 5, *ctx);
        EXPECT_NE(ToHex(plain), ToHex(run));
        // Bytes 1024 to 1535, the third unit of the run, so its number has to be first + 2 to give
        // the same ciphertext.
        Bytes alone(plain.begin() + 2 * kDataUnitSize, plain.begin() + 3 * kDataUnitSize);
        EncryptSectors(alone.data(), first + 2, 1, *ctx);
        EXPECT_EQ(ToHex(alone), ToHex({run.data() + 2 * kDataUnitSize, kDataUnitSize}))
            << "mode " << mode;
        // The ciphertext is copied before the buffer is decrypted in place; the loop after the
        // callback compares these copies across the AES paths.
        results.push_back(run);
        DecryptSectors(run.data(), first, 5, *ctx);
        EXPECT_EQ(ToHex(plain), ToHex(run)) << "mode " << mode;

        // 448 bytes are 28 cipher blocks but less than one data unit, so this covers the region
        // functions on a length the sector functions can't take.
        Bytes region(plain.begin(), plain.begin() + 448);
        EncryptRegion(region.data(), region.size(), *ctx);
        DecryptRegion(region.data(), region.size(), *ctx);
        EXPECT_EQ(ToHex({plain.data(), 448}), ToHex(region)) << "mode " << mode;
      });
      for (const auto& r : results) EXPECT_EQ(ToHex(results[0]), ToHex(r)) << "mode " << mode;
    }
  }
}

TEST(CryptoModes, XtsSectorsMatchOpenSsl) {
  Bytes key = RandomBytes(64, 3);
  // OpenSSL takes the XTS key as data key followed by tweak key, so splitting the same 64 bytes in
  // half gives the context matching keys.
  CryptoContextPtr ctx = KeyedContext(kModeXts, Bytes(key.begin(), key.begin() + 32),
                                      Bytes(key.begin() + 32, key.end()));
  const uint64_t first = 0x1FFFFFFFFull;  // crosses into the high word of the tweak input
  Bytes plain = RandomBytes(3 * kDataUnitSize, 4);
  Bytes buf = plain;
  EncryptSectors(buf.data(), first, 3, *ctx);
  EVP_CIPHER_CTX* evp = EVP_CIPHER_CTX_new();
  for (uint64_t u = 0; u < 3; ++u) {
    uint8_t iv[16] = {};
    // The tweak input is the unit number in little-endian order with eight zero bytes after it:
    // 0x1FFFFFFFF gives FF FF FF FF 01 00 00 00, and the next unit gives 00 00 00 00 02 00 00 00.
    for (int i = 0; i < 8; ++i) iv[i] = static_cast<uint8_t>((first + u) >> (8 * i));
    Bytes expected(kDataUnitSize);
    int n = 0;
    // Initialised again for each unit, because every 512-byte unit is an XTS data unit with its
    // own tweak.
    ASSERT_EQ(1, EVP_EncryptInit_ex(evp, EVP_aes_256_xts(), nullptr, key.data(), iv));
    ASSERT_EQ(1, EVP_EncryptUpdate(evp, expected.data(), &n, plain.data() + u * kDataUnitSize,
                                   kDataUnitSize));
    EXPECT_EQ(ToHex(expected), ToHex({buf.data() + u * kDataUnitSize, kDataUnitSize})) << u;
  }
  EVP_CIPHER_CTX_free(evp);
}

TEST(CryptoModes, LrwBlockIndexes) {
  CryptoContextPtr ctx = KeyedContext(kModeLrw, RandomBytes(32, 5), RandomBytes(32, 6));
  EXPECT_EQ(1u, LrwFirstBlockIndex(*ctx, 6));
  EXPECT_EQ(33u, LrwFirstBlockIndex(*ctx, 7));
  Bytes plain = RandomBytes(2 * kDataUnitSize, 7);

  // Unit 6 of a normal volume starts at index 1, unit 7 at 33.
  Bytes sectors = plain;
  // Two units are 64 blocks with indexes 1 to 64, without a gap between the units, so a single LRW
  // call over both must give the same bytes.
  EncryptSectors(sectors.data(), 6, 2, *ctx);
  Bytes indexed = plain;
  detail::LrwEncrypt(indexed.data(), indexed.size(), 1, *ctx);
  EXPECT_EQ(ToHex(indexed), ToHex(sectors));
  Bytes second(plain.begin() + kDataUnitSize, plain.end());
  detail::LrwEncrypt(second.data(), second.size(), 33, *ctx);
  EXPECT_EQ(ToHex(second), ToHex({sectors.data() + kDataUnitSize, kDataUnitSize}));

  // The header region also starts at index 1.
  Bytes region(plain.begin(), plain.begin() + 448);
  // The 28 blocks take indexes 1 to 28, so the result equals the start of unit 6 encrypted above.
  EncryptRegion(region.data(), region.size(), *ctx);
  EXPECT_EQ(ToHex({indexed.data(), 448}), ToHex(region));

  // A hidden volume counts from its own offset.
  ctx->hiddenVolume = 1;
  // The offset is in bytes and stands for unit 1000. Unit 1002 then gives (1002 - 1000) x 32 + 1 =
  // 65.
  ctx->hiddenVolumeOffset = 1000 * kDataUnitSize;
  EXPECT_EQ(1u, LrwFirstBlockIndex(*ctx, 1000));
  EXPECT_EQ(65u, LrwFirstBlockIndex(*ctx, 1002));
}

// CBC rebuilt from its definition on OpenSSL's AES and zlib's CRC-32: one
// chain from iv, each stored block's little-endian words 0 and 2 XORed with
// w0 and words 1 and 3 with w1.
Bytes OracleCbcChain(const Bytes& key, const uint8_t* iv, uint32_t w0, uint32_t w1,
                     const uint8_t* plain, size_t length) {
  const uint32_t w[2] = {w0, w1};
  Bytes out(length);
  uint8_t chain[16];
  std::memcpy(chain, iv, 16);
  EVP_CIPHER_CTX* evp = EVP_CIPHER_CTX_new();
  // ECB gives the bare block cipher, leaving the chaining to the loop below. Padding is off since
  // each call passes one whole block and no final call follows.
  EVP_EncryptInit_ex(evp, EVP_aes_256_ecb(), nullptr, key.data(), nullptr);
  EVP_CIPHER_CTX_set_padding(evp, 0);
  for (size_t b = 0; b < length; b += 16) {
    uint8_t in[16];
    for (int i = 0; i < 16; ++i) in[i] = plain[b + i] ^ chain[i];
    int n = 0;
    EVP_EncryptUpdate(evp, out.data() + b, &n, in, 16);
    // The chain takes the cipher output before whitening. Copying it after the XOR below would
    // feed the whitened block into the next one and give another format.
    std::memcpy(chain, out.data() + b, 16);
    // Bytes 0 to 3 and 8 to 11 use w0, the others w1. Byte 6, for example, takes bits 16 to 23 of
    // w1.
    for (int i = 0; i < 16; ++i) out[b + i] ^= static_cast<uint8_t>(w[(i / 4) & 1] >> (8 * (i % 4)));
  }
  EVP_CIPHER_CTX_free(evp);
  return out;
}

// Derives a unit's IV and whitening by XORing the 32-byte seed with the little-endian unit number,
// repeated every 8 bytes. The first 16 bytes of the result are the IV; the CRCs of the four words
// after them are paired outer with outer and inner with inner to give the two whitening words.
Bytes OracleCbcUnit(const Bytes& key, const Bytes& seed, uint64_t unit, const Bytes& plain) {
  uint8_t v[32];
  for (int i = 0; i < 32; ++i) v[i] = seed[i] ^ static_cast<uint8_t>(unit >> (8 * (i % 8)));
  auto crc = [&](int at) { return static_cast<uint32_t>(crc32(0, v + at, 4)); };
  return OracleCbcChain(key, v, crc(16) ^ crc(28), crc(20) ^ crc(24), plain.data(), plain.size());
}

// The top byte is widened to unsigned before its shift, since a value of 0x80 or more would reach
// the sign bit of an int.
uint32_t Le32(const uint8_t* p) {
  return p[0] | (p[1] << 8) | (p[2] << 16) | (uint32_t{p[3]} << 24);
}

TEST(CryptoModes, CbcFollowsItsDefinition) {
  Bytes key = RandomBytes(32, 8);
  Bytes seed = RandomBytes(32, 9);
  CryptoContextPtr ctx = KeyedContext(kModeCbc, key, seed);
  Bytes unitPlain = RandomBytes(kDataUnitSize, 10);
  Bytes twoUnits = unitPlain;
  twoUnits.insert(twoUnits.end(), unitPlain.begin(), unitPlain.end());

  // Eight different bytes, so a swapped or dropped byte of the unit number changes the expected
  // result.
  const uint64_t first = 0x0102030405060708ull;
  Bytes buf = twoUnits;
  EncryptSectors(buf.data(), first, 2, *ctx);
  EXPECT_EQ(ToHex(OracleCbcUnit(key, seed, first, unitPlain)), ToHex({buf.data(), kDataUnitSize}));
  EXPECT_EQ(ToHex(OracleCbcUnit(key, seed, first + 1, unitPlain)),
            ToHex({buf.data() + kDataUnitSize, kDataUnitSize}));
  // Two units with the same plaintext encrypt differently.
  EXPECT_NE(ToHex({buf.data(), kDataUnitSize}), ToHex({buf.data() + kDataUnitSize, kDataUnitSize}));

  // A changed ciphertext block changes the decryption of that block and the
  // next one only.
  Bytes damaged(buf.begin(), buf.begin() + kDataUnitSize);
  // Flips one bit in block 5. That block decrypts to unrelated bytes, while block 6 differs in
  // just the same bit because the decryption XORs it with the ciphertext of block 5.
  damaged[5 * 16 + 3] ^= 0x40;
  DecryptSectors(damaged.data(), first, 1, *ctx);
  for (size_t block = 0; block < kDataUnitSize / 16; ++block) {
    bool same = std::memcmp(damaged.data() + 16 * block, unitPlain.data() + 16 * block, 16) == 0;
    EXPECT_EQ(block != 5 && block != 6, same) << "block " << block;
  }

  // The region is one chain with the seed's first 16 bytes as IV and its
  // bytes 8 to 15 as whitening.
  Bytes region(unitPlain.begin(), unitPlain.begin() + 448);
  EncryptRegion(region.data(), region.size(), *ctx);
  // No unit number and no CRC enter here: the whitening words are read straight from the seed, and
  // bytes 8 to 15 also serve as the second half of the IV.
  Bytes expected =
      OracleCbcChain(key, seed.data(), Le32(seed.data() + 8), Le32(seed.data() + 12), unitPlain.data(), 448);
  EXPECT_EQ(ToHex(expected), ToHex(region));
}

// Inconsistencies that no outside input can cause stop the process rather
// than leave data in clear.
TEST(CryptoModesDeathTest, InternalInconsistenciesStop) {
  // In this style the child process runs the test binary again from the start of this test instead
  // of continuing from a fork. The empty patterns below accept any error output.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  CryptoContextPtr ctx = KeyedContext(kModeXts, RandomBytes(32, 1), RandomBytes(32, 2));
  Bytes buf(kDataUnitSize);
  // 20 bytes are one block and a quarter, which breaks the rule that a region is a multiple of 16.
  EXPECT_DEATH(EncryptRegion(buf.data(), 20, *ctx), "");
  ctx->mode = 4;
  EXPECT_DEATH(EncryptSectors(buf.data(), 6, 1, *ctx), "");
  // Back to a mode the algorithm allows, and one that needs no mode keys, so the cleared schedule
  // field is the only thing left to stop the call.
  ctx->mode = kModeCbc;
  reinterpret_cast<AesKeySchedule*>(ctx->primarySchedule)->info = 0;
  EXPECT_DEATH(EncryptSectors(buf.data(), 6, 1, *ctx), "");
}

}  // namespace
}  // namespace Norvane
