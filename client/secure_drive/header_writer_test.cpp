// The header area as the writer fills it: read back with OpenSSL as an
// independent oracle, and opened by the volume library on its first trial.
#include "client/secure_drive/header_writer.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/provider.h>
#include <zlib.h>

#include <deque>
#include <map>
#include <vector>

#include "client/secure_drive/container_layout.h"
#include "client/secure_drive/secure_drive_results.h"
#include "client/secure_drive/test_containers.h"
#include "platform/byte_order.h"

namespace Norvane {
namespace {

using Bytes = std::vector<uint8_t>;

// Hands out fixed draws in order and records what was asked for; a draw
// marked as failing answers false.
class ScriptedRandom : public RandomSource {
 public:
  // The size is recorded before the failure check, so a failing draw shows in `sizes` but not in
  // `draws`. `failAt` counts from 1, and its default of 0 matches no draw. The seed moves on with
  // each draw, which keeps the key area and the salt different.
  bool Fill(std::span<uint8_t> out) override {
    sizes.push_back(out.size());
    if (failAt == static_cast<int>(sizes.size())) return false;
    Bytes bytes = test::RandomBytes(out.size(), seed++);
    std::copy(bytes.begin(), bytes.end(), out.begin());
    draws.push_back(bytes);
    return true;
  }
  int failAt = 0;
  uint32_t seed = 1;
  std::vector<size_t> sizes;
  std::vector<Bytes> draws;
};

// RIPEMD-160 lives in OpenSSL's legacy provider.
Bytes OraclePbkdf2Ripemd160(const uint8_t* password, size_t length, const uint8_t* salt) {
  // Static, so each provider is loaded once and stays for the whole run. Loading one explicitly
  // stops OpenSSL from loading the default provider by itself, which is why both are named.
  static OSSL_PROVIDER* legacy = OSSL_PROVIDER_load(nullptr, "legacy");
  static OSSL_PROVIDER* base = OSSL_PROVIDER_load(nullptr, "default");
  (void)legacy;
  (void)base;
  EVP_MD* md = EVP_MD_fetch(nullptr, "RIPEMD160", nullptr);
  Bytes key(64);
  EXPECT_NE(md, nullptr);
  // Salt size, iterations and key size are written out here instead of taken from the library's
  // constants, so a change of those constants makes the tests fail.
  EXPECT_EQ(1, PKCS5_PBKDF2_HMAC(reinterpret_cast<const char*>(password), static_cast<int>(length),
                                 salt, 64, 2000, md, 64, key.data()));
  EVP_MD_free(md);
  return key;
}

// AES-256-XTS of one buffer as data units from `unit` (OpenSSL's IV is the
// unit number, little-endian).
Bytes OracleXts(bool encrypt, const uint8_t* keys, uint64_t unit, Bytes data) {
  Bytes out(data.size());
  // Each data unit gets a fresh context and its own IV, as XTS restarts its tweak per unit. The
  // 448 encrypted header bytes make one short unit, 1024 bytes make two.
  for (size_t at = 0; at < data.size(); at += 512, ++unit) {
    uint8_t iv[16] = {};
    StoreLe64(iv, unit);
    const size_t n = std::min<size_t>(512, data.size() - at);
    EVP_CIPHER_CTX* evp = EVP_CIPHER_CTX_new();
    int len = 0;
    EVP_CipherInit_ex(evp, EVP_aes_256_xts(), nullptr, keys, iv, encrypt ? 1 : 0);
    EVP_CipherUpdate(evp, out.data() + at, &len, data.data() + at, static_cast<int>(n));
    EVP_CIPHER_CTX_free(evp);
  }
  return out;
}

struct Built {
  SecretBuffer area{kHeaderAreaSize};
  VolumeWriteKeys keys;
  HeaderPasswordBlock password;
  ScriptedRandom random;
  uint64_t before = 0, after = 0;
  int result = -1;
};

// Reads the clock on both sides of the build, so that a test can bracket the header's times
// without knowing them. The default volume is 10485760 - 3072 = 10482688 bytes, and the same
// number serves as the encrypted area's size.
void Build(Built& b, uint64_t volumeSize = 10485760 - 3072) {
  test::FillPassword(b.password);
  b.before = LocalFileTimeNow();
  b.result = BuildHeaderArea(b.password, std::span<uint8_t, kHeaderAreaSize>(b.area.data(), kHeaderAreaSize),
                             b.keys, volumeSize, volumeSize, b.random);
  b.after = LocalFileTimeNow();
}

std::span<const uint8_t, kHeaderAreaSize> AreaOf(const Built& b) {
  return std::span<const uint8_t, kHeaderAreaSize>(b.area.data(), kHeaderAreaSize);
}

TEST(HeaderWriter, FieldsAsTheOracleReadsThem) {
  Built b;
  const uint64_t volumeSize = 1073741824 - 3072;
  Build(b, volumeSize);
  ASSERT_EQ(kHeaderBuilt, b.result);
  ASSERT_EQ((std::vector<size_t>{256, 64}), b.random.sizes);  // key area first, then the salt
  const Bytes& keyArea = b.random.draws[0];
  const Bytes& salt = b.random.draws[1];
  const uint8_t* h = b.area.data();
  EXPECT_EQ(salt, Bytes(h, h + 64));

  const Bytes headerKey = OraclePbkdf2Ripemd160(b.password.record().text, 32, salt.data());
  // Decrypts header bytes 64 to 511 as data unit 0; the salt before them is not encrypted.
  const Bytes plain = OracleXts(false, headerKey.data(), 0, Bytes(h + 64, h + 512));
  const uint8_t* p = plain.data() - 64;  // header offsets
  EXPECT_EQ(0, std::memcmp(p + 64, "NRVH", 4));
  EXPECT_EQ(3, LoadBe16(p + 68));
  EXPECT_EQ(0x0500, LoadBe16(p + 70));
  EXPECT_EQ(crc32(0, keyArea.data(), 256), LoadBe32(p + 72));
  const uint64_t created = LoadBe64(p + 76), headerTime = LoadBe64(p + 84);
  EXPECT_LE(b.before, created);
  // The writer reads the clock once for each of the two fields, so they may differ and only their
  // order is certain.
  EXPECT_LE(created, headerTime);
  EXPECT_LE(headerTime, b.after);
  EXPECT_EQ(0u, LoadBe64(p + 92));
  EXPECT_EQ(volumeSize, LoadBe64(p + 100));
  EXPECT_EQ(0u, LoadBe64(p + 108));
  EXPECT_EQ(volumeSize, LoadBe64(p + 116));
  EXPECT_TRUE(std::all_of(p + 124, p + 256, [](uint8_t c) { return c == 0; }));
  EXPECT_EQ(keyArea, Bytes(p + 256, p + 512));
  EXPECT_TRUE(std::all_of(h + 512, h + kHeaderAreaSize, [](uint8_t c) { return c == 0; }));

  // The volume's sectors: XTS under key-area bytes 0 to 63, first unit 6.
  ASSERT_TRUE(b.keys.context);
  // Two sectors, so that the step from unit 6 to unit 7 is checked too. Unit 6 starts at byte 6 *
  // 512 = 3072, right behind the header area.
  Bytes sector = test::RandomBytes(1024, 7), mine = sector;
  EncryptSectors(mine.data(), 6, 2, *b.keys.context);
  EXPECT_EQ(OracleXts(true, keyArea.data(), 6, sector), mine);
  EXPECT_EQ(volumeSize, b.keys.context->volumeSize);
  EXPECT_EQ(keyArea, Bytes(b.keys.context->keyArea, b.keys.context->keyArea + 256));
}

// Counts the volume library's key setups: an XTS trial takes two (data and
// tweak cipher), the master keys two more.
int g_cipherSetups = 0;
// Answering false lets the setup go on, so the hook counts without disturbing the unlock. A true
// answer makes the setup fail, as KeySetupFailureLeavesNothing uses it.
bool CountSetups(detail::VolumeFault fault) {
  if (fault == detail::VolumeFault::CipherSetup) ++g_cipherSetups;
  return false;
}

// Four setups prove that no other trial came first: two for the header's XTS trial and two for the
// master keys. A failed trial before the right one would raise the count.
TEST(HeaderWriter, OpensOnTheFirstTrial) {
  Built b;
  Build(b);
  ASSERT_EQ(kHeaderBuilt, b.result);
  CryptoContextPtr opened;
  g_cipherSetups = 0;
  // Installed only after the build, whose own key setups would otherwise be counted, and removed
  // before the assertions so that a failed one cannot leave it set for later tests.
  detail::g_volumeFaultHook = CountSetups;
  const int result = HeaderUnlock(false, AreaOf(b), b.password.record(), &opened, nullptr);
  detail::g_volumeFaultHook = nullptr;
  ASSERT_EQ(kMountSuccess, result);
  EXPECT_EQ(4, g_cipherSetups);
  EXPECT_EQ(kPrfRipemd160, opened->prf);
  EXPECT_EQ(2000, opened->iterations);
  EXPECT_EQ(kModeXts, opened->mode);
  EXPECT_EQ(FirstAlgorithm(), opened->algorithm);
  EXPECT_EQ("AES", AlgorithmName(opened->algorithm));

  // The writer's master keys and the opened volume's encrypt alike.
  Bytes a = test::RandomBytes(512, 3), c = a;
  EncryptSectors(a.data(), 9, 1, *b.keys.context);
  EncryptSectors(c.data(), 9, 1, *opened);
  EXPECT_EQ(a, c);

  // Another password does not open it.
  HeaderPasswordBlock other;
  test::FillPassword(other, '1');
  EXPECT_EQ(kMountHeaderNotOpened, HeaderUnlock(false, AreaOf(b), other.record(), &opened, nullptr));
}

// Draw 1 is the key area and draw 2 the salt, so both places where randomness can fail are
// covered.
TEST(HeaderWriter, NoRandomnessLeavesNothing) {
  for (int failAt : {1, 2}) {
    Built b;
    b.random.failAt = failAt;
    Build(b);
    EXPECT_EQ(kHeaderNoRandomness, b.result) << "draw " << failAt;
    EXPECT_FALSE(b.keys.context);
    EXPECT_TRUE(std::all_of(b.area.data(), b.area.data() + kHeaderAreaSize, [](uint8_t c) { return c == 0; }));
  }
}

// Calls BuildHeaderArea directly, because Build would fill the password record again and undo the
// bad length. The empty `sizes` shows that the refusal comes before any draw.
TEST(HeaderWriter, RefusesAPasswordRecordOutOfRange) {
  for (int32_t length : {0, -1, 65}) {
    Built b;
    test::FillPassword(b.password);
    b.password.record().length = length;
    EXPECT_EQ(kHeaderBadPassword,
              BuildHeaderArea(b.password, std::span<uint8_t, kHeaderAreaSize>(b.area.data(), kHeaderAreaSize),
                              b.keys, 1 << 20, 1 << 20, b.random));
    EXPECT_TRUE(b.random.sizes.empty());
  }
}

// The hook fails the XTS mode setup after both draws have succeeded, when the area already holds
// the salt and the plain fields. The zero check shows that these are cleared again.
TEST(HeaderWriter, KeySetupFailureLeavesNothing) {
  Built b;
  detail::g_volumeFaultHook = [](detail::VolumeFault f) { return f == detail::VolumeFault::ModeSetup; };
  Build(b);
  detail::g_volumeFaultHook = nullptr;
  EXPECT_EQ(kHeaderKeySetupFailed, b.result);
  EXPECT_FALSE(b.keys.context);
  EXPECT_TRUE(std::all_of(b.area.data(), b.area.data() + kHeaderAreaSize, [](uint8_t c) { return c == 0; }));
}

// The password, its copy, the key area, the header key and the key context
// all sit in locked buffers that are wiped when they go.
std::map<size_t, int>* g_released = nullptr;
// Runs for each secret buffer released while the hook is set, and expects its bytes to be zero by
// then. Releases are counted by size alone, so the test relies on its buffers having different
// sizes.
void RecordRelease(const uint8_t* p, size_t n) {
  EXPECT_TRUE(std::all_of(p, p + n, [](uint8_t c) { return c == 0; }));
  if (g_released != nullptr) ++(*g_released)[n];
}

// Checks at two moments. Inside the block the builder's local buffers are gone, while the password
// record still lives in `b` and counts 0. Once `b` is destroyed, the record and the key context
// must each have been released once.
TEST(HeaderWriter, SecretsGoThroughWipedBuffers) {
  std::map<size_t, int> released;
  g_released = &released;
  detail::g_secretReleaseHook = RecordRelease;
  {
    Built b;
    Build(b);
    ASSERT_EQ(kHeaderBuilt, b.result);
    EXPECT_EQ(1, released[32]);                    // password copy
    EXPECT_EQ(1, released[kKeyAreaSize]);           // key area
    EXPECT_EQ(1, released[kHeaderKeyLength]);       // header key
    EXPECT_EQ(0, released[sizeof(HeaderPassword)]);
  }
  EXPECT_EQ(1, released[sizeof(HeaderPassword)]);
  EXPECT_EQ(1, released[sizeof(VolumeCryptoContext)]);
  // The hook and the pointer are reset before `released` goes out of scope, or a later release
  // would write to a dead map.
  detail::g_secretReleaseHook = nullptr;
  g_released = nullptr;
}

// Sizes round up to a multiple of 1024: 100000 becomes 98 * 1024 = 100352. The smallest plan
// leaves 65536 - 3072 = 62464 bytes, which are 122 sectors of 512. For the largest input rounding
// up would overflow, so the result is the highest multiple of 1024 that fits.
TEST(ContainerLayout, PlanRoundsAndRefusesSmallSizes) {
  EXPECT_FALSE(PlanContainer(65535));
  const ContainerPlan smallest = *PlanContainer(65536);
  EXPECT_EQ(65536u, smallest.fileSize);
  EXPECT_EQ(62464u, smallest.volumeSize);
  EXPECT_EQ(122u, smallest.sectorCount);
  EXPECT_EQ(100352u, PlanContainer(100000)->fileSize);
  EXPECT_EQ(~uint64_t{1023}, PlanContainer(~uint64_t{0})->fileSize);
}

// The area starts as 0xEE, so bytes the call leaves alone can be told from zeros it writes. The
// key set takes 2280 bytes from 512, the byte at 2792 is 1, and the description fills the 128
// bytes from 2793 to 2920.
TEST(ContainerLayout, KeySetAndDescription) {
  const Bytes keySet = test::RandomBytes(kKeySetSize, 5);
  const std::span<const uint8_t, kKeySetSize> keys(keySet.data(), kKeySetSize);
  std::array<uint8_t, kHeaderAreaSize> area{};
  area.fill(0xEE);

  PutKeySetAndDescription(area, keys, u"Caf\u00e9 \u0141");  // low bytes: 0xE9, 0x41
  EXPECT_EQ(keySet, Bytes(area.begin() + 512, area.begin() + 2792));
  EXPECT_EQ(1, area[2792]);
  EXPECT_EQ("436166e92041", test::ToHex(&area[2793], 6));
  EXPECT_TRUE(std::all_of(&area[2799], &area[2921], [](uint8_t c) { return c == 0; }));
  EXPECT_EQ(0xEE, area[2921]);  // the rest of the area is the caller's

  // 200 characters are cut to the field's 128, with no terminator. The empty text that follows
  // must then clear all of these, so no old description shows through.
  const std::u16string longText(200, u'x');
  PutKeySetAndDescription(area, keys, longText);
  EXPECT_TRUE(std::all_of(&area[2793], &area[2921], [](uint8_t c) { return c == 'x'; }));
  PutKeySetAndDescription(area, keys, u"");
  EXPECT_EQ(1, area[2792]);
  EXPECT_TRUE(std::all_of(&area[2793], &area[2921], [](uint8_t c) { return c == 0; }));
}

}  // namespace
}  // namespace Norvane
