// PIV slots on simulated tokens in the rig's readers: the slot map of each
// firmware, generated and imported keys (checked by having the token sign
// with them), certificates with the CCC and CHUID they rewrite, removal.
#include <gtest/gtest.h>

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/x509.h>

#include <algorithm>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "core/token/card/certificates.h"
#include "core/token/card/rig_test_support.h"
#include "core/token/card/token_card.h"
#include "platform/settings.h"
#include "testing/token-sim/piv_keys.h"
#include "testing/token-sim/rig.h"

namespace Norvane {
namespace {

using Bytes = std::vector<uint8_t>;
using test::StoredObject;
using TokenSim::CommandRecord;
using TokenSim::Commands;
using TokenSim::RigReaders;
using TokenSim::SimulatedTokenOnReader;
using TokenSim::TokenProfile;
using TokenSim::TokenState;

// Rig readers 4 and 5; other tests keep to the others.
const size_t kReaderOld = test::RigReader(test::rig_readers::kPivSlots, 0);  // firmware 111
// Drives TokenCard::InstallSlotKey against simulated tokens of firmware 111 and 112 and checks the
// result, the commands the simulator logged and the state it holds afterwards. FillImport splits
// an OpenSSL key into a request, PublicOf keeps the public half, and ExpectSignsFor has the token
// sign and checks the signature with that half, so a key stored wrongly shows up even when the
// command succeeded. Connect clears the log after set-up, and tests that count commands clear it
// again before the request.
const size_t kReaderNew = test::RigReader(test::rig_readers::kPivSlots, 1);  // firmware 112
constexpr uint8_t kChangeReference = 0x24, kPutData = 0xDB;

// Lets unique_ptr release the OpenSSL handle, so the helpers can return early without leaking it.
struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
};
struct BnFree {
  // BN_clear_free wipes the number before it frees it.
  void operator()(BIGNUM* p) const { BN_clear_free(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree>;
using Bn = std::unique_ptr<BIGNUM, BnFree>;

// The object tags of the logged PUT DATA commands, in the order sent, so a test can check the
// sequence as well as the set. The tag is read from bytes 2 to 4 of the data: 5F C1 05 gives
// 0x5FC105. Data too short for a tag gives 0, which no test expects.
std::vector<uint32_t> WrittenObjects(SimulatedTokenOnReader& sim) {
  std::vector<uint32_t> tags;
  for (const CommandRecord& r : Commands(sim, kPutData)) {
    const Bytes& d = r.command.data;
    tags.push_back(d.size() < 5 ? 0 : uint32_t{d[2]} << 16 | uint32_t{d[3]} << 8 | d[4]);
  }
  return tags;
}

// Reads the simulator's own state instead of asking through the card, so it needs no PIN and adds
// nothing to the command log. The tests take 0 to mean that the reference holds no key.
uint8_t HeldAlgorithm(SimulatedTokenOnReader& sim, uint8_t reference) {
  return sim.token().WithState([&](TokenState& s) { return TokenSim::PivKeyAlgorithm(s, reference); });
}

// Keys are slow to make: one of each kind per run.
EVP_PKEY* TestKey(const std::string& kind) {
  // The cache owns the keys for the whole run. Map entries do not move when others are added, so
  // pointers returned earlier stay valid and callers must not free them.
  static std::map<std::string, Pkey> cache;
  Pkey& slot = cache[kind];
  if (!slot) {
    // The digits after RSA are the size in bits, so RSA2048 asks for 2048; other kinds are taken
    // as curve names.
    if (kind.starts_with("RSA"))
      slot.reset(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(std::stoul(kind.substr(3)))));
    else
      slot.reset(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", kind.c_str()));
  }
  return slot.get();
}

// One number of the key, big-endian and padded with leading zeros to the width. The padding
// matters because PartsFit wants exact widths for some parts: a private exponent that happened to
// start with a zero byte would otherwise come out short and be refused now and then. The result is
// empty when the key has no such number or it does not fit.
SecretBuffer Part(EVP_PKEY* key, const char* name, size_t width) {
  BIGNUM* bn = nullptr;
  SecretBuffer out;
  if (EVP_PKEY_get_bn_param(key, name, &bn) == 1) {
    out.Resize(width);
    if (BN_bn2binpad(bn, out.data(), static_cast<int>(width)) < 0) out.Clear();
  }
  BN_clear_free(bn);
  return out;
}

// An import request for the key, every part at its full width.
void FillImport(EVP_PKEY* key, uint8_t algorithm, SlotKeyRequest& r) {
  // Action 1 is the import.
  r.action = 1;
  r.algorithm = algorithm;
  if (EVP_PKEY_is_a(key, "RSA")) {
    const size_t size = static_cast<size_t>(EVP_PKEY_get_bits(key) / 8);
    // Four bytes match the 32-bit field: 65537 comes out as 00 01 00 01 and is put together again
    // on the next line.
    const SecretBuffer e = Part(key, OSSL_PKEY_PARAM_RSA_E, 4);
    r.publicExponent = uint32_t{e[0]} << 24 | uint32_t{e[1]} << 16 | uint32_t{e[2]} << 8 | e[3];
    const SecretBuffer n = Part(key, OSSL_PKEY_PARAM_RSA_N, size);
    r.modulus.assign(n.data(), n.data() + n.size());
    r.privateExponent = Part(key, OSSL_PKEY_PARAM_RSA_D, size);
    // Primes, CRT exponents and coefficient are half as wide as the modulus, 128 bytes for RSA
    // 2048.
    r.primeP = Part(key, OSSL_PKEY_PARAM_RSA_FACTOR1, size / 2);
    r.primeQ = Part(key, OSSL_PKEY_PARAM_RSA_FACTOR2, size / 2);
    r.exponentP = Part(key, OSSL_PKEY_PARAM_RSA_EXPONENT1, size / 2);
    r.exponentQ = Part(key, OSSL_PKEY_PARAM_RSA_EXPONENT2, size / 2);
    r.coefficient = Part(key, OSSL_PKEY_PARAM_RSA_COEFFICIENT1, size / 2);
  } else {
    // Rounded up to whole bytes: 32 for P-256 and 48 for P-384.
    const size_t size = static_cast<size_t>((EVP_PKEY_get_bits(key) + 7) / 8);
    r.privateExponent = Part(key, OSSL_PKEY_PARAM_PRIV_KEY, size);
    // The prime fields carry the point's x and y for ECC, which is how InstallSlotKey reads them.
    r.primeP = Part(key, OSSL_PKEY_PARAM_EC_PUB_X, size);
    r.primeQ = Part(key, OSSL_PKEY_PARAM_EC_PUB_Y, size);
  }
}

// The public half of a slot key, as the host learns it.
struct PublicKey {
  uint8_t algorithm = 0;
  Bytes modulus;
  uint32_t exponent = 0;
  Bytes x, y;
};

// Copies the values, so the import test can drop parts of the request afterwards and still hold
// the key's true public half.
PublicKey PublicOf(const SlotKeyRequest& r) {
  PublicKey k{r.algorithm, r.modulus, r.publicExponent, {}, {}};
  // For an imported RSA key these are the primes, not coordinates; the RSA check uses only the
  // modulus and the exponent.
  k.x.assign(r.primeP.data(), r.primeP.data() + r.primeP.size());
  k.y.assign(r.primeQ.data(), r.primeQ.data() + r.primeQ.size());
  return k;
}

// Raises the signature to the public exponent modulo n and compares the outcome with the block the
// token was given. No padding is looked for, because the block itself went to the token as the
// full-width input.
bool RsaSignatureMatches(const PublicKey& k, const Bytes& block, const Bytes& signature) {
  Bn s(BN_bin2bn(signature.data(), static_cast<int>(signature.size()), nullptr));
  Bn n(BN_bin2bn(k.modulus.data(), static_cast<int>(k.modulus.size()), nullptr));
  Bn e(BN_new()), m(BN_new());
  std::unique_ptr<BN_CTX, decltype(&BN_CTX_free)> ctx(BN_CTX_new(), &BN_CTX_free);
  if (!s || !n || !e || !m || !ctx || BN_set_word(e.get(), k.exponent) != 1 ||
      BN_mod_exp(m.get(), s.get(), e.get(), n.get(), ctx.get()) != 1)
    return false;
  Bytes back(block.size());
  // Padding to the block's length brings back its leading zero byte, which the number itself does
  // not keep. A result too long for the block makes BN_bn2binpad return -1 and counts as no match.
  return BN_bn2binpad(m.get(), back.data(), static_cast<int>(back.size())) >= 0 && back == block;
}

bool EcSignatureMatches(const PublicKey& k, const Bytes& digest, const Bytes& signature) {
  // OpenSSL takes the public key as an uncompressed point: 04, then x, then y.
  Bytes point = {0x04};
  point.insert(point.end(), k.x.begin(), k.x.end());
  point.insert(point.end(), k.y.begin(), k.y.end());
  std::unique_ptr<OSSL_PARAM_BLD, decltype(&OSSL_PARAM_BLD_free)> build(OSSL_PARAM_BLD_new(), &OSSL_PARAM_BLD_free);
  const char* curve = k.algorithm == kPivAlgEccP256 ? "P-256" : "P-384";
  OSSL_PARAM_BLD_push_utf8_string(build.get(), OSSL_PKEY_PARAM_GROUP_NAME, curve, 0);
  OSSL_PARAM_BLD_push_octet_string(build.get(), OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size());
  std::unique_ptr<OSSL_PARAM, decltype(&OSSL_PARAM_free)> params(OSSL_PARAM_BLD_to_param(build.get()),
                                                                 &OSSL_PARAM_free);
  PkeyCtx from(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
  EVP_PKEY* raw = nullptr;
  if (!params || !from || EVP_PKEY_fromdata_init(from.get()) != 1 ||
      EVP_PKEY_fromdata(from.get(), &raw, EVP_PKEY_PUBLIC_KEY, params.get()) != 1)
    return false;
  // The unique_ptr takes the key over only after it has been built successfully.
  Pkey key(raw);
  PkeyCtx verify(EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr));
  // EVP_PKEY_verify takes the digest as given and does no hashing, so the bytes sent to the token
  // can be passed straight in. For EC keys it expects the signature in DER form.
  return verify && EVP_PKEY_verify_init(verify.get()) == 1 &&
         EVP_PKEY_verify(verify.get(), signature.data(), signature.size(), digest.data(), digest.size()) == 1;
}

// Has the token sign with the slot's key (PIN verified) and checks the
// signature against the public key.
void ExpectSignsFor(TokenCard& card, uint8_t reference, const PublicKey& key) {
  ASSERT_EQ(card.VerifyUserPin(SecretBuffer()), kTokenOk);
  Bytes challenge;
  if (key.algorithm == kPivAlgRsa1024 || key.algorithm == kPivAlgRsa2048) {
    // A raw RSA input must be as long as the modulus, 128 or 256 bytes here.
    ASSERT_EQ(card.GetRandom(challenge, static_cast<uint32_t>(key.modulus.size())), kTokenOk);
    challenge[0] = 0x00;  // below the modulus
    challenge[1] = 0x7F;
  } else {
    // 32 bytes serve both curves: ECDSA uses a digest shorter than the group order as it is.
    ASSERT_EQ(card.GetRandom(challenge, 32), kTokenOk);
  }
  // The call replaces the challenge with the reply's (none).
  Bytes sent = challenge, response;
  // The PIN was verified just before, so a failure here points to the key or the reference rather
  // than to access.
  ASSERT_EQ(card.GeneralAuthenticate(key.algorithm, reference, &response, &sent, nullptr), kTokenOk);
  ASSERT_FALSE(response.empty());
  if (key.algorithm == kPivAlgRsa1024 || key.algorithm == kPivAlgRsa2048)
    EXPECT_TRUE(RsaSignatureMatches(key, challenge, response));
  else
    EXPECT_TRUE(EcSignatureMatches(key, challenge, response));
}

Bytes SelfSignedCertificate() {
  EVP_PKEY* key = TestKey("P-256");
  std::unique_ptr<X509, decltype(&X509_free)> cert(X509_new(), &X509_free);
  // The version field counts from zero, so 2 means X.509 v3.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 7);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>("Slot Holder"),
                             -1, -1, 0);
  // Issuer and subject are the same name, as a self-signed certificate needs.
  X509_set_issuer_name(cert.get(), name);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), 0);
  // The certificate is valid for 3600 seconds, one hour from the moment it is made.
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 3600);
  X509_set_pubkey(cert.get(), key);
  // Signing comes last because the signature covers the fields set above.
  X509_sign(cert.get(), key, EVP_sha256());
  unsigned char* der = nullptr;
  const int length = i2d_X509(cert.get(), &der);
  // i2d_X509 gives a negative length on failure; the max turns that into an empty result, which
  // the calling test checks for.
  Bytes out(der, der + std::max(length, 0));
  OPENSSL_free(der);
  return out;
}

// Reads a setting through the same call the library uses. An unreadable setting gives an empty
// result, so callers compare the size before they build a fixed-length span on it.
Bytes Setting(const char* name, size_t size) {
  SecretBuffer value;
  if (settings::ReadBytes(name, size, value) != 0) return {};
  return Bytes(value.data(), value.data() + value.size());
}

// The GUID of a CHUID of the library's form; empty when the object is not one.
Bytes ChuidGuid(const Bytes& chuid) {
  // Room for two records, each with one tag byte and one length byte: the FASC-N and then the
  // GUID.
  if (chuid.size() < 2 + kFascnLength + 2 + kGuidLength) return {};
  Guid guid;
  std::copy_n(chuid.begin() + 2 + kFascnLength + 2, kGuidLength, guid.begin());
  const Bytes fascn = Setting(kChuidFascnSetting, kFascnLength);
  if (fascn.size() != kFascnLength) return {};
  // Encoding the CHUID again with the GUID found and comparing the whole object checks the other
  // fields and their order without a parser.
  const Bytes expected = EncodeChuid(std::span<const uint8_t, kFascnLength>(fascn.data(), kFascnLength), guid);
  return chuid == expected ? Bytes(guid.begin(), guid.end()) : Bytes{};
}

Bytes Compressed(const Bytes& der) {
  Bytes gz;
  CompressCertificate(gz, der);
  return gz;
}

// Each test starts from the reader pair set aside for this file, and SetUp fails it at once when
// the pair is not there. Tests build their own tokens, because firmware and serial differ between
// them.
class PivSlotsRig : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(test::HaveRigReaders(test::rig_readers::kPivSlots));
  }

  // Inserts the token, connects the card, selects the applet and, when
  // asked, authenticates the management key.
  static void Connect(SimulatedTokenOnReader& sim, TokenCard& card, bool managementKey = true) {
    // A fatal assertion returns only from the function it stands in, so callers wrap Connect in
    // ASSERT_NO_FATAL_FAILURE to stop as well.
    ASSERT_NO_FATAL_FAILURE(test::InsertAndConnect(sim, card));
    ASSERT_EQ(card.SelectApplet(), kTokenOk);
    // The generation test leaves this out to see the request refused first.
    if (managementKey) {
      ASSERT_EQ(card.AuthenticateManagementKey(), kTokenOk);
    }
    // Selecting and authenticating also send commands, and these must not show up in what the
    // tests count.
    sim.token().ClearLog();
  }
};

// Removal touches every part of a slot: its object, its key reference, the
// CCC and the CHUID.
TEST_F(PivSlotsRig, SlotMapFollowsTheFirmware) {
  struct Case {
    uint8_t slot;
    TokenResult result;
    uint8_t reference;
    uint32_t object;
  };
  // On firmware 111 slots 4 and 22 lie beyond its four slots, and on 112 slot 24 lies beyond its
  // twenty-four; each gives 6, kTokenDataNotFound. Slots 2 and 3 change their reference between
  // the two lists, and 22 and 23 take over 9C and 9E on the newer token.
  const struct {
    uint8_t firmware;
    size_t reader;
    std::vector<Case> cases;
  } tokens[] = {
      {111, kReaderOld,
       {{0, 0, 0x9A, 0x5FC105}, {1, 0, 0x9D, 0x5FC10B}, {2, 0, 0x9C, 0x5FC10A}, {3, 0, 0x9E, 0x5FC101},
        {4, 6, 0, 0}, {22, 6, 0, 0}}},
      {112, kReaderNew,
       {{0, 0, 0x9A, 0x5FC105}, {2, 0, 0x82, 0x5FC10D}, {3, 0, 0x83, 0x5FC10E}, {4, 0, 0x84, 0x5FC10F},
        {21, 0, 0x95, 0x5FC120}, {22, 0, 0x9C, 0x5FC10A}, {23, 0, 0x9E, 0x5FC101}, {24, 6, 0, 0}}},
  };
  for (const auto& t : tokens) {
    SimulatedTokenOnReader sim(t.reader, TokenProfile{.firmware = t.firmware});
    TokenCard card;
    ASSERT_NO_FATAL_FAILURE(Connect(sim, card));
    for (const Case& c : t.cases) {
      SCOPED_TRACE(testing::Message() << "firmware " << int{t.firmware} << " slot " << int{c.slot});
      sim.token().ClearLog();
      SlotKeyRequest request;
      // Action 3 is removal. No algorithm is set, since a removal does not depend on one.
      request.action = 3;
      request.slot = c.slot;
      ASSERT_EQ(card.InstallSlotKey(request), c.result);
      if (c.result != kTokenOk) {
        // The slot is checked before a command is sent, so a refused one leaves the log empty.
        EXPECT_TRUE(sim.token().CommandLog().empty());
        continue;
      }
      // The order counts: first the slot's own object, then the CCC, then the CHUID.
      EXPECT_EQ(WrittenObjects(sim), (std::vector<uint32_t>{c.object, kTagCapabilityContainer, kTagChuid}));
      const auto changes = Commands(sim, kChangeReference);
      ASSERT_EQ(changes.size(), 1u);
      // The erase names RSA 1024 regardless of what the slot held.
      EXPECT_EQ(changes[0].command.p1, kPivAlgRsa1024);
      EXPECT_EQ(changes[0].command.p2, c.reference);
      // Older firmware is sent 420 bytes of 0xFF, newer firmware no data at all.
      const Bytes erase = t.firmware < 112 ? Bytes(kRsaBlockOld, 0xFF) : Bytes{};
      EXPECT_TRUE(changes[0].command.data == erase);
    }
  }
}

// Checks generation from refusal to use: without the management key it is turned down, then each
// case must leave a key of the right kind and return a public half that the token's signatures
// fit. P-256 on firmware 111 gives 5, which comes from the token's answer, because InstallSlotKey
// does not check the firmware before generating.
TEST_F(PivSlotsRig, GeneratedKeysSignForTheirPublicKeys) {
  struct Case {
    const char* name;
    uint8_t algorithm;
    uint8_t slot;
    TokenResult result;
    uint8_t reference;
    size_t publicSize;  // modulus bytes, or each coordinate's
  };
  const struct {
    uint8_t firmware;
    size_t reader;
    std::vector<Case> cases;
  } tokens[] = {
      {111, kReaderOld,
       {{"RSA 1024", kPivAlgRsa1024, 1, 0, 0x9D, 128}, {"P-256 before 112", kPivAlgEccP256, 0, 5, 0x9A, 0}}},
      {112, kReaderNew,
       {{"P-256", kPivAlgEccP256, 0, 0, 0x9A, 32},
        {"P-384", kPivAlgEccP384, 5, 0, 0x85, 48},
        {"RSA 2048", kPivAlgRsa2048, 22, 0, 0x9C, 256}}},
  };
  for (const auto& t : tokens) {
    SimulatedTokenOnReader sim(t.reader, TokenProfile{.firmware = t.firmware});
    TokenCard card;
    // The last argument leaves the management key out, so that the first request meets the
    // refusal.
    ASSERT_NO_FATAL_FAILURE(Connect(sim, card, false));
    SlotKeyRequest refused;
    refused.action = 2;
    refused.algorithm = t.cases[0].algorithm;
    EXPECT_EQ(card.InstallSlotKey(refused), 3) << "needs the management key";
    ASSERT_EQ(card.AuthenticateManagementKey(), kTokenOk);

    for (const Case& c : t.cases) {
      SCOPED_TRACE(c.name);
      sim.token().ClearLog();
      SlotKeyRequest request;
      request.action = 2;
      request.algorithm = c.algorithm;
      request.slot = c.slot;
      ASSERT_EQ(card.InstallSlotKey(request), c.result);
      EXPECT_TRUE(WrittenObjects(sim).empty()) << "nothing stored with a generated key";
      if (c.result != kTokenOk) {
        // A refused generation must not leave a key behind.
        EXPECT_EQ(HeldAlgorithm(sim, c.reference), 0);
        continue;
      }
      EXPECT_EQ(HeldAlgorithm(sim, c.reference), c.algorithm);
      if (c.algorithm == kPivAlgRsa1024 || c.algorithm == kPivAlgRsa2048) {
        EXPECT_EQ(request.modulus.size(), c.publicSize);
        EXPECT_EQ(request.publicExponent, 65537u);
        // Only the public half comes back, so the prime fields stay empty for RSA.
        EXPECT_TRUE(request.primeP.empty());
      } else {
        // For ECC the same two fields return the coordinates, 32 bytes each for P-256 and 48 for
        // P-384.
        EXPECT_EQ(request.primeP.size(), c.publicSize);
        EXPECT_EQ(request.primeQ.size(), c.publicSize);
        EXPECT_TRUE(request.modulus.empty());
      }
      // Tried with the first case only: ExpectSignsFor verifies the PIN further down, so later
      // cases would no longer meet a token without it.
      if (&c == &t.cases.front()) {
        // For RSA the challenge has the modulus's length. Its first byte 01 keeps it below the
        // modulus, whose top bit is set.
        Bytes challenge(request.modulus.empty() ? 32 : request.modulus.size(), 0x01), response;
        EXPECT_EQ(card.GeneralAuthenticate(c.algorithm, c.reference, &response, &challenge, nullptr), 3)
            << "signing needs the PIN";
      }
      ASSERT_NO_FATAL_FAILURE(ExpectSignsFor(card, c.reference, PublicOf(request)));
    }
  }
}

TEST_F(PivSlotsRig, MalformedGenerateRepliesGiveOne) {
  // 97 bytes are the 04 byte and two coordinates of 48, an uncompressed P-384 point.
  const Bytes point97 = [] {
    Bytes p(97, 0x22);
    p[0] = 0x04;
    return p;
  }();
  // Puts the value behind the tag and length bytes given as the head, so each case spells out its
  // own lengths.
  auto record = [](std::initializer_list<uint8_t> head, const Bytes& value) {
    Bytes out(head);
    out.insert(out.end(), value.begin(), value.end());
    return out;
  };
  // In the good reply 0x61 is the 97-byte point and 0x63 adds its tag and length. The P-256 case
  // fails on the length, as 65 bytes are wanted. The compressed form keeps 97 bytes but starts
  // with 02, so only the check for 04 can catch it. The exponent cases both send five bytes; two
  // leading zeros bring one of them down to 01 00 01. Result 1 is kTokenStatusWord.
  const struct {
    const char* name;
    uint8_t algorithm;
    Bytes reply;
    TokenResult result;
  } cases[] = {
      {"P-384 point", kPivAlgEccP384, record({0x7F, 0x49, 0x63, 0x86, 0x61}, point97), kTokenOk},
      {"P-384 point in a P-256 slot", kPivAlgEccP256, record({0x7F, 0x49, 0x63, 0x86, 0x61}, point97), 1},
      {"compressed form", kPivAlgEccP384,
       record({0x7F, 0x49, 0x63, 0x86, 0x61, 0x02}, Bytes(point97.begin() + 1, point97.end())), 1},
      {"no 7F49", kPivAlgEccP384, record({0x7C, 0x63, 0x86, 0x61}, point97), 1},
      {"RSA without exponent", kPivAlgRsa1024, record({0x7F, 0x49, 0x03, 0x81, 0x01}, {0xC5}), 1},
      {"RSA exponent over 32 bits", kPivAlgRsa1024,
       record({0x7F, 0x49, 0x0A, 0x81, 0x01, 0xC5, 0x82, 0x05}, {0x01, 0x00, 0x00, 0x00, 0x01}), 1},
      {"RSA exponent with a leading zero", kPivAlgRsa1024,
       record({0x7F, 0x49, 0x0A, 0x81, 0x01, 0xC5, 0x82, 0x05}, {0x00, 0x00, 0x01, 0x00, 0x01}), kTokenOk},
      {"RSA modulus over 260 bytes", kPivAlgRsa1024,
       record({0x7F, 0x49, 0x82, 0x01, 0x0A, 0x81, 0x82, 0x01, 0x05}, Bytes(261, 0xC5)), 1},
  };
  SimulatedTokenOnReader sim(kReaderNew, TokenProfile{.firmware = 112});
  TokenCard card;
  ASSERT_NO_FATAL_FAILURE(Connect(sim, card));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Replaces the simulator's handler for this instruction, so the case's bytes come back with a
    // success status and only the parsing is tested. The handler refers to the case, which
    // outlives the token because the table is declared before it.
    sim.token().SetCommand(kInsGenerateKeyPair, TokenSim::kNeedsApplet,
                           [&c](TokenSim::CommandContext&, const TokenSim::Command&) {
                             return TokenSim::Reply{c.reply, TokenSim::sw::kOk, {}, 0};
                           });
    SlotKeyRequest request;
    request.action = 2;
    request.algorithm = c.algorithm;
    EXPECT_EQ(card.InstallSlotKey(request), c.result);
  }
}

TEST_F(PivSlotsRig, ImportsUseTheBlocksOfTheFirmware) {
  // The part of a complete request that is damaged after it has been filled in.
  enum Change { kNone, kDropExponentQ, kDropCoefficient, kShortModulus, kNoExponent, kDropY };
  struct Case {
    const char* name;
    uint8_t firmware;
    const char* key;  // test key kind, or nullptr for none
    uint8_t algorithm;
    Change change;
    uint8_t action;
    TokenResult result;
    size_t block;  // bytes sent, 0 when nothing is sent
  };
  // A missing dQ or qInv is no error: the import falls back from the 1208-byte CRT block to the
  // 792-byte one with e, d and n. RSA 2048 below 112 and the unknown algorithm give 7,
  // kTokenIncorrectP1P2. The short modulus, the zero exponent, the missing y and ECC below 112
  // give 5, kTokenWrongData. The refused cases have block 0, as nothing may reach the token.
  const Case cases[] = {
      {"RSA 1024 below 112", 111, "RSA1024", kPivAlgRsa1024, kNone, 1, 0, kRsaBlockOld},
      {"RSA 2048 below 112", 111, "RSA2048", kPivAlgRsa2048, kNone, 1, 7, 0},
      {"ECC below 112", 111, "P-256", kPivAlgEccP256, kNone, 1, 5, 0},
      {"RSA 2048 with CRT parts", 112, "RSA2048", kPivAlgRsa2048, kNone, 1, 0, kRsaBlockCrt},
      {"RSA 2048 without dQ", 112, "RSA2048", kPivAlgRsa2048, kDropExponentQ, 1, 0, kRsaBlockPlain},
      {"RSA 1024 without qInv", 112, "RSA1024", kPivAlgRsa1024, kDropCoefficient, 1, 0, kRsaBlockPlain},
      {"RSA 1024 with CRT parts", 112, "RSA1024", kPivAlgRsa1024, kNone, 1, 0, kRsaBlockCrt},
      {"P-256", 112, "P-256", kPivAlgEccP256, kNone, 1, 0, kEccBlock},
      {"P-384", 112, "P-384", kPivAlgEccP384, kNone, 1, 0, kEccBlock},
      {"modulus a byte short", 112, "RSA1024", kPivAlgRsa1024, kShortModulus, 1, 5, 0},
      {"public exponent 0", 112, "RSA1024", kPivAlgRsa1024, kNoExponent, 1, 5, 0},
      {"ECC point without y", 112, "P-256", kPivAlgEccP256, kDropY, 1, 5, 0},
      {"unknown algorithm", 112, nullptr, 0x09, kNone, 1, 7, 0},
      {"unknown action", 112, nullptr, kPivAlgRsa1024, kNone, 7, 9, 0},
  };
  // Both tokens stay in their readers for the whole table, and each case picks one by its
  // firmware.
  SimulatedTokenOnReader older(kReaderOld, TokenProfile{.firmware = 111});
  SimulatedTokenOnReader newer(kReaderNew, TokenProfile{.firmware = 112});
  TokenCard olderCard, newerCard;
  ASSERT_NO_FATAL_FAILURE(Connect(older, olderCard));
  ASSERT_NO_FATAL_FAILURE(Connect(newer, newerCard));

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SimulatedTokenOnReader& sim = c.firmware < 112 ? older : newer;
    TokenCard& card = c.firmware < 112 ? olderCard : newerCard;
    SlotKeyRequest request;
    if (c.key != nullptr) FillImport(TestKey(c.key), c.algorithm, request);
    // Set after FillImport, which writes action and algorithm itself; otherwise the unknown action
    // would be replaced by an import.
    request.action = c.action;
    request.algorithm = c.algorithm;
    // Taken before the change below, so that the signature is checked against the undamaged key.
    const PublicKey publicKey = PublicOf(request);
    switch (c.change) {
      case kDropExponentQ: request.exponentQ.Clear(); break;
      case kDropCoefficient: request.coefficient.Clear(); break;
      // 127 bytes instead of 128, which PartsFit refuses because the modulus must have its exact
      // width.
      case kShortModulus: request.modulus.pop_back(); break;
      case kNoExponent: request.publicExponent = 0; break;
      case kDropY: request.primeQ.Clear(); break;
      case kNone: break;
    }
    // Removes the key an earlier case left in 9A. Without this HeldAlgorithm could report an old
    // key for an import that stored nothing.
    sim.token().WithState([](TokenState& s) { s.secrets.erase("pivkey.9a"); });
    sim.token().ClearLog();

    ASSERT_EQ(card.InstallSlotKey(request), c.result);
    const auto changes = Commands(sim, kChangeReference);
    EXPECT_TRUE(WrittenObjects(sim).empty()) << "no certificate given";
    if (c.block == 0) {
      // The refusal comes from the library, before a command is sent.
      EXPECT_TRUE(changes.empty());
      EXPECT_EQ(HeldAlgorithm(sim, 0x9A), 0);
      continue;
    }
    ASSERT_EQ(changes.size(), 1u);
    // P1 tells the token which algorithm the block is for, and P2 which key reference it goes to.
    EXPECT_EQ(changes[0].command.p1, c.algorithm);
    EXPECT_EQ(changes[0].command.p2, 0x9A);
    EXPECT_EQ(changes[0].command.data.size(), c.block);
    EXPECT_EQ(HeldAlgorithm(sim, 0x9A), c.algorithm);
    // The right block size does not prove the contents; a signature that fits the public key shows
    // that the parts arrived in the right places.
    ASSERT_NO_FATAL_FAILURE(ExpectSignsFor(card, 0x9A, publicKey));
  }
}

// Follows a slot's certificate through its life: stored compressed and plain, read back, stored at
// the size limit, refused for lack of room and removed. The steps share one token, and the later
// ones compare against the CHUID that the earlier ones left.
TEST_F(PivSlotsRig, CertificatesRewriteCccAndChuidAndRoundTrip) {
  SimulatedTokenOnReader sim(kReaderNew, TokenProfile{.serial = 0x00C0FFEE, .firmware = 112});
  TokenCard card;
  ASSERT_NO_FATAL_FAILURE(Connect(sim, card));
  const Bytes prefix = Setting(kCccPrefixSetting, kCccPrefixLength);
  ASSERT_EQ(prefix.size(), kCccPrefixLength) << "run under the rig (NORVANE_SETTINGS)";
  // The expected CCC is the same for each store, since it depends only on the prefix setting and
  // the token's id.
  const Bytes ccc = EncodeCardCapabilityContainer(
      std::span<const uint8_t, kCccPrefixLength>(prefix.data(), kCccPrefixLength), card.tokenId);

  const Bytes der = SelfSignedCertificate();
  ASSERT_FALSE(der.empty());
  const Bytes gz = Compressed(der);
  ASSERT_FALSE(gz.empty());

  // Each store writes the object, then the CCC, then a CHUID with a new GUID.
  struct {
    const char* name;
    uint8_t slot;
    uint32_t object;
    bool compressed;
  } stores[] = {{"compressed, slot 1", 1, 0x5FC10B, true}, {"plain DER, slot 2", 2, 0x5FC10D, false}};
  std::vector<Bytes> guids;
  for (const auto& s : stores) {
    SCOPED_TRACE(s.name);
    sim.token().ClearLog();
    SlotKeyRequest request;
    // The action is left at its default, a certificate-only request, which is why no key command
    // may appear below.
    request.slot = s.slot;
    request.certificate = s.compressed ? gz : der;
    request.certificateCompressed = s.compressed;
    ASSERT_EQ(card.InstallSlotKey(request), kTokenOk);
    EXPECT_EQ(WrittenObjects(sim), (std::vector<uint32_t>{s.object, kTagCapabilityContainer, kTagChuid}));
    EXPECT_TRUE(Commands(sim, kChangeReference).empty());

    Bytes value;
    ASSERT_EQ(card.GetData(s.object, value), kTokenOk);
    EXPECT_EQ(value, EncodeCertificateObject(request.certificate, s.compressed));
    Bytes back;
    // Both stores must give back the same DER, whether the object held it inflated or compressed.
    ASSERT_TRUE(ExtractCertificateDer(back, value));
    EXPECT_EQ(back, der);
    CertificateSummary summary;
    ASSERT_TRUE(ParseCertificateSummary(value, summary));
    // SelfSignedCertificate puts the P-256 test key into the certificate.
    EXPECT_EQ(summary.keyType, "ECC P256");
    EXPECT_EQ(summary.subject, "Slot Holder");

    EXPECT_EQ(StoredObject(sim, "do.5fc107"), ccc);
    // ChuidGuid returns nothing unless the whole object has the expected form, so the size check
    // on the next line covers the complete CHUID.
    guids.push_back(ChuidGuid(StoredObject(sim, "do.5fc102")));
    ASSERT_EQ(guids.back().size(), kGuidLength) << "CHUID of the library's form";
  }
  // Two stores in a row must not reuse a GUID.
  EXPECT_NE(guids[0], guids[1]);
  EXPECT_FALSE(card.HasPivObjects(false)) << "an unsigned CHUID without expiry is not foreign";
  EXPECT_TRUE(card.HasPivObjects(true));

  // Compressed objects inflate to at most 2048 bytes; one byte more is no certificate.
  for (const size_t size : {kMaxInflatedCertificate, kMaxInflatedCertificate + 1}) {
    SCOPED_TRACE(size);
    // The payload is no real certificate. Storing and extracting it depends on its size only, so
    // repeated bytes will do.
    const Bytes payload(size, 0x30);
    SlotKeyRequest request;
    request.slot = 0;
    request.certificate = Compressed(payload);
    request.certificateCompressed = 1;
    ASSERT_EQ(card.InstallSlotKey(request), kTokenOk);
    Bytes value, back;
    ASSERT_EQ(card.GetData(0x5FC105, value), kTokenOk);
    EXPECT_EQ(ExtractCertificateDer(back, value), size <= kMaxInflatedCertificate);
    // Beyond the limit there is nothing to compare; at the limit the whole payload must come back.
    EXPECT_TRUE(size > kMaxInflatedCertificate || back == payload);
  }

  // An import whose certificate the token has no room for: the key stays,
  // the CCC and CHUID are not rewritten.
  const Bytes chuidBefore = StoredObject(sim, "do.5fc102");
  SlotKeyRequest tooLarge;
  FillImport(TestKey("P-256"), kPivAlgEccP256, tooLarge);
  // On this firmware slot 3 stands for key reference 83 and object 5FC10E.
  tooLarge.slot = 3;
  tooLarge.certificate = Bytes(4100, 0x30);
  sim.token().ClearLog();
  EXPECT_EQ(card.InstallSlotKey(tooLarge), 8);
  // The attempt on the certificate object is logged although it failed, and nothing follows it.
  EXPECT_EQ(WrittenObjects(sim), std::vector<uint32_t>{0x5FC10E});
  // The key is imported before the certificate is stored, so it is already in place when the store
  // fails.
  EXPECT_EQ(HeldAlgorithm(sim, 0x83), kPivAlgEccP256);
  EXPECT_EQ(StoredObject(sim, "do.5fc102"), chuidBefore);

  // Removing the slot: object emptied, key gone, CCC and CHUID rewritten.
  SlotKeyRequest remove;
  remove.action = 3;
  remove.slot = 3;
  ASSERT_EQ(card.InstallSlotKey(remove), kTokenOk);
  EXPECT_TRUE(StoredObject(sim, "do.5fc10e").empty());
  EXPECT_EQ(HeldAlgorithm(sim, 0x83), 0);
  // The removal writes a CHUID too, and it must carry a new GUID like the one after a store.
  const Bytes guidAfter = ChuidGuid(StoredObject(sim, "do.5fc102"));
  EXPECT_EQ(guidAfter.size(), kGuidLength);
  EXPECT_NE(guidAfter, ChuidGuid(chuidBefore));
  // With the PIN verified, the refusal below can only come from the missing key.
  ASSERT_EQ(card.VerifyUserPin(SecretBuffer()), kTokenOk);
  Bytes challenge(32, 0x11), response;
  EXPECT_EQ(card.GeneralAuthenticate(kPivAlgEccP256, 0x83, &response, &challenge, nullptr), 6)
      << "no key left to sign with";
}

}  // namespace
}  // namespace Norvane
