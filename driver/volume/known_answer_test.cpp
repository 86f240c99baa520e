// Published known answers for every primitive and mode, read from testdata/.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <map>

#include "driver/volume/aes.h"
#include "driver/volume/crc32.h"
#include "driver/volume/crypto_modes.h"
#include "driver/volume/hashes.h"
#include "driver/volume/hmac_pbkdf2.h"
#include "driver/volume/test_vectors.h"
#include "driver/volume/volume_header.h"

namespace Norvane {
namespace {

using test::ToHex;
using test::VectorRecord;
using Bytes = std::vector<uint8_t>;

// ---- AES schedules of any key size, straight from FIPS-197 section 5.2 ----

uint8_t GfMul(uint8_t a, uint8_t b) {
  // Multiplies in the AES field GF(2^8): each set bit of b XORs in the matching doubling of a, so
  // the loop ends as soon as b has no bits left.
  uint8_t r = 0;
  for (; b != 0; b >>= 1) {
    if ((b & 1) != 0) r ^= a;
    // Doubling a value whose top bit is set overflows the byte, and 0x1b folds the lost bit back
    // in: 0x80 becomes 0x1b.
    a = static_cast<uint8_t>((a << 1) ^ ((a & 0x80) != 0 ? 0x1b : 0));
  }
  return r;
}

uint8_t SBox(uint8_t x) {
  // Zero has no inverse: the search is skipped, inv stays 0 and the result is 0x63.
  uint8_t inv = 0;
  for (int y = 1; y < 256 && x != 0; ++y)
    if (GfMul(x, static_cast<uint8_t>(y)) == 1) inv = static_cast<uint8_t>(y);
  // The affine step XORs 0x63 with inv rotated left by 0 to 4 bits. For x = 1 the inverse is 1,
  // the rotations add up to 0x1f, and the result is 0x7c.
  uint8_t s = 0x63;
  for (int i = 0; i < 5; ++i) s ^= static_cast<uint8_t>((inv << i) | (inv >> ((8 - i) & 7)));
  return s;
}

void MakeSchedules(const Bytes& key, AesKeySchedule& enc, AesKeySchedule& dec) {
  const int nk = static_cast<int>(key.size() / 4);
  // Keys of 16, 24 and 32 bytes give nk 4, 6 and 8, and 10, 12 and 14 rounds. The longest needs 4
  // * (14 + 1) = 60 words, which is the size of w.
  const int nr = nk + 6;
  uint8_t w[60][4];
  std::memcpy(w, key.data(), key.size());
  uint8_t rcon = 1;
  for (int i = nk; i < 4 * (nr + 1); ++i) {
    uint8_t t[4];
    std::memcpy(t, w[i - 1], 4);
    if (i % nk == 0) {
      uint8_t r[4] = {SBox(t[1]), SBox(t[2]), SBox(t[3]), SBox(t[0])};
      r[0] ^= rcon;
      // The doubling has to be the field's: a 16-byte key takes ten constants, and after 0x80 come
      // 0x1b and 0x36.
      rcon = GfMul(rcon, 2);
      std::memcpy(t, r, 4);
    } else if (nk > 6 && i % nk == 4) {
      // Reached only with a 32-byte key: words 12, 20, 28 and so on go through the S-box without
      // the rotation and without rcon.
      for (auto& b : t) b = SBox(b);
    }
    for (int k = 0; k < 4; ++k) w[i][k] = w[i - nk][k] ^ t[k];
  }
  // A 16-byte key writes only 44 words, so both schedules are cleared first and the words beyond
  // have a fixed value.
  enc = {};
  dec = {};
  for (int i = 0; i < 4 * (nr + 1); ++i) {
    uint8_t d[4];
    std::memcpy(d, w[i], 4);
    // dec keeps the round keys in encryption order and differs only here. With 14 rounds words 4
    // to 55 are transformed, while the first and last round keys are copied unchanged.
    if (i >= 4 && i < 4 * nr) {  // InvMixColumns on the inner round keys
      const uint8_t* a = w[i];
      for (int r = 0; r < 4; ++r)
        d[r] = GfMul(a[r], 14) ^ GfMul(a[(r + 1) % 4], 11) ^ GfMul(a[(r + 2) % 4], 13) ^
               GfMul(a[(r + 3) % 4], 9);
    }
    std::memcpy(&enc.roundKeys[i], w[i], 4);
    std::memcpy(&dec.roundKeys[i], d, 4);
  }
  // The round marker counts 16 bytes per round: 160, 192 or 224.
  enc.info = dec.info = static_cast<uint32_t>(16 * nr);
}

// ---- Checks per section; each reports through gtest with the record's place ----

void CheckAes(const VectorRecord& r) {
  Bytes key = r.Bytes("Key");
  Bytes pt = r.Bytes("PT");
  Bytes ct = r.Bytes("CT");
  AesKeySchedule enc;
  AesKeySchedule dec;
  MakeSchedules(key, enc, dec);
  // The expansion functions take 256-bit keys only, so they are compared, byte for byte over the
  // whole struct, just for those records. Shorter keys still test the block functions through the
  // schedules built above.
  if (key.size() == 32) {
    AesKeySchedule mine;
    (void)AesExpandEncryptKey256(key.data(), &mine);
    EXPECT_EQ(0, std::memcmp(&mine, &enc, sizeof(mine))) << r.Where() << " encryption schedule";
    (void)AesExpandDecryptKey256(key.data(), &mine);
    EXPECT_EQ(0, std::memcmp(&mine, &dec, sizeof(mine))) << r.Where() << " decryption schedule";
  }
  Bytes out(16);
  ASSERT_EQ(0, aes_encrypt(pt.data(), out.data(), &enc)) << r.Where();
  EXPECT_EQ(ToHex(ct), ToHex(out)) << r.Where();
  ASSERT_EQ(0, aes_decrypt(ct.data(), out.data(), &dec)) << r.Where();
  EXPECT_EQ(ToHex(pt), ToHex(out)) << r.Where();
}

void CheckXts(const VectorRecord& r) {
  Bytes key = r.Bytes("Key");
  Bytes pt = r.Bytes("PT");
  Bytes ct = r.Bytes("CT");
  AesKeySchedule dataEnc, dataDec, tweakEnc;
  (void)AesExpandEncryptKey256(key.data(), &dataEnc);
  (void)AesExpandDecryptKey256(key.data(), &dataDec);
  (void)AesExpandEncryptKey256(key.data() + 32, &tweakEnc);
  // The buffer is encrypted in place and the result is then decrypted, so the second check also
  // needs the first to have worked. Both directions use tweakEnc, because XTS encrypts the tweak
  // even when it decrypts data.
  Bytes buf = pt;
  (void)AesXtsEncrypt(dataEnc, tweakEnc, r.Number("Unit"), buf.data(), buf.size() / 16);
  EXPECT_EQ(ToHex(ct), ToHex(buf)) << r.Where();
  (void)AesXtsDecrypt(dataDec, tweakEnc, r.Number("Unit"), buf.data(), buf.size() / 16);
  EXPECT_EQ(ToHex(pt), ToHex(buf)) << r.Where();
}

void CheckLrw(const VectorRecord& r) {
  Bytes key = r.Bytes("Key");
  Bytes pt = r.Bytes("PT");
  Bytes ct = r.Bytes("CT");
  CryptoContextPtr ctx = NewCryptoContext();
  ASSERT_TRUE(ctx);
  ctx->algorithm = 1;
  ctx->mode = kModeLrw;
  ASSERT_EQ(0, SetupAlgorithmKeys(1, key.data(), ctx->primarySchedule));
  // The record's key is 32 bytes of AES key followed by the 16-byte tweak key. Both parts must be
  // in the context before InitModeKeys, which gets nothing but the context.
  std::memcpy(ctx->secondaryKey, key.data() + 32, 16);
  ASSERT_TRUE(InitModeKeys(*ctx));
  Bytes buf = pt;
  detail::LrwEncrypt(buf.data(), buf.size(), r.Number("Index"), *ctx);
  EXPECT_EQ(ToHex(ct), ToHex(buf)) << r.Where();
  detail::LrwDecrypt(buf.data(), buf.size(), r.Number("Index"), *ctx);
  EXPECT_EQ(ToHex(pt), ToHex(buf)) << r.Where();
}

// Hashes the record's message once whole and once in uneven pieces.
template <class Ctx>
void CheckHash(const VectorRecord& r, void (*init)(Ctx&),
               std::function<void(Ctx&, const uint8_t*, size_t)> update,
               void (*final)(Ctx&, uint8_t*)) {
  Bytes msg = r.Bytes("Msg");
  size_t repeat = r.Has("Repeat") ? r.Number("Repeat") : 1;
  Bytes expected = r.Bytes("MD");
  Bytes whole(msg.size() * repeat);
  // An empty message has nothing to copy, and data() of an empty vector may be null, which memcpy
  // must not be given.
  for (size_t i = 0; i < repeat && !msg.empty(); ++i)
    std::memcpy(whole.data() + i * msg.size(), msg.data(), msg.size());
  // Pieces of 7 and 129 bytes don't divide the 64- and 128-byte hash blocks, so the cuts fall at
  // shifting places inside a block. An empty message makes no update call at all and tests final
  // straight after init.
  for (size_t piece : {whole.size(), size_t{1}, size_t{7}, size_t{129}}) {
    if (piece == 0) piece = 1;
    if (repeat > 1 && piece < 7) continue;  // the million-byte messages only in larger pieces
    Ctx ctx;
    init(ctx);
    for (size_t at = 0; at < whole.size(); at += piece)
      update(ctx, whole.data() + at, std::min(piece, whole.size() - at));
    Bytes digest(expected.size());
    final(ctx, digest.data());
    EXPECT_EQ(ToHex(expected), ToHex(digest)) << r.Where() << " pieces of " << piece;
  }
}

void CheckHmac(const VectorRecord& r,
               void (*hmac)(const uint8_t*, size_t, const uint8_t*, size_t, uint8_t*, size_t),
               size_t digestSize) {
  Bytes key = r.Bytes("Key");
  Bytes msg = r.Bytes("Msg");
  Bytes expected = r.Bytes("MD");
  size_t length = r.Has("Truncate") ? r.Number("Truncate") : digestSize;
  // The buffer has room for the whole digest even when the record truncates it, so that bytes
  // written beyond length land on the 0xEE fill and show up in the loop below.
  Bytes out(digestSize, 0xEE);
  hmac(key.data(), key.size(), msg.data(), msg.size(), out.data(), length);
  EXPECT_EQ(ToHex(expected), ToHex(std::span(out).first(length))) << r.Where();
  for (size_t i = length; i < out.size(); ++i) ASSERT_EQ(0xEE, out[i]) << r.Where() << " wrote past";
}

void CheckPbkdf2(const VectorRecord& r) {
  Bytes password = r.Bytes("Password");
  Bytes salt = r.Bytes("Salt");
  Bytes expected = r.Bytes("DK");
  Bytes out(expected.size());
  Pbkdf2Sha1(password.data(), password.size(), salt.data(), salt.size(),
             static_cast<uint32_t>(r.Number("Iterations")), out.data(), out.size());
  EXPECT_EQ(ToHex(expected), ToHex(out)) << r.Where();
}

void CheckCrc(const VectorRecord& r) {
  Bytes msg = r.Bytes("Msg");
  // The CRC is parsed as one hexadecimal number, not as bytes, so the comparison doesn't depend on
  // byte order.
  uint32_t expected = static_cast<uint32_t>(std::stoul(r.fields.at("CRC"), nullptr, 16));
  EXPECT_EQ(expected, Crc32(msg.data(), msg.size())) << r.Where();
}

// Adapts the bit-counting interface to the byte counts that CheckHash passes.
void WhirlpoolBytes(WhirlpoolContext& c, const uint8_t* d, size_t n) { WhirlpoolAddBits(c, d, 8 * n); }

void Check(const VectorRecord& r) {
  static const std::map<std::string, std::function<void(const VectorRecord&)>> checks = {
      {"AES", CheckAes},
      {"XTS-AES-256", CheckXts},
      {"LRW-AES-256", CheckLrw},
      {"SHA-1", [](auto& r) { CheckHash<Sha1Context>(r, Sha1Init, Sha1Update, Sha1Final); }},
      {"SHA-512", [](auto& r) { CheckHash<Sha512Context>(r, Sha512Init, Sha512Update, Sha512Final); }},
      {"RIPEMD-160",
       [](auto& r) { CheckHash<Ripemd160Context>(r, Ripemd160Init, Ripemd160Update, Ripemd160Final); }},
      {"Whirlpool",
       [](auto& r) { CheckHash<WhirlpoolContext>(r, WhirlpoolInit, WhirlpoolBytes, WhirlpoolFinal); }},
      {"HMAC-SHA-1", [](auto& r) { CheckHmac(r, HmacSha1, kSha1DigestSize); }},
      {"HMAC-RIPEMD-160", [](auto& r) { CheckHmac(r, HmacRipemd160, kRipemd160DigestSize); }},
      {"HMAC-SHA-512", [](auto& r) { CheckHmac(r, HmacSha512, kSha512DigestSize); }},
      {"PBKDF2-HMAC-SHA-1", CheckPbkdf2},
      {"CRC-32", CheckCrc},
  };
  auto it = checks.find(r.section);
  // A section without an entry fails the test, so a misspelt heading in a vector file can't drop
  // its records unnoticed.
  ASSERT_NE(it, checks.end()) << r.Where() << ": unknown section";
  it->second(r);
}

TEST(VolumeKnownAnswers, PublishedVectors) {
  const char* files[] = {"aes.txt", "xts.txt", "lrw.txt", "hashes.txt", "hmac.txt",
                         "pbkdf2.txt", "crc32.txt"};
  // The cipher records run on every AES path the processor has.
  for (const char* file : files) {
    auto records = test::LoadVectors(file);
    // A file that yields no records would otherwise pass without a single check.
    ASSERT_FALSE(records.empty()) << file;
    // A failed ASSERT inside Check leaves only that function, so the records after it still run.
    for (const auto& r : records) {
      bool cipher = r.section == "AES" || r.section == "XTS-AES-256" || r.section == "LRW-AES-256";
      if (cipher)
        test::OnEachAesPath([&] { Check(r); });
      else
        Check(r);
    }
  }
}

}  // namespace
}  // namespace Norvane
