// Random cases of the primitives against OpenSSL as an independent oracle,
// and the two AES paths against each other.
#define OPENSSL_SUPPRESS_DEPRECATED  // the bit-level Whirlpool interface
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/provider.h>
#include <openssl/whrlpool.h>

#include <cstring>
#include <map>
#include <string>
#include <random>

#include "driver/volume/aes.h"
#include "driver/volume/crypto_modes.h"
#include "driver/volume/hashes.h"
#include "driver/volume/hmac_pbkdf2.h"
#include "driver/volume/test_vectors.h"

namespace Norvane {
namespace {

using test::RandomBytes;
using test::ToHex;
using Bytes = std::vector<uint8_t>;

// RIPEMD-160 and Whirlpool live in OpenSSL's legacy provider.
class OracleDigests {
 public:
  // Loading a provider explicitly turns off OpenSSL's automatic loading of the default one, so
  // both are loaded here; otherwise SHA1 and SHA512 could no longer be fetched.
  OracleDigests()
      : legacy_(OSSL_PROVIDER_load(nullptr, "legacy")), base_(OSSL_PROVIDER_load(nullptr, "default")) {}
  // The digests come from the providers, so they are freed before the providers are unloaded.
  ~OracleDigests() {
    for (auto& [name, md] : fetched_) EVP_MD_free(md);
    OSSL_PROVIDER_unload(legacy_);
    OSSL_PROVIDER_unload(base_);
  }
  const EVP_MD* Get(const std::string& name) {
    // The lookup inserts a null entry for a new name, which the fetch then fills in. After a
    // failed fetch the entry stays null and the next call tries again. The cache owns the digest,
    // so callers must not free it.
    EVP_MD*& md = fetched_[name];
    if (md == nullptr) md = EVP_MD_fetch(nullptr, name.c_str(), nullptr);
    return md;
  }

 private:
  OSSL_PROVIDER* legacy_;
  OSSL_PROVIDER* base_;
  std::map<std::string, EVP_MD*> fetched_;
};

const EVP_MD* OracleDigest(const char* name) {
  // Built on first use and kept until the process ends, so the pointers handed out stay valid
  // across tests. A digest that can't be fetched is reported here, but null is still returned.
  static OracleDigests digests;
  const EVP_MD* md = digests.Get(name);
  EXPECT_NE(md, nullptr) << name;
  return md;
}

// One row of the table that the hash, HMAC and PBKDF2 tests loop over. It pairs the name OpenSSL
// knows a digest by with our functions for it, so a new hash needs only a new row.
struct HashCase {
  const char* oracleName;
  size_t digestSize;
  // The cuts are ascending offsets into data, none beyond its end.
  void (*hash)(const Bytes& data, const std::vector<size_t>& cuts, uint8_t* out);
  void (*hmac)(const uint8_t*, size_t, const uint8_t*, size_t, uint8_t*, size_t);
  void (*pbkdf2)(const uint8_t*, size_t, const uint8_t*, size_t, uint32_t, uint8_t*, size_t);
};

// Feeds data in pieces ending at the given cut points.
template <class Ctx, class Update>
void Pieces(Ctx& ctx, const Bytes& data, const std::vector<size_t>& cuts, Update update) {
  // Each piece length is an unsigned difference, so a cut below the one before it would wrap to a
  // huge count.
  size_t at = 0;
  for (size_t cut : cuts) {
    update(ctx, data.data() + at, cut - at);
    at = cut;
  }
  // The rest is passed on even when it is empty. Cuts of 150 and 200 in 200 bytes give updates of
  // 150, 50 and 0 bytes, so zero-length updates are tested too; without cuts all the data goes in
  // at once.
  update(ctx, data.data() + at, data.size() - at);
}

const HashCase kHashes[] = {
    {"SHA1", kSha1DigestSize,
     [](const Bytes& d, const std::vector<size_t>& cuts, uint8_t* out) {
       Sha1Context c;
       Sha1Init(c);
       Pieces(c, d, cuts, Sha1Update);
       Sha1Final(c, out);
     },
     HmacSha1, Pbkdf2Sha1},
    {"SHA512", kSha512DigestSize,
     [](const Bytes& d, const std::vector<size_t>& cuts, uint8_t* out) {
       Sha512Context c;
       Sha512Init(c);
       Pieces(c, d, cuts, Sha512Update);
       Sha512Final(c, out);
     },
     HmacSha512, Pbkdf2Sha512},
    {"RIPEMD160", kRipemd160DigestSize,
     [](const Bytes& d, const std::vector<size_t>& cuts, uint8_t* out) {
       Ripemd160Context c;
       Ripemd160Init(c);
       Pieces(c, d, cuts, Ripemd160Update);
       Ripemd160Final(c, out);
     },
     HmacRipemd160, Pbkdf2Ripemd160},
    {"WHIRLPOOL", kWhirlpoolDigestSize,
     [](const Bytes& d, const std::vector<size_t>& cuts, uint8_t* out) {
       WhirlpoolContext c;
       WhirlpoolInit(c);
       // The update function counts bits, so the byte length is multiplied by 8 on the way in.
       Pieces(c, d, cuts, [](WhirlpoolContext& ctx, const uint8_t* p, size_t n) {
         WhirlpoolAddBits(ctx, p, 8 * n);
       });
       WhirlpoolFinal(c, out);
     },
     HmacWhirlpool, Pbkdf2Whirlpool},
};

TEST(VolumePrimitives, HashesAgreeWithOpenSsl) {
  // The fixed seed makes the cuts the same on every run, so a failure can be repeated.
  std::mt19937 rng(7);
  for (const auto& h : kHashes) {
    const EVP_MD* md = OracleDigest(h.oracleName);
    // The lengths sit around the padding limits. With 64-byte blocks and an 8-byte length field,
    // 55 bytes still fit in one block and 56 need a second; with SHA-512's 128-byte blocks and
    // 16-byte length the step is from 111 to 112.
    for (size_t length : {0, 1, 55, 56, 63, 64, 65, 111, 112, 127, 128, 129, 200, 1000, 4099}) {
      Bytes data = RandomBytes(length, static_cast<uint32_t>(length));
      std::vector<size_t> cuts;
      for (size_t at = 0; length != 0 && at < length;) {
        // Pieces are 1 to 150 bytes long, so some stay inside a block and others span several. The
        // last cut is clipped to length, which ends the loop.
        at = std::min(length, at + 1 + rng() % 150);
        cuts.push_back(at);
      }
      // 64 bytes hold the largest digest in the table; the shorter ones are compared over their
      // own size only.
      uint8_t expected[64];
      unsigned expectedLength = 0;
      ASSERT_EQ(1, EVP_Digest(data.data(), data.size(), expected, &expectedLength, md, nullptr));
      uint8_t digest[64];
      h.hash(data, cuts, digest);
      EXPECT_EQ(ToHex({expected, expectedLength}), ToHex({digest, h.digestSize}))
          << h.oracleName << " length " << length;
    }
  }
}

// The bits of a piece as the reference implementation reads them: a length
// that is not a multiple of 8 starts with the low bits of the first byte.
void AppendPieceBits(std::vector<bool>& bits, const uint8_t* p, size_t count) {
  // With count = 11 and a first byte of 0x05, head is 3: the low bits 1, 0, 1 come first, then the
  // whole next byte from its top bit down.
  size_t head = count % 8;
  for (size_t i = head; i > 0; --i) bits.push_back(((p[0] >> (i - 1)) & 1) != 0);
  if (head != 0) ++p;
  for (size_t byte = 0; byte < count / 8; ++byte)
    for (int i = 7; i >= 0; --i) bits.push_back(((p[byte] >> i) & 1) != 0);
}

TEST(VolumePrimitives, WhirlpoolTakesBitCounts) {
  std::mt19937 rng(11);
  const EVP_MD* md = OracleDigest("WHIRLPOOL");
  for (int round = 0; round < 300; ++round) {
    Bytes data = RandomBytes(200, static_cast<uint32_t>(round));
    // Three pieces of any bit length whose sum is whole bytes: the same
    // message hashed as bytes is the oracle.
    size_t pieces[3] = {rng() % 641, rng() % 20, rng() % 600};
    // Pads the last piece to a whole number of bytes in total: 10 + 3 + 6 = 19 bits leaves 3 over,
    // so 5 are added. The outer % 8 adds nothing when the sum already fits.
    pieces[2] += (8 - (pieces[0] + pieces[1] + pieces[2]) % 8) % 8;
    // The pieces don't overlap and stay inside the 200 bytes: the first takes at most 80 bytes,
    // the second at most 3 from offset 81, and the third at most 76 from offset 110.
    const uint8_t* starts[3] = {data.data(), data.data() + 81, data.data() + 110};
    WhirlpoolContext ours;
    WhirlpoolInit(ours);
    std::vector<bool> bits;
    for (int i = 0; i < 3; ++i) {
      WhirlpoolAddBits(ours, starts[i], pieces[i]);
      AppendPieceBits(bits, starts[i], pieces[i]);
    }
    Bytes message(bits.size() / 8);
    // Packs the bits with the first one on top of each byte: bit 10 becomes 0x20 in byte 1.
    for (size_t i = 0; i < bits.size(); ++i)
      if (bits[i]) message[i / 8] |= static_cast<uint8_t>(0x80 >> (i % 8));
    uint8_t expected[64];
    uint8_t digest[64];
    ASSERT_EQ(1, EVP_Digest(message.data(), message.size(), expected, nullptr, md, nullptr));
    WhirlpoolFinal(ours, digest);
    ASSERT_EQ(ToHex(expected), ToHex(digest))
        << "bits " << pieces[0] << " + " << pieces[1] << " + " << pieces[2];

    // A single piece of any length against OpenSSL's bit interface.
    size_t single = rng() % 1200;
    // The total here need not be whole bytes, which EVP_Digest can't express, so the oracle is the
    // older interface that counts bits. Fewer than 1200 bits take at most 150 of the 200 bytes.
    WHIRLPOOL_CTX oracle;
    WHIRLPOOL_Init(&oracle);
    WHIRLPOOL_BitUpdate(&oracle, data.data(), single);
    WHIRLPOOL_Final(expected, &oracle);
    // Final has wiped the context, so it needs a new init before it can be used again.
    WhirlpoolInit(ours);
    WhirlpoolAddBits(ours, data.data(), single);
    WhirlpoolFinal(ours, digest);
    ASSERT_EQ(ToHex(expected), ToHex(digest)) << "bits " << single;
  }
}

TEST(VolumePrimitives, HmacAgreesWithOpenSsl) {
  for (const auto& h : kHashes) {
    const EVP_MD* md = OracleDigest(h.oracleName);
    // HMAC pads a key up to the hash's block size and hashes a longer one first. 63, 64 and 65
    // straddle that limit for the 64-byte blocks, 128 and 129 for SHA-512's 128-byte blocks.
    for (size_t keyLength : {0, 1, 20, 63, 64, 65, 128, 129, 300}) {
      Bytes key = RandomBytes(keyLength, static_cast<uint32_t>(keyLength) + 1);
      // The message grows with the key, from 5 bytes for the empty key to 905 for the longest. Its
      // seed differs from the key's, so the two don't start with the same bytes.
      Bytes data = RandomBytes(keyLength * 3 + 5, static_cast<uint32_t>(keyLength) + 2);
      uint8_t expected[64];
      unsigned expectedLength = 0;
      ASSERT_NE(nullptr, HMAC(md, key.data(), static_cast<int>(key.size()), data.data(), data.size(),
                              expected, &expectedLength));
      uint8_t mac[64];
      h.hmac(key.data(), key.size(), data.data(), data.size(), mac, h.digestSize);
      EXPECT_EQ(ToHex({expected, expectedLength}), ToHex({mac, h.digestSize}))
          << h.oracleName << " key length " << keyLength;
    }
  }
}

TEST(VolumePrimitives, Pbkdf2AgreesWithOpenSsl) {
  struct Case {
    size_t passwordLength;
    uint32_t iterations;
    size_t outputLength;
  };
  // 64 bytes is the header key: four blocks with a 4-byte tail for the
  // 20-byte PRFs, one whole block for the 64-byte ones.
  const Case cases[] = {{0, 1, 20}, {1, 2, 64}, {64, 5, 40}, {13, 37, 129}, {32, 3, 1}};
  for (const auto& h : kHashes) {
    const EVP_MD* md = OracleDigest(h.oracleName);
    // The other cases cover an empty password with a single iteration, an output of exactly two
    // 20-byte blocks (40), one with a short tail for both sizes (129 = 6 * 20 + 9 = 2 * 64 + 1),
    // and a single byte.
    for (const Case& c : cases) {
      Bytes password = RandomBytes(c.passwordLength, c.iterations);
      Bytes salt = RandomBytes(64, c.iterations + 1);
      Bytes expected(c.outputLength);
      ASSERT_EQ(1, PKCS5_PBKDF2_HMAC(reinterpret_cast<const char*>(password.data()),
                                     static_cast<int>(password.size()), salt.data(),
                                     static_cast<int>(salt.size()), static_cast<int>(c.iterations),
                                     md, static_cast<int>(expected.size()), expected.data()));
      Bytes out(c.outputLength);
      h.pbkdf2(password.data(), password.size(), salt.data(), salt.size(), c.iterations, out.data(),
               out.size());
      EXPECT_EQ(ToHex(expected), ToHex(out)) << h.oracleName << " output " << c.outputLength;
    }
  }
}

TEST(VolumePrimitives, HashFinalWipesContext) {
  // Looks at the raw bytes of the whole object, so a field that is added to a context later is
  // covered without changing the test.
  auto allZero = [](const void* p, size_t n) {
    auto* b = static_cast<const uint8_t*>(p);
    return std::all_of(b, b + n, [](uint8_t x) { return x == 0; });
  };
  uint8_t digest[64];
  const uint8_t data[3] = {1, 2, 3};
  Sha1Context s1;
  Sha1Init(s1);
  // Three bytes don't fill a block, so they are still buffered when final runs, and both the
  // buffer and the length count have something to wipe.
  Sha1Update(s1, data, 3);
  Sha1Final(s1, digest);
  EXPECT_TRUE(allZero(&s1, sizeof(s1)));
  Sha512Context s5;
  Sha512Init(s5);
  Sha512Update(s5, data, 3);
  Sha512Final(s5, digest);
  EXPECT_TRUE(allZero(&s5, sizeof(s5)));
  Ripemd160Context r;
  Ripemd160Init(r);
  Ripemd160Update(r, data, 3);
  Ripemd160Final(r, digest);
  EXPECT_TRUE(allZero(&r, sizeof(r)));
  WhirlpoolContext w;
  WhirlpoolInit(w);
  WhirlpoolAddBits(w, data, 24);
  WhirlpoolFinal(w, digest);
  EXPECT_TRUE(allZero(&w, sizeof(w)));
}

// Key schedules and crypto contexts wipe themselves when they go, in
// whatever memory their owner placed them.
TEST(VolumePrimitives, SchedulesAndContextsWipeThemselves) {
  auto allZero = [](const uint8_t* b, size_t n) {
    return std::all_of(b, b + n, [](uint8_t x) { return x == 0; });
  };
  const uint8_t key[32] = {1, 2, 3, 4, 5, 6, 7, 8};
  // The object is placed in a plain byte array and destroyed by hand, because the array is still
  // there to be read after the destructor has run. A placed object needs the alignment given here.
  alignas(AesKeySchedule) uint8_t scheduleMemory[sizeof(AesKeySchedule)];
  auto* schedule = new (scheduleMemory) AesKeySchedule;
  ASSERT_EQ(AesExpandEncryptKey256(key, schedule), 0);
  // Makes sure the schedule has left something to wipe; on memory that was zero anyway the check
  // after the destructor would prove nothing.
  ASSERT_FALSE(allZero(scheduleMemory, sizeof scheduleMemory));
  schedule->~AesKeySchedule();
  EXPECT_TRUE(allZero(scheduleMemory, sizeof scheduleMemory));

  alignas(VolumeCryptoContext) static uint8_t contextMemory[sizeof(VolumeCryptoContext)];
  auto* ctx = new (contextMemory) VolumeCryptoContext{};
  ASSERT_EQ(SetupCipherKey(kCipherAes, key, ctx->primarySchedule), 0);
  // Static memory starts out zero, so the key area gets a visible fill, and the schedule a real
  // key, before the destructor has to clear both.
  std::memset(ctx->keyArea, 0x5A, sizeof ctx->keyArea);
  ctx->~VolumeCryptoContext();
  EXPECT_TRUE(allZero(contextMemory, sizeof contextMemory));
}

using test::OnEachAesPath;

TEST(VolumePrimitives, AesPathsAgreeWithOpenSsl) {
  for (uint32_t seed = 0; seed < 8; ++seed) {
    Bytes key = RandomBytes(32, seed);
    // The eight seeds give 1, 4, 7, 10, 13, 16, 19 and 22 blocks, so 16 is the one exact multiple
    // of eight among the longer runs.
    size_t blocks = 1 + seed * 3;  // single blocks, runs below and above eight
    Bytes plain = RandomBytes(16 * blocks, seed + 100);
    // The spare 16 bytes leave room for one more cipher block than the input has. They are cut off
    // again below, before the comparison.
    Bytes expected(plain.size() + 16);
    int n = 0;
    EVP_CIPHER_CTX* ecb = EVP_CIPHER_CTX_new();
    ASSERT_EQ(1, EVP_EncryptInit_ex(ecb, EVP_aes_256_ecb(), nullptr, key.data(), nullptr));
    // Without padding, whole input blocks give the same number of output blocks, all delivered by
    // the update call, so no final call is needed.
    EVP_CIPHER_CTX_set_padding(ecb, 0);
    ASSERT_EQ(1, EVP_EncryptUpdate(ecb, expected.data(), &n, plain.data(), static_cast<int>(plain.size())));
    EVP_CIPHER_CTX_free(ecb);
    expected.resize(plain.size());

    AesKeySchedule enc, dec;
    (void)AesExpandEncryptKey256(key.data(), &enc);
    (void)AesExpandDecryptKey256(key.data(), &dec);
    OnEachAesPath([&] {
      Bytes buf = plain;
      ASSERT_EQ(0, AesEncryptBlocks(enc, buf.data(), blocks));
      EXPECT_EQ(ToHex(expected), ToHex(buf));
      ASSERT_EQ(0, AesDecryptBlocks(dec, buf.data(), blocks));
      EXPECT_EQ(ToHex(plain), ToHex(buf));
      // ECB blocks don't depend on each other, so the first 16 bytes of the long result also serve
      // as the answer for a single block.
      Bytes one(plain.begin(), plain.begin() + 16);
      ASSERT_EQ(0, aes_encrypt(one.data(), one.data(), &enc));  // in place
      EXPECT_EQ(ToHex({expected.data(), 16}), ToHex(one));
      ASSERT_EQ(0, aes_decrypt(one.data(), one.data(), &dec));
      EXPECT_EQ(ToHex({plain.data(), 16}), ToHex(one));
    });
  }
}

TEST(VolumePrimitives, AesRefusesUnknownRoundMarker) {
  Bytes key = RandomBytes(32, 1);
  AesKeySchedule ks;
  (void)AesExpandEncryptKey256(key.data(), &ks);
  OnEachAesPath([&] {
    // The valid markers are 16 times the round count: 160, 192 and 224. The values tried include
    // 176, a multiple of 16 between two valid ones, and 225, just above the largest.
    for (uint32_t info : {0u, 0x100u, 176u, 225u}) {
      ks.info = info;
      uint8_t in[16] = {1};
      uint8_t out[16];
      // The fill shows that a refused call writes nothing, neither to a separate output nor to the
      // buffer that the block and XTS functions work on in place.
      std::memset(out, 0x5A, sizeof(out));
      EXPECT_EQ(-1, aes_encrypt(in, out, &ks));
      EXPECT_EQ(-1, aes_decrypt(in, out, &ks));
      EXPECT_EQ(-1, AesEncryptBlocks(ks, out, 1));
      EXPECT_EQ(-1, AesXtsEncrypt(ks, ks, 0, out, 1));
      for (uint8_t b : out) ASSERT_EQ(0x5A, b);
    }
  });
}

// OpenSSL's XTS with the unit number as little-endian IV, one unit per call.
Bytes OracleXts(bool encrypt, const Bytes& key, uint64_t unit, const Bytes& data, size_t unitBytes) {
  Bytes out(data.size());
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  // Each unit starts again with its own IV. The number is 64 bits wide and wraps: a run from
  // 0xFFFFFFFFFFFFFFFE goes on with 0xFFFFFFFFFFFFFFFF, 0 and 1, and our code has to count the
  // same way to agree.
  for (size_t at = 0; at < data.size(); at += unitBytes, ++unit) {
    uint8_t iv[16] = {};
    // Fills only the low half of the IV, lowest byte first: unit 0x100000000 sets iv[4] to 1 and
    // leaves the rest zero.
    for (int i = 0; i < 8; ++i) iv[i] = static_cast<uint8_t>(unit >> (8 * i));
    int n = 0;
    // The last unit may be short: 512 + 48 bytes make one call of 512 and one of 48. The tests use
    // multiples of 16, so XTS never has to steal ciphertext for a partial block.
    size_t len = std::min(unitBytes, data.size() - at);
    // OpenSSL takes both XTS keys as one 64-byte string, data key first, the same layout that the
    // tests split at key.data() + 32.
    EXPECT_EQ(1, EVP_CipherInit_ex(ctx, EVP_aes_256_xts(), nullptr, key.data(), iv, encrypt ? 1 : 0));
    EXPECT_EQ(1, EVP_CipherUpdate(ctx, out.data() + at, &n, data.data() + at, static_cast<int>(len)));
  }
  EVP_CIPHER_CTX_free(ctx);
  return out;
}

TEST(VolumePrimitives, XtsAgreesWithOpenSsl) {
  const uint64_t units[] = {0, 1, 0xFFFFFFFFull, 0x100000000ull, 0x123456789Aull,
                            0xFFFFFFFFFFFFFFFEull};
  // Whole units, or ending inside one; eight units and more take their
  // tweaks eight at a time.
  const size_t lengths[] = {512, 3 * 512, 448, 512 + 48, 8 * 512, 17 * 512 + 48};
  uint32_t seed = 0;
  for (uint64_t unit : units) {
    for (size_t length : lengths) {
      // A new seed for each pair of unit and length gives each its own key and data.
      ++seed;
      Bytes key = RandomBytes(64, seed);
      Bytes plain = RandomBytes(length, seed + 1000);
      // The expected text is computed once, outside the loop over the AES paths, so all of them
      // are held to the same bytes.
      Bytes expected = OracleXts(true, key, unit, plain, 512);
      AesKeySchedule dataEnc, dataDec, tweak;
      (void)AesExpandEncryptKey256(key.data(), &dataEnc);
      (void)AesExpandDecryptKey256(key.data(), &dataDec);
      (void)AesExpandEncryptKey256(key.data() + 32, &tweak);
      OnEachAesPath([&] {
        Bytes buf = plain;
        (void)AesXtsEncrypt(dataEnc, tweak, unit, buf.data(), buf.size() / 16);
        EXPECT_EQ(ToHex(expected), ToHex(buf)) << "unit " << unit << " length " << length;
        (void)AesXtsDecrypt(dataDec, tweak, unit, buf.data(), buf.size() / 16);
        EXPECT_EQ(ToHex(plain), ToHex(buf)) << "unit " << unit << " length " << length;
      });
    }
  }
}

// Each XTS path forced in turn, whether or not it is the one in use: the
// published vectors and long runs of units against OpenSSL (runs that end
// inside a unit, inside a batch and after more than eight units).
class XtsPath : public ::testing::TestWithParam<detail::AesPath> {};

TEST_P(XtsPath, KnownAnswersAndOpenSsl) {
  const detail::AesPath path = GetParam();
  if (!detail::AesPathAvailable(path))
    GTEST_SKIP() << "this processor lacks what the path needs (" << test::AesPathName(int(path))
                 << "); the path is built but cannot run here";
  // The XTS calls take no path argument, so this sets a shared choice that the calls after it
  // follow.
  ASSERT_TRUE(detail::AesUsePath(path));
  for (const auto& r : test::LoadVectors("xts.txt")) {
    Bytes key = r.Bytes("Key");
    AesKeySchedule dataEnc, dataDec, tweak;
    (void)AesExpandEncryptKey256(key.data(), &dataEnc);
    (void)AesExpandDecryptKey256(key.data(), &dataDec);
    (void)AesExpandEncryptKey256(key.data() + 32, &tweak);
    Bytes buf = r.Bytes("PT");
    ASSERT_EQ(0, AesXtsEncrypt(dataEnc, tweak, r.Number("Unit"), buf.data(), buf.size() / 16));
    EXPECT_EQ(ToHex(r.Bytes("CT")), ToHex(buf)) << r.Where();
    ASSERT_EQ(0, AesXtsDecrypt(dataDec, tweak, r.Number("Unit"), buf.data(), buf.size() / 16));
    EXPECT_EQ(ToHex(r.Bytes("PT")), ToHex(buf)) << r.Where();
  }
  // One block, 24 and 28 blocks inside a unit, nine units and 28 blocks, sixteen units and 8
  // blocks, and 19 whole units: the longer runs leave a remainder after groups of eight units.
  const size_t lengths[] = {16, 24 * 16, 448, 9 * 512 + 448, 16 * 512 + 8 * 16, 19 * 512};
  uint32_t seed = 500;
  // The second start lies four units before the 64-bit number wraps, so the longer runs pass
  // through zero in the middle of a batch.
  for (uint64_t unit : {uint64_t{6}, uint64_t{0xFFFFFFFFFFFFFFFCull}}) {
    for (size_t length : lengths) {
      ++seed;
      Bytes key = RandomBytes(64, seed);
      Bytes plain = RandomBytes(length, seed + 1000);
      AesKeySchedule dataEnc, dataDec, tweak;
      (void)AesExpandEncryptKey256(key.data(), &dataEnc);
      (void)AesExpandDecryptKey256(key.data(), &dataDec);
      (void)AesExpandEncryptKey256(key.data() + 32, &tweak);
      Bytes buf = plain;
      ASSERT_EQ(0, AesXtsEncrypt(dataEnc, tweak, unit, buf.data(), buf.size() / 16));
      EXPECT_EQ(ToHex(OracleXts(true, key, unit, plain, 512)), ToHex(buf)) << "length " << length;
      ASSERT_EQ(0, AesXtsDecrypt(dataDec, tweak, unit, buf.data(), buf.size() / 16));
      EXPECT_EQ(ToHex(plain), ToHex(buf)) << "length " << length;
    }
  }
  // The path chosen above would stay in force for later tests, so the choice goes back to hardware
  // AES where the processor has it and to the tables where it doesn't.
  detail::AesUseHardware(detail::AesHardwareAvailable());
}

INSTANTIATE_TEST_SUITE_P(EachPath, XtsPath,
                         ::testing::Values(detail::AesPath::Tables, detail::AesPath::AesNi,
                                           detail::AesPath::AesNiAvx, detail::AesPath::Vaes),
                         [](const auto& info) {
                           // gtest puts this string into the test's name, which may hold only
                           // letters, digits and underscores and must differ for each parameter.
                           switch (info.param) {
                             case detail::AesPath::Tables: return std::string("Tables");
                             case detail::AesPath::AesNi: return std::string("AesNi");
                             case detail::AesPath::AesNiAvx: return std::string("AesNiAvx");
                             case detail::AesPath::Vaes: return std::string("Vaes");
                           }
                           return std::string("Unknown");
                         });

// A key's blocks derived apart are the key's bytes, for every hash (the
// header unlock derives them on several threads).
TEST(Pbkdf2, BlocksDerivedApartMakeTheWholeKey) {
  using Full = void (*)(const uint8_t*, size_t, const uint8_t*, size_t, uint32_t, uint8_t*, size_t);
  using From = void (*)(const uint8_t*, size_t, const uint8_t*, size_t, uint32_t, uint8_t*, size_t, uint32_t);
  struct Row {
    const char* name;
    size_t digest;
    Full full;
    From from;
  };
  const Row rows[] = {{"RIPEMD160", 20, Pbkdf2Ripemd160, Pbkdf2Ripemd160From},
                      {"SHA512", 64, Pbkdf2Sha512, Pbkdf2Sha512From},
                      {"WHIRLPOOL", 64, Pbkdf2Whirlpool, Pbkdf2WhirlpoolFrom},
                      {"SHA1", 20, Pbkdf2Sha1, Pbkdf2Sha1From}};
  const Bytes password = {'p', 'a', 's', 's'}, salt(64, 0x5A);
  for (const Row& row : rows) {
    // 150 bytes are no multiple of either digest size: seven blocks of 20 and a tail of 10, or two
    // of 64 and a tail of 22, so a cut-off last block is tested as well.
    Bytes whole(150), parts(150);
    row.full(password.data(), password.size(), salt.data(), salt.size(), 3, whole.data(), whole.size());
    // Block numbers start at 1 and move on with the offset by one digest: for a 20-byte hash,
    // block 3 fills bytes 40 to 59. Each call writes only its own part, and the last is shortened
    // to what remains.
    for (size_t at = 0, block = 1; at < parts.size(); at += row.digest, ++block)
      row.from(password.data(), password.size(), salt.data(), salt.size(), 3, parts.data() + at,
               std::min(row.digest, parts.size() - at), uint32_t(block));
    EXPECT_EQ(whole, parts) << row.name;
  }
}

}  // namespace
}  // namespace Norvane
