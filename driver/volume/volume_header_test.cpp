/*
 * Checks the header unlock and the password cache against headers written here: a writer lays out
 * the plain fields, derives the header key through OpenSSL and encrypts bytes 64 to 511, and the
 * tests compare the unlocked context with what was written. A fault hook counts key setups, and
 * that count shows how many trials ran, so trial order and cache slot order are checked by number.
 * The fixture installs this hook around each of its tests; the hooks for derived key blocks and
 * released memory are set and cleared inside single tests. All of them are process-wide, so tests
 * cannot share a process in parallel.
 */
#include "driver/volume/volume_header.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/provider.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>

#include "driver/volume/test_vectors.h"

namespace Norvane {
namespace {

using test::RandomBytes;
using test::ToHex;
using Bytes = std::vector<uint8_t>;

// The record starts zeroed, so the unused text and the trailing bytes are zero and two calls with
// the same text give records equal in all 72 bytes, which is what the cache compares. The text may
// have at most 64 bytes.
HeaderPassword MakePassword(const std::string& text) {
  HeaderPassword p{};
  p.length = static_cast<int32_t>(text.size());
  std::memcpy(p.text, text.data(), text.size());
  return p;
}

// The defaults describe a header that opens on the very first trial, PRF 1 with XTS, and that asks
// for a driver version below 0x051A.
struct HeaderChoices {
  int prf = kPrfRipemd160;
  int mode = kModeXts;
  bool boot = false;
  uint16_t headerVersion = 3;
  uint16_t requiredVersion = 0x0500;
  // Flips one key area bit after the CRC has been stored, so the magic still decrypts correctly
  // and only the checksum is wrong.
  bool breakChecksum = false;
  // Puts random bytes in 124 to 255, which the CRC does not cover.
  bool fillReserved = false;
};

struct WrittenHeader {
  Bytes area;  // exactly 3072 bytes, so any read past it is caught
  // The key area as generated; a flipped checksum bit shows in plainHeader but not here.
  Bytes keyArea;
  Bytes plainHeader;
};

// The two times differ only in their last two bytes, so a reader that swaps the fields or drops
// low bytes is caught.
constexpr uint64_t kCreation = 0x01D9A1B2C3D4E5F6ull;
constexpr uint64_t kHeaderTime = 0x01D9A1B2C3D4E600ull;
constexpr uint64_t kVolumeSize = 10 * 1024 * 1024;

// Writes the highest byte first: value 0x0500 with size 2 at offset 70 puts 05 at 70 and 00 at 71.
void PutBe(Bytes& b, size_t at, uint64_t v, int size) {
  for (int i = 0; i < size; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * (size - 1 - i)));
}

// Whirlpool is in OpenSSL's legacy provider. Loading a provider explicitly stops the automatic
// loading of the default one, so both are loaded here. The digest stays owned by the static table
// and callers must not free it.
const EVP_MD* PrfDigest(int prf) {
  static OSSL_PROVIDER* legacy = OSSL_PROVIDER_load(nullptr, "legacy");
  static OSSL_PROVIDER* base = OSSL_PROVIDER_load(nullptr, "default");
  (void)legacy;
  (void)base;
  static const char* names[] = {"", "RIPEMD160", "SHA512", "WHIRLPOOL", "SHA1"};
  static EVP_MD* fetched[5] = {};
  if (fetched[prf] == nullptr) fetched[prf] = EVP_MD_fetch(nullptr, names[prf], nullptr);
  return fetched[prf];
}

// States the counts again instead of calling PrfIterations, so a changed count there makes headers
// written here fail to open. The boot flag matters only for PRF 1.
int Iterations(int prf, bool boot) {
  const int table[] = {0, boot ? 1000 : 2000, 1000, 1000, 2000};
  return table[prf];
}

// A header as a volume writer makes it: random salt and key area, the
// fields, the CRC-32 of the key area, and bytes 64..511 encrypted under the
// header key (PBKDF2 through OpenSSL; XTS through OpenSSL as well).
WrittenHeader WriteHeader(const HeaderChoices& choices, const HeaderPassword& password, uint32_t seed) {
  WrittenHeader w;
  // The whole area is random: the first 64 bytes become the salt, and bytes 512 to 3071 stay as
  // noise behind the header.
  w.area = RandomBytes(kHeaderAreaSize, seed);
  w.keyArea = RandomBytes(kKeyAreaSize, seed + 1);
  Bytes h(kVolumeHeaderSize, 0);
  std::memcpy(h.data(), w.area.data(), kSaltSize);
  std::memcpy(h.data() + 64, "NRVH", 4);
  PutBe(h, 68, choices.headerVersion, 2);
  PutBe(h, 70, choices.requiredVersion, 2);
  // The CRC is taken over the 256 plain bytes, before encryption, so a reader can check it only
  // after decrypting.
  PutBe(h, 72, crc32(0, w.keyArea.data(), static_cast<uInt>(w.keyArea.size())), 4);
  PutBe(h, 76, kCreation, 8);
  PutBe(h, 84, kHeaderTime, 8);
  PutBe(h, 92, 0, 8);
  PutBe(h, 100, kVolumeSize, 8);
  PutBe(h, 108, 0, 8);
  PutBe(h, 116, kVolumeSize, 8);
  if (choices.fillReserved) {
    Bytes r = RandomBytes(132, seed + 2);
    std::memcpy(h.data() + 124, r.data(), r.size());
  }
  std::memcpy(h.data() + 256, w.keyArea.data(), kKeyAreaSize);
  // Byte 300 lies inside the key area, and the CRC at 72 is already written, so the two no longer
  // agree.
  if (choices.breakChecksum) h[300] ^= 1;
  // Must be copied before the encryption below, which works in place.
  w.plainHeader = h;

  uint8_t key[64];
  // The salt is read from h before encryption, but bytes 0 to 63 stay plain in the stored header
  // anyway, as the reader needs them to derive the key.
  EXPECT_EQ(1, PKCS5_PBKDF2_HMAC(reinterpret_cast<const char*>(password.text), password.length,
                                 h.data(), kSaltSize, Iterations(choices.prf, choices.boot),
                                 PrfDigest(choices.prf), sizeof(key), key));
  if (choices.mode == kModeXts) {
    // The zero tweak makes the encrypted part data unit 0, counted from byte 64 and not from the
    // start of the header. OpenSSL takes the data key from the first 32 key bytes and the tweak
    // key from the last 32.
    uint8_t iv[16] = {};
    int n = 0;
    EVP_CIPHER_CTX* evp = EVP_CIPHER_CTX_new();
    EVP_EncryptInit_ex(evp, EVP_aes_256_xts(), nullptr, key, iv);
    // 448 bytes are 28 whole cipher blocks, so this one call yields all the output and no final
    // call is needed.
    EVP_EncryptUpdate(evp, h.data() + 64, &n, h.data() + 64, 448);
    EVP_CIPHER_CTX_free(evp);
  } else {
    // LRW and CBC headers are encrypted with the driver's own mode code, so for them the tests
    // prove that writing and reading agree, not that they match another implementation. The halves
    // are the reverse of XTS: secondary key from 0 to 31, primary from 32 to 63.
    CryptoContextPtr ctx = NewCryptoContext();
    ctx->algorithm = 1;
    ctx->mode = choices.mode;
    std::memcpy(ctx->secondaryKey, key, 32);
    (void)SetupAlgorithmKeys(1, key + 32, ctx->primarySchedule);
    // Comes after the mode and the secondary key are set, because it receives nothing but the
    // context.
    InitModeKeys(*ctx);
    EncryptRegion(h.data() + 64, 448, *ctx);
  }
  std::memcpy(w.area.data(), h.data(), kVolumeHeaderSize);
  return w;
}

// A view without a copy: the header must outlive its use. A temporary passed within the unlock
// call itself lives long enough.
std::span<const uint8_t, kHeaderAreaSize> Area(const WrittenHeader& w) {
  return std::span<const uint8_t, kHeaderAreaSize>(w.area.data(), kHeaderAreaSize);
}

// Counts key setups (XTS trials take two, LRW and CBC trials one, and the
// master keys one or two more) and fails the chosen ones.
struct FaultScript {
  int cipherSetups = 0;
  // The count is at least 1 when compared, so -1 never matches.
  int failCipherSetupAt = -1;  // 1-based
  bool failModeSetup = false;
  bool failAllocation = false;
  int threadStarts = 0;
  int failThreadStartFrom = -1;  // 1-based: this start and every later one fail
};
// The hook is a plain function pointer and cannot carry the fixture along, so it finds the script
// here.
FaultScript* g_script = nullptr;

// Returning true makes the step fail. Each counter is raised before the comparison, so
// failCipherSetupAt = 3 fails the third setup alone, while failThreadStartFrom = 6 lets five
// starts through and refuses the rest.
bool ScriptHook(detail::VolumeFault fault) {
  switch (fault) {
    case detail::VolumeFault::CipherSetup: return ++g_script->cipherSetups == g_script->failCipherSetupAt;
    case detail::VolumeFault::ModeSetup: return g_script->failModeSetup;
    case detail::VolumeFault::ContextAllocation: return g_script->failAllocation;
    case detail::VolumeFault::ThreadStart:
      // The second condition is needed for the default: with -1 the comparison 1 >= -1 holds and
      // would refuse every start.
      return ++g_script->threadStarts >= g_script->failThreadStartFrom && g_script->failThreadStartFrom > 0;
  }
  return false;
}

// A new fixture object is made for each test, so every test begins with zero counters and no fault
// chosen.
class VolumeHeader : public ::testing::Test {
 protected:
  void SetUp() override {
    g_script = &script_;
    detail::g_volumeFaultHook = ScriptHook;
  }
  void TearDown() override {
    // The hook goes before the pointer, since ScriptHook uses g_script without a null check.
    detail::g_volumeFaultHook = nullptr;
    g_script = nullptr;
  }
  FaultScript script_;
};

// The volume's data encrypts with the key area's first 64 bytes in XTS.
void ExpectXtsMasterKeys(const VolumeCryptoContext& ctx, const Bytes& keyArea) {
  Bytes plain = RandomBytes(kDataUnitSize, 99);
  Bytes mine = plain;
  EncryptSectors(mine.data(), 6, 1, ctx);
  // XTS tweaks hold the data unit number with the lowest byte first, so this is unit 6, the sector
  // encrypted above. A number other than zero also shows that the sector number reaches the tweak.
  uint8_t iv[16] = {6};
  Bytes expected(kDataUnitSize);
  int n = 0;
  EVP_CIPHER_CTX* evp = EVP_CIPHER_CTX_new();
  EVP_EncryptInit_ex(evp, EVP_aes_256_xts(), nullptr, keyArea.data(), iv);
  EVP_EncryptUpdate(evp, expected.data(), &n, plain.data(), kDataUnitSize);
  EVP_CIPHER_CTX_free(evp);
  EXPECT_EQ(ToHex(expected), ToHex(mine));
}

// Globals, because the release hook is a lambda without captures.
bool g_releasedZero = false;
size_t g_releasedSize = 0;

TEST(CryptoContext, NewIsZeroAndFreeWipes) {
  CryptoContextPtr ctx = NewCryptoContext();
  ASSERT_TRUE(ctx);
  EXPECT_EQ(-1, ctx->algorithm);
  EXPECT_EQ(0, ctx->mode);
  EXPECT_EQ(0u, ctx->volumeSize);
  // Fills two parts with nonzero bytes, so that the zeros seen at release can only come from the
  // wipe.
  std::memset(ctx->keyArea, 0xA5, sizeof(ctx->keyArea));
  std::memset(ctx->primarySchedule, 0x5A, sizeof(ctx->primarySchedule));
  g_releasedZero = false;
  ::Norvane::detail::g_secretReleaseHook = [](const uint8_t* p, size_t n) {
    g_releasedSize = n;
    g_releasedZero = std::all_of(p, p + n, [](uint8_t b) { return b == 0; });
  };
  FreeCryptoContext(ctx);
  ::Norvane::detail::g_secretReleaseHook = nullptr;
  EXPECT_FALSE(ctx);
  // The released block may be larger than the context, and all of it must be zero.
  EXPECT_GE(g_releasedSize, sizeof(VolumeCryptoContext));
  EXPECT_TRUE(g_releasedZero);
}

TEST_F(VolumeHeader, WriterDefaultsOpenOnFirstTrial) {
  HeaderPassword pw = MakePassword("0123456789abcdef0123456789ABCDEF");
  WrittenHeader w = WriteHeader({}, pw, 1);
  CryptoContextPtr ctx;
  ASSERT_EQ(kMountSuccess, HeaderUnlock(false, Area(w), pw, &ctx, nullptr));
  ASSERT_TRUE(ctx);
  EXPECT_EQ(4, script_.cipherSetups);  // one XTS trial, then the master keys
  EXPECT_EQ(kPrfRipemd160, ctx->prf);
  EXPECT_EQ(2000, ctx->iterations);
  EXPECT_EQ(kModeXts, ctx->mode);
  EXPECT_EQ(1, ctx->algorithm);
  EXPECT_EQ(kCreation, ctx->volumeCreationTime);
  EXPECT_EQ(kHeaderTime, ctx->headerTime);
  EXPECT_EQ(0u, ctx->hiddenVolumeSize);
  EXPECT_EQ(kVolumeSize, ctx->volumeSize);
  EXPECT_EQ(0u, ctx->encryptedAreaStart);
  EXPECT_EQ(kVolumeSize, ctx->encryptedAreaSize);
  // The context keeps the decrypted key area and the salt, not only the keys made from them.
  EXPECT_EQ(ToHex(w.keyArea), ToHex({ctx->keyArea, kKeyAreaSize}));
  EXPECT_EQ(ToHex({w.area.data(), kSaltSize}), ToHex({ctx->salt, kSaltSize}));
  ExpectXtsMasterKeys(*ctx, w.keyArea);
}

// Trials run PRF 1 to 4, each with XTS, LRW, CBC. A SHA-1/XTS header opens
// after nine failing trials (four key setups per failing PRF).
TEST_F(VolumeHeader, TrialOrder) {
  struct Case {
    int prf;
    int mode;
    // Setups of the failed trials, then of the opening trial, then of the master keys. For SHA-512
    // with LRW: 4 for RIPEMD-160, 2 for the failed XTS trial, 1 for LRW and 1 for the master key,
    // so 8.
    int expectedSetups;
  };
  const Case cases[] = {
      {kPrfRipemd160, kModeCbc, 2 + 1 + 1 + 1},
      {kPrfSha512, kModeLrw, 4 + 2 + 1 + 1},
      {kPrfSha1, kModeXts, 3 * 4 + 2 + 2},
  };
  HeaderPassword pw = MakePassword("trial order");
  for (const Case& c : cases) {
    HeaderChoices choices;
    choices.prf = c.prf;
    choices.mode = c.mode;
    WrittenHeader w = WriteHeader(choices, pw, 10 + c.prf);
    // The script lasts for the whole test, so the count restarts for each case.
    script_.cipherSetups = 0;
    CryptoContextPtr ctx;
    ASSERT_EQ(kMountSuccess, HeaderUnlock(false, Area(w), pw, &ctx, nullptr)) << c.prf;
    EXPECT_EQ(c.expectedSetups, script_.cipherSetups) << c.prf;
    EXPECT_EQ(c.prf, ctx->prf);
    EXPECT_EQ(c.mode, ctx->mode);
    EXPECT_EQ(Iterations(c.prf, false), ctx->iterations);
    // XTS cuts the key area as primary 0..31, secondary 32..63; modes 2 and
    // 3 as secondary 0..31, primary 32..63.
    EXPECT_EQ(ToHex({w.keyArea.data() + (c.mode == kModeXts ? 32 : 0), 32}),
              ToHex({ctx->secondaryKey, 32}));
    // Builds the schedule directly from the plain key area half that should be the primary key; it
    // matches only if the unlock cut the halves the right way round.
    CryptoContextPtr expected = NewCryptoContext();
    expected->algorithm = 1;
    expected->mode = c.mode;
    (void)SetupAlgorithmKeys(1, c.mode == kModeXts ? w.keyArea.data() : w.keyArea.data() + 32,
                       expected->primarySchedule);
    EXPECT_EQ(0, std::memcmp(expected->primarySchedule, ctx->primarySchedule,
                             AlgorithmScheduleSize(1)));
  }
}

// Threads for the key derivation that cannot be had: the blocks left over
// are derived on the unlocking thread, and the answer is the same.
TEST_F(VolumeHeader, ThreadStartFailuresFallBackToSerial) {
  HeaderPassword pw = MakePassword("no threads");
  HeaderChoices choices;
  choices.prf = kPrfSha1;  // the last PRF tried: every key is needed
  WrittenHeader w = WriteHeader(choices, pw, 40);
  // 1 refuses every thread, so all blocks are derived serially; 6 lets five threads start, so
  // blocks from threads and from the unlocking thread must combine into the same keys.
  for (int failFrom : {1, 6}) {
    script_ = {};
    script_.failThreadStartFrom = failFrom;
    CryptoContextPtr ctx;
    ASSERT_EQ(kMountSuccess, HeaderUnlock(false, Area(w), pw, &ctx, nullptr)) << failFrom;
    EXPECT_EQ(failFrom, script_.threadStarts);  // no start tried after a refusal
    EXPECT_EQ(3 * 4 + 2 + 2, script_.cipherSetups) << failFrom;
    EXPECT_EQ(kPrfSha1, ctx->prf);
    ExpectXtsMasterKeys(*ctx, w.keyArea);
    // The start count is already at failFrom, so this unlock gets no thread either, and a wrong
    // password must still end in a plain refusal.
    EXPECT_EQ(kMountHeaderNotOpened, HeaderUnlock(false, Area(w), MakePassword("wrong"), &ctx, nullptr));
  }
}

// Two candidates that both open a header: the key of a later PRF in the
// trial order is made the same as the header's, and the header's own PRF is
// made to finish last. The first in trial order still wins.
struct SharedKey {
  // The PRF the header was written with; its blocks are delayed.
  int writtenPrf;
  // A PRF later in trial order, whose derived key is replaced by the header's.
  int alsoPrf;
  Bytes key;
};
SharedKey* g_sharedKey = nullptr;

// Runs on the deriving threads, which only read the shared key. Each call replaces just its own
// block, for example bytes 20 to 39 for at 20 and length 20, so calls for different blocks do not
// touch the same bytes.
void ShareKey(int prf, uint8_t* key, size_t at, size_t length) {
  if (prf == g_sharedKey->writtenPrf) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  if (prf == g_sharedKey->alsoPrf) std::memcpy(key + at, g_sharedKey->key.data() + at, length);
}

TEST_F(VolumeHeader, TwoMatchingCandidatesFirstInTrialOrderWins) {
  struct Case {
    int writtenPrf;
    int mode;
    int alsoPrf;
  };
  // In both cases the two PRFs have different iteration counts, so the iterations check below also
  // tells which one won. In the second the written PRF matches only at its third mode, after XTS
  // and LRW have failed.
  const Case cases[] = {{kPrfSha512, kModeXts, kPrfSha1}, {kPrfRipemd160, kModeCbc, kPrfWhirlpool}};
  HeaderPassword pw = MakePassword("two keys");
  for (const Case& c : cases) {
    HeaderChoices choices;
    choices.prf = c.writtenPrf;
    choices.mode = c.mode;
    WrittenHeader w = WriteHeader(choices, pw, 50 + c.writtenPrf);
    SharedKey shared{c.writtenPrf, c.alsoPrf, Bytes(kHeaderKeyLength)};
    ASSERT_EQ(1, PKCS5_PBKDF2_HMAC(reinterpret_cast<const char*>(pw.text), pw.length, w.area.data(), kSaltSize,
                                   Iterations(c.writtenPrf, false), PrfDigest(c.writtenPrf),
                                   int(shared.key.size()), shared.key.data()));
    g_sharedKey = &shared;
    detail::g_headerKeyBlockHook = ShareKey;
    CryptoContextPtr ctx;
    // The result is kept and asserted later because a failing ASSERT returns at once, which would
    // leave the hook set and g_sharedKey pointing at a dead local.
    const int result = HeaderUnlock(false, Area(w), pw, &ctx, nullptr);
    detail::g_headerKeyBlockHook = nullptr;
    g_sharedKey = nullptr;
    ASSERT_EQ(kMountSuccess, result);
    EXPECT_EQ(c.writtenPrf, ctx->prf);
    EXPECT_EQ(Iterations(c.writtenPrf, false), ctx->iterations);
    EXPECT_EQ(c.mode, ctx->mode);
    EXPECT_EQ(ToHex(w.keyArea), ToHex({ctx->keyArea, kKeyAreaSize}));
  }
}

TEST_F(VolumeHeader, VersionFields) {
  struct Case {
    uint16_t headerVersion;
    uint16_t requiredVersion;
    int result;
  };
  // The limit is kDriverVersion, 0x051A: an equal requirement opens, and one more, 0x051B, is
  // refused although the password is right.
  const Case cases[] = {
      {3, 0x0500, kMountSuccess},
      {0xFFFF, 0x051A, kMountSuccess},  // the reader ignores the header version
      {0, 0x0000, kMountSuccess},
      {3, 0x051B, kMountNeedsNewerDriver},
      {3, 0xFFFF, kMountNeedsNewerDriver},
  };
  HeaderPassword pw = MakePassword("versions");
  for (const Case& c : cases) {
    HeaderChoices choices;
    choices.headerVersion = c.headerVersion;
    choices.requiredVersion = c.requiredVersion;
    WrittenHeader w = WriteHeader(choices, pw, c.requiredVersion);
    CryptoContextPtr ctx;
    EXPECT_EQ(c.result, HeaderUnlock(false, Area(w), pw, &ctx, nullptr)) << c.requiredVersion;
    EXPECT_EQ(c.result == kMountSuccess, static_cast<bool>(ctx));
  }
}

TEST_F(VolumeHeader, ChecksumCoversKeyAreaOnly) {
  HeaderPassword pw = MakePassword("checksum");
  HeaderChoices reserved;
  reserved.fillReserved = true;
  CryptoContextPtr ctx;
  EXPECT_EQ(kMountSuccess, HeaderUnlock(false, Area(WriteHeader(reserved, pw, 20)), pw, &ctx, nullptr));
  HeaderChoices broken;
  broken.breakChecksum = true;
  EXPECT_EQ(kMountHeaderNotOpened,
            HeaderUnlock(false, Area(WriteHeader(broken, pw, 21)), pw, &ctx, nullptr));
  // The first unlock left a context in ctx, so this shows that a failed unlock empties it.
  EXPECT_FALSE(ctx);
}

TEST_F(VolumeHeader, WrongPasswordAndRefusedRecords) {
  WrittenHeader w = WriteHeader({}, MakePassword("right"), 30);
  // Starts with a context in place, so that the failure has something to clear.
  CryptoContextPtr ctx = NewCryptoContext();
  EXPECT_EQ(kMountHeaderNotOpened, HeaderUnlock(false, Area(w), MakePassword("wrong"), &ctx, nullptr));
  EXPECT_FALSE(ctx);

  // Lengths outside the record are refused before any work.
  HeaderPassword overlong = MakePassword("right");
  // One more than the text array holds; the text itself is still the right password, so only the
  // length can cause the refusal.
  overlong.length = 65;
  script_.cipherSetups = 0;
  EXPECT_EQ(kMountHeaderNotOpened, HeaderUnlock(false, Area(w), overlong, &ctx, nullptr));
  // HeaderUnlock knows no cache, so a negative length is refused here and does not ask for the
  // cached passwords.
  overlong.length = -1;
  EXPECT_EQ(kMountHeaderNotOpened, HeaderUnlock(false, Area(w), overlong, &ctx, nullptr));
  EXPECT_EQ(0, script_.cipherSetups);
}

TEST_F(VolumeHeader, BootIterationCount) {
  HeaderPassword pw = MakePassword("boot");
  HeaderChoices boot;
  boot.boot = true;
  // Same password, but 1000 iterations in one header and 2000 in the other, so each opens only
  // under the boot flag it was written for.
  WrittenHeader bootHeader = WriteHeader(boot, pw, 40);
  WrittenHeader plainHeader = WriteHeader({}, pw, 41);
  CryptoContextPtr ctx;
  EXPECT_EQ(kMountSuccess, HeaderUnlock(true, Area(bootHeader), pw, &ctx, nullptr));
  EXPECT_EQ(1000, ctx->iterations);
  EXPECT_EQ(kMountHeaderNotOpened, HeaderUnlock(false, Area(bootHeader), pw, &ctx, nullptr));
  EXPECT_EQ(kMountSuccess, HeaderUnlock(false, Area(plainHeader), pw, &ctx, nullptr));
  EXPECT_EQ(kMountHeaderNotOpened, HeaderUnlock(true, Area(plainHeader), pw, &ctx, nullptr));
}

TEST_F(VolumeHeader, SetupFailures) {
  HeaderPassword pw = MakePassword("failures");
  WrittenHeader w = WriteHeader({}, pw, 50);
  struct Case {
    int failCipherSetupAt;
    bool failModeSetup;
    bool failAllocation;
    int result;
  };
  // The default header takes setups 1 and 2 for its XTS trial and 3 and 4 for the master keys, so
  // failing the third strikes after the header has opened. Even then no half-made context may be
  // handed out.
  const Case cases[] = {
      {1, false, false, kMountCipherSetupFailed},  // header key, first trial
      {3, false, false, kMountCipherSetupFailed},  // master keys after the header opened
      {-1, true, false, kMountModeSetupFailed},
      {-1, false, true, kMountOutOfMemory},
  };
  for (const Case& c : cases) {
    script_ = FaultScript{};
    script_.failCipherSetupAt = c.failCipherSetupAt;
    script_.failModeSetup = c.failModeSetup;
    script_.failAllocation = c.failAllocation;
    CryptoContextPtr ctx;
    EXPECT_EQ(c.result, HeaderUnlock(false, Area(w), pw, &ctx, nullptr));
    EXPECT_FALSE(ctx);
  }
}

TEST_F(VolumeHeader, HeaderContextForms) {
  HeaderPassword pw = MakePassword("boot drive");
  HeaderChoices choices;
  choices.boot = true;
  WrittenHeader w = WriteHeader(choices, pw, 60);

  // Header refresh: the trials run in the caller's context, which keeps the
  // header key (it re-encrypts the plain header to the stored bytes).
  CryptoContextPtr header = NewCryptoContext();
  // A marker the header has no field for: it can reach the mounted context below only by being
  // copied from this one.
  header->dataAreaOffset = 12345;
  ASSERT_EQ(kMountSuccess, HeaderUnlock(true, Area(w), pw, nullptr, header.get()));
  EXPECT_EQ(kPrfRipemd160, header->prf);
  EXPECT_EQ(1000, header->iterations);
  EXPECT_EQ(kVolumeSize, header->volumeSize);
  Bytes again(w.plainHeader.begin() + 64, w.plainHeader.end());
  EncryptRegion(again.data(), again.size(), *header);
  EXPECT_EQ(ToHex({w.area.data() + 64, 448}), ToHex(again));

  // Boot mount: the new context starts as a copy and gets the master keys.
  CryptoContextPtr mounted;
  ASSERT_EQ(kMountSuccess, HeaderUnlock(true, Area(w), pw, &mounted, header.get()));
  ASSERT_TRUE(mounted);
  EXPECT_EQ(12345u, mounted->dataAreaOffset);
  ExpectXtsMasterKeys(*mounted, w.keyArea);
  // The master keys must have gone into the copy alone: the caller's context still has to encrypt
  // with the header key.
  Bytes still(w.plainHeader.begin() + 64, w.plainHeader.end());
  EncryptRegion(still.data(), still.size(), *header);
  EXPECT_EQ(ToHex({w.area.data() + 64, 448}), ToHex(still));
}

// The lock over the caches is held while the cache is read or written, and
// never while a key is derived.
std::atomic<bool> g_cacheLocked{false};
// Atomic because the block hook may run on several deriving threads at once.
std::atomic<int> g_derivedUnderLock{0};

TEST_F(VolumeHeader, CacheLockNotHeldAcrossDerivation) {
  struct Access final : PasswordCacheAccess {
    PasswordCache cache;
    int locks = 0;
    PasswordCache& LockCache() override {
      // exchange returns the former value, so true here would mean the lock was taken twice
      // without a release.
      EXPECT_FALSE(g_cacheLocked.exchange(true));
      ++locks;
      return cache;
    }
    void UnlockCache() noexcept override { g_cacheLocked = false; }
  } access;
  // A lambda without captures, which is why the lock state and the counter are globals.
  detail::g_headerKeyBlockHook = [](int, uint8_t*, size_t, size_t) {
    if (g_cacheLocked) ++g_derivedUnderLock;
  };
  HeaderPassword pw = MakePassword("lock");
  WrittenHeader w = WriteHeader({}, pw, 80);
  HeaderPassword none{};
  CryptoContextPtr ctx;
  // The given password is tried without looking at the cache, so the lock is taken once, after the
  // header has opened.
  EXPECT_EQ(kMountSuccess, UnlockWithPasswordCache(access, false, true, Area(w), pw, &ctx));
  EXPECT_EQ(1, access.locks);  // to remember the password
  EXPECT_EQ(kMountSuccess, UnlockWithPasswordCache(access, false, false, Area(w), none, &ctx));
  EXPECT_EQ(2, access.locks);  // to copy the cached ones out
  EXPECT_TRUE(ctx);
  detail::g_headerKeyBlockHook = nullptr;
  EXPECT_FALSE(g_cacheLocked);
  EXPECT_EQ(0, g_derivedUnderLock);
}

TEST_F(VolumeHeader, CacheEmptyAndWipe) {
  HeaderPassword pw = MakePassword("cached");
  WrittenHeader w = WriteHeader({}, pw, 70);
  PasswordCache cache;
  HeaderPassword none{};
  CryptoContextPtr ctx;
  EXPECT_TRUE(PasswordCacheEmpty(cache));
  // Asking to remember makes no difference here: a record of length 0 is a request for the cached
  // passwords and is never stored itself, as the later empty check confirms.
  EXPECT_EQ(kMountHeaderNotOpened, UnlockWithPasswordCache(cache, false, true, Area(w), none, &ctx));
  EXPECT_EQ(0, script_.cipherSetups);  // no trial at all

  EXPECT_EQ(kMountSuccess, UnlockWithPasswordCache(cache, false, false, Area(w), pw, &ctx));
  EXPECT_TRUE(PasswordCacheEmpty(cache));  // not asked to remember it
  EXPECT_EQ(kMountSuccess, UnlockWithPasswordCache(cache, false, true, Area(w), pw, &ctx));
  EXPECT_FALSE(PasswordCacheEmpty(cache));
  EXPECT_EQ(kMountSuccess, UnlockWithPasswordCache(cache, false, false, Area(w), none, &ctx));
  EXPECT_TRUE(ctx);

  WipePasswordCache(cache);
  EXPECT_TRUE(PasswordCacheEmpty(cache));
  EXPECT_EQ(kMountHeaderNotOpened, UnlockWithPasswordCache(cache, false, false, Area(w), none, &ctx));
  // The context from the successful unlock before the wipe must be gone as well.
  EXPECT_FALSE(ctx);
}

// How many cached passwords fail before the one that opens `target`: each
// failing password costs 16 key setups, the opening one 4.
int FailedSlotsBefore(PasswordCache& cache, const WrittenHeader& target, FaultScript& script) {
  // The target must be a default header, since the 4 subtracted below are the setups of an XTS
  // opening on the first PRF.
  script.cipherSetups = 0;
  HeaderPassword none{};
  CryptoContextPtr ctx;
  EXPECT_EQ(kMountSuccess, UnlockWithPasswordCache(cache, false, false, Area(target), none, &ctx));
  // A failing password runs through 4 PRFs at 4 setups each. With two failing slots the count is
  // 36, and (36 - 4) / 16 = 2.
  return (script.cipherSetups - 4) / 16;
}

TEST_F(VolumeHeader, CacheKeepsDistinctRecordsRoundRobin) {
  std::vector<HeaderPassword> pws;
  std::vector<WrittenHeader> volumes;
  for (int i = 0; i < 5; ++i) {
    pws.push_back(MakePassword("volume " + std::to_string(i)));
    volumes.push_back(WriteHeader({}, pws.back(), 80 + i));
  }
  PasswordCache cache;
  CryptoContextPtr ctx;
  auto mount = [&](const HeaderPassword& pw, int volume) {
    EXPECT_EQ(kMountSuccess, UnlockWithPasswordCache(cache, false, true, Area(volumes[volume]), pw, &ctx));
  };

  // The same record twice is stored once; one that differs only in its
  // trailing bytes is a second entry.
  mount(pws[0], 0);
  mount(pws[0], 0);
  // The key derivation uses only the first length bytes of text, so this record opens the same
  // volume and differs only in the cache's comparison.
  HeaderPassword trailing = pws[0];
  trailing.trailing[3] = 1;
  mount(trailing, 0);
  mount(pws[1], 1);
  // Had the repeated record been stored again the answer would be 3; had the trailing bytes been
  // ignored it would be 1.
  EXPECT_EQ(2, FailedSlotsBefore(cache, volumes[1], script_));  // slots: 0, 0', 1

  // Five passwords: the fifth overwrites the oldest in slot 0.
  WipePasswordCache(cache);
  // The counts below also require the wipe to restart at slot 0: three entries were stored before
  // it, so otherwise the first of these would land in slot 3.
  for (int i = 0; i < 5; ++i) mount(pws[i], i);
  // The slots now hold passwords 4, 1, 2, 3, so volume 4 opens at once and volume 1 after one
  // failure.
  EXPECT_EQ(0, FailedSlotsBefore(cache, volumes[4], script_));
  EXPECT_EQ(1, FailedSlotsBefore(cache, volumes[1], script_));
  HeaderPassword none{};
  // Password 0 was the one overwritten, so all four slots fail on its volume.
  EXPECT_EQ(kMountHeaderNotOpened,
            UnlockWithPasswordCache(cache, false, false, Area(volumes[0]), none, &ctx));
}

}  // namespace
}  // namespace Norvane
