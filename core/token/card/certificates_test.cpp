/*
 * Exercises certificate extraction, summaries, compression and PKCS#12 import on keys,
 * certificates and PFX files made at run time with OpenSSL. Key() supplies cached keys, MakeCert()
 * turns a CertSpec into a signed certificate, and small helpers wrap its DER as gzip, as a record
 * or as a whole certificate object. Table-driven tests name the running case through SCOPED_TRACE.
 * The PKCS#12 fixture writes its files to a temporary directory of its own, and imported key parts
 * are compared with numbers read straight from the source key.
 */
#include "core/token/card/certificates.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/pkcs12.h>
#include <openssl/provider.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "testing/support/test_support.h"

namespace Norvane {
namespace {

using Bytes = std::vector<uint8_t>;

struct PkeyFree { void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); } };
struct X509Free { void operator()(X509* p) const { X509_free(p); } };
struct BnFree { void operator()(BIGNUM* p) const { BN_clear_free(p); } };
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;
using X509Ptr = std::unique_ptr<X509, X509Free>;
using BnPtr = std::unique_ptr<BIGNUM, BnFree>;

// Keys are slow to make: one of each kind per run.
EVP_PKEY* Key(const std::string& kind) {
  // The cache owns the keys until the process ends, so callers borrow the pointer and must not
  // free it.
  static std::map<std::string, PkeyPtr> cache;
  auto& slot = cache[kind];
  if (!slot) {
    EVP_PKEY* k = nullptr;
    // The digits after RSA are the size: RSA3072 gives 3072 bits. Names that are neither RSA nor
    // ED25519 go to OpenSSL as curve names, such as P-256.
    if (kind.rfind("RSA", 0) == 0)
      k = EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(std::stoul(kind.substr(3))));
    else if (kind == "ED25519")
      k = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
    else
      k = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", kind.c_str());
    slot.reset(k);
  }
  return slot.get();
}

struct CertSpec {
  std::string keyKind = "RSA2048";
  std::vector<std::string> subjectNames = {"Slot User"};
  std::string issuerName = "Test Issuer";
  // Thirteen characters, as in 700101000001Z, make a UTCTime and fifteen a GeneralizedTime, so a
  // test picks the encoding by the length of the text.
  std::string notBefore = "20240101000000Z";
  std::string notAfter = "20341231235959Z";
  size_t padding = 0;  // random bytes in a private extension
};

Bytes Der(X509* cert) {
  unsigned char* der = nullptr;
  const int len = i2d_X509(cert, &der);
  Bytes out(der, der + (len > 0 ? len : 0));
  OPENSSL_free(der);
  return out;
}

X509Ptr MakeCert(const CertSpec& spec) {
  X509Ptr cert(X509_new());
  // The version field counts from zero, so 2 means X.509 v3, the version that allows extensions.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1);
  X509_NAME* subject = X509_get_subject_name(cert.get());
  // The -1 position appends each name after the last, so the order in the spec is the order in the
  // certificate.
  for (const auto& cn : spec.subjectNames)
    X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  X509_NAME* issuer = X509_get_issuer_name(cert.get());
  // The organization entry ahead of the common name shows that the issuer is picked by entry type
  // and not by position.
  X509_NAME_add_entry_by_txt(issuer, "O", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>("Org"), -1, -1, 0);
  X509_NAME_add_entry_by_txt(issuer, "CN", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>(spec.issuerName.c_str()), -1, -1, 0);
  EXPECT_EQ(ASN1_TIME_set_string(X509_getm_notBefore(cert.get()), spec.notBefore.c_str()), 1);
  EXPECT_EQ(ASN1_TIME_set_string(X509_getm_notAfter(cert.get()), spec.notAfter.c_str()), 1);
  // This is the key the summary reports. It need not be the one that signs below.
  X509_set_pubkey(cert.get(), Key(spec.keyKind));
  if (spec.padding > 0) {
    Bytes pad(spec.padding);
    // Random bytes do not compress, so the gzip form cannot shrink far below the DER size.
    RAND_bytes(pad.data(), static_cast<int>(pad.size()));
    ASN1_OCTET_STRING* value = ASN1_OCTET_STRING_new();
    ASN1_OCTET_STRING_set(value, pad.data(), static_cast<int>(pad.size()));
    ASN1_OBJECT* oid = OBJ_txt2obj("1.3.6.1.4.1.55555.1", 1);
    X509_EXTENSION* ext = X509_EXTENSION_create_by_OBJ(nullptr, oid, 0, value);
    // X509_add_ext stores a copy, so the extension, its OID and its value are all freed here.
    X509_add_ext(cert.get(), ext, -1);
    X509_EXTENSION_free(ext);
    ASN1_OBJECT_free(oid);
    ASN1_OCTET_STRING_free(value);
  }
  // A fixed RSA issuer key keeps the signature, and so the size, constant.
  X509_sign(cert.get(), Key("RSA2048"), EVP_sha256());
  return cert;
}

Bytes CertDer(const CertSpec& spec) {
  X509Ptr cert = MakeCert(spec);
  return Der(cert.get());
}

// A certificate of exactly `size` DER bytes; random padding keeps its gzip
// form near that size too.
Bytes CertOfSize(size_t size) {
  CertSpec spec;
  // One correction is not enough: the first adds the whole extension, whose own header and OID
  // overshoot the target, and DER length fields grow with their content. Later rounds take off or
  // add the difference.
  for (int i = 0; i < 8; ++i) {
    Bytes der = CertDer(spec);
    if (der.size() == size) return der;
    // The unsigned sum is right in both directions because the padding is added first. With 700
    // bytes of padding, a target of 1500 and a result of 1501, it gives 699.
    spec.padding = spec.padding + size - der.size();
  }
  ADD_FAILURE() << "cannot size certificate to " << size;
  return {};
}

Bytes Gzip(const Bytes& der) {
  Bytes out;
  // Inputs are made with the compressor under test, so the extraction cases check both directions
  // together.
  EXPECT_TRUE(CompressCertificate(out, der));
  return out;
}

Bytes Tlv(uint32_t tag, const Bytes& value) {
  Bytes out;
  if (tag > 0xFF) out.push_back(static_cast<uint8_t>(tag >> 8));
  out.push_back(static_cast<uint8_t>(tag));
  const size_t n = value.size();
  // DER lengths below 128 take one byte, below 256 the prefix 81 and one byte, and larger ones 82
  // and two bytes. 1500 is 0x05DC and becomes 82 05 DC. Values past 65535 bytes do not fit this
  // helper.
  if (n < 0x80) {
    out.push_back(static_cast<uint8_t>(n));
  } else if (n < 0x100) {
    out.insert(out.end(), {0x81, static_cast<uint8_t>(n)});
  } else {
    out.insert(out.end(), {0x82, static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)});
  }
  out.insert(out.end(), value.begin(), value.end());
  return out;
}

// The value of a PIV certificate object: 70 cert, 71 info, FE empty.
Bytes CertObject(const Bytes& cert, bool compressed) {
  Bytes out = Tlv(0x70, cert);
  // The 0x71 byte marks compression, but extraction goes by the gzip signature and does not read
  // it.
  Bytes info = Tlv(0x71, compressed ? Bytes{0x01} : Bytes{});
  Bytes edc = Tlv(0xFE, {});
  out.insert(out.end(), info.begin(), info.end());
  out.insert(out.end(), edc.begin(), edc.end());
  return out;
}

TEST(CertificatesTest, CompressedCertificatesRoundTripWithinTheCap) {
  const Bytes der1500 = CertOfSize(1500);
  const Bytes der2048 = CertOfSize(2048);
  const Bytes der2100 = CertOfSize(2100);
  // CertOfSize returns an empty vector when it gives up, and an empty input would make the
  // past-the-cap cases pass for the wrong reason.
  ASSERT_EQ(der2100.size(), 2100u);
  Bytes broken = Gzip(der1500);
  // The changed byte lies in the compressed data, so either decoding fails or the checksum in the
  // trailer no longer matches.
  broken[broken.size() / 2] ^= 0x55;
  Bytes truncated = Gzip(der1500);
  // Twenty bytes cover the eight-byte gzip trailer and the end of the compressed data, so
  // inflating runs out of input.
  truncated.resize(truncated.size() - 20);
  Bytes deep = CertObject(Gzip(der1500), true);
  // With the object's own 0x70 this makes 41 nested records, far past the limit of eight, around a
  // certificate that would otherwise be found.
  for (int i = 0; i < 40; ++i) deep = Tlv(0x70, deep);

  struct Case {
    const char* name;
    Bytes input;
    bool found;
    Bytes expected;   // when found
    // Differs from `found` only for bare DER: there is no 0x70 record to extract from, yet the
    // summary decodes the bytes directly.
    bool summarised;  // ParseCertificateSummary result
  };
  // The last two failures differ in kind. The object cut short announces 1500 bytes and holds two,
  // while the junk begins with the gzip signature and so must be refused as a damaged stream.
  const Case cases[] = {
      {"gzip in object", CertObject(Gzip(der1500), true), true, der1500, true},
      {"plain in object", CertObject(der1500, false), true, der1500, true},
      {"gzip at the cap", CertObject(Gzip(der2048), true), true, der2048, true},
      {"gzip past the cap", CertObject(Gzip(der2100), true), false, {}, false},
      {"bare gzip", Gzip(der1500), true, der1500, true},
      {"bare gzip past the cap", Gzip(der2100), false, {}, false},
      {"bare DER", der1500, false, {}, true},
      {"damaged gzip in object", CertObject(broken, true), false, {}, false},
      {"truncated gzip in object", CertObject(truncated, true), false, {}, false},
      {"object in object", Tlv(0x70, CertObject(Gzip(der1500), true)), true, der1500, true},
      {"hostile nesting", deep, false, {}, false},
      {"empty 70", Bytes{0x70, 0x00, 0x71, 0x01, 0x00}, false, {}, false},
      {"empty input", {}, false, {}, false},
      {"object cut short", Bytes{0x70, 0x82, 0x05, 0xDC, 0x1F, 0x8B}, false, {}, false},
      {"junk", Bytes{0x1F, 0x8B, 0x08, 0x00, 0xFF, 0xFF}, false, {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The stale byte shows that a failed extraction empties the output instead of leaving old
    // content in it.
    Bytes der{0xAA};
    EXPECT_EQ(ExtractCertificateDer(der, c.input), c.found);
    EXPECT_EQ(der, c.found ? c.expected : Bytes{});
    CertificateSummary summary;
    EXPECT_EQ(ParseCertificateSummary(c.input, summary), c.summarised);
    if (c.summarised) {
      EXPECT_EQ(summary.subject, "Slot User");
    }
  }
}

TEST(CertificatesTest, CompressAppendsAGzipStream) {
  const Bytes der = CertDer({});
  // Two bytes already present must survive in front of the stream, which is why the gzip signature
  // 1F 8B is expected at positions 2 and 3.
  Bytes out{0x01, 0x02};
  ASSERT_TRUE(CompressCertificate(out, der));
  ASSERT_GT(out.size(), 4u);
  EXPECT_EQ(out[0], 0x01);
  EXPECT_EQ(out[2], 0x1F);
  EXPECT_EQ(out[3], 0x8B);
  Bytes back;
  // The two leading bytes are cut off first, because extraction recognizes a bare gzip stream only
  // at the start of its input.
  ASSERT_TRUE(ExtractCertificateDer(back, Bytes(out.begin() + 2, out.end())));
  EXPECT_EQ(back, der);
}

TEST(CertificatesTest, SummaryReportsKeyTypeNamesAndValidity) {
  struct Case {
    std::string keyKind;
    uint8_t algorithm;
    const char* keyType;
  };
  // Unsupported sizes, curves and key types are still summarized successfully; only the algorithm
  // and its text say unknown.
  const Case cases[] = {
      {"RSA1024", kPivAlgRsa1024, "RSA-1024"}, {"RSA2048", kPivAlgRsa2048, "RSA-2048"},
      {"RSA3072", kPivAlgUnknown, "N/A"},      {"P-256", kPivAlgEccP256, "ECC P256"},
      {"P-384", kPivAlgEccP384, "ECC P384"},   {"P-521", kPivAlgUnknown, "N/A"},
      {"ED25519", kPivAlgUnknown, "N/A"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.keyKind);
    CertSpec spec;
    spec.keyKind = c.keyKind;
    // Two common names check that the last one wins, and the accented letter that the text comes
    // back as UTF-8.
    spec.subjectNames = {"First Name", "Second Näme"};
    // UTCTime years from 50 to 99 belong to the 1900s and from 00 to 49 to the 2000s. This is one
    // second after the epoch, so 1, and the end is the last second of 2049, so 2524607999.
    spec.notBefore = "700101000001Z";
    spec.notAfter = "491231235959Z";
    CertificateSummary summary;
    ASSERT_TRUE(ParseCertificateSummary(CertObject(Gzip(CertDer(spec)), true), summary));
    EXPECT_EQ(summary.algorithm, c.algorithm);
    EXPECT_EQ(summary.keyType, c.keyType);
    EXPECT_EQ(summary.subject, "Second Näme");
    EXPECT_EQ(summary.issuer, "Test Issuer");
    EXPECT_EQ(summary.notBefore, 1);
    EXPECT_EQ(summary.notAfter, 2524607999);
  }
}

TEST(CertificatesTest, CommonNameIsEmptyWithoutOne) {
  X509_NAME* name = X509_NAME_new();
  // The name has an entry but no common name, so an empty result means the organization was not
  // used as a substitute.
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>("Org"), -1, -1, 0);
  EXPECT_EQ(CertificateCommonName(name), "");
  X509_NAME_free(name);
  EXPECT_EQ(CertificateCommonName(nullptr), "");
}

// --- PKCS#12 ---

std::string RandomPassword() {
  uint8_t raw[12];
  RAND_bytes(raw, sizeof(raw));
  return test::ToHex(raw, sizeof raw);
}

SecretBuffer Secret(const std::string& text) { return SecretBuffer(text.data(), text.size()); }

// An RSA-1024 key whose private exponent has a zero top byte: with
// p = q = 1 (mod 1024), lcm(p-1, q-1) and so d stay below n / 1024.
PkeyPtr RsaKeyWithShortExponent() {
  BN_CTX* ctx = BN_CTX_new();
  BnPtr p(BN_new()), q(BN_new()), add(BN_new()), rem(BN_new()), e(BN_new());
  // The generator returns primes that leave remainder 1 when divided by 1024, so both p-1 and q-1
  // are multiples of 1024.
  BN_set_word(add.get(), 1024);
  BN_set_word(rem.get(), 1);
  BN_set_word(e.get(), 65537);
  BnPtr n(BN_new()), p1(BN_new()), q1(BN_new()), g(BN_new()), phi(BN_new()), lambda(BN_new());
  BnPtr d(BN_new()), dp(BN_new()), dq(BN_new()), qinv(BN_new());
  // Repeats until the product has all 1024 bits, since two 512-bit primes may give only 1023, the
  // primes differ and e has an inverse. The shared factor of at least 1024 keeps lambda, and with
  // it d, under 2^1014, so d fits in 127 bytes.
  do {
    BN_generate_prime_ex(p.get(), 512, 0, add.get(), rem.get(), nullptr);
    BN_generate_prime_ex(q.get(), 512, 0, add.get(), rem.get(), nullptr);
    BN_mul(n.get(), p.get(), q.get(), ctx);
    BN_sub(p1.get(), p.get(), BN_value_one());
    BN_sub(q1.get(), q.get(), BN_value_one());
    BN_gcd(g.get(), p1.get(), q1.get(), ctx);
    BN_mul(phi.get(), p1.get(), q1.get(), ctx);
    BN_div(lambda.get(), nullptr, phi.get(), g.get(), ctx);
  } while (BN_num_bits(n.get()) != 1024 || BN_cmp(p.get(), q.get()) == 0 ||
           BN_mod_inverse(d.get(), e.get(), lambda.get(), ctx) == nullptr);
  // The CRT parts must agree with d, p and q, because the import runs RSA_check_key before it
  // reads them.
  BN_mod(dp.get(), d.get(), p1.get(), ctx);
  BN_mod(dq.get(), d.get(), q1.get(), ctx);
  BN_mod_inverse(qinv.get(), q.get(), p.get(), ctx);
  BN_CTX_free(ctx);

  // The builder refers to the numbers until OSSL_PARAM_BLD_to_param copies them, so they must stay
  // alive up to that call.
  OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
  OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_N, n.get());
  OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_E, e.get());
  OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_D, d.get());
  OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_FACTOR1, p.get());
  OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_FACTOR2, q.get());
  OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_EXPONENT1, dp.get());
  OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_EXPONENT2, dq.get());
  OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_COEFFICIENT1, qinv.get());
  OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(bld);
  EVP_PKEY_CTX* pctx = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr);
  EVP_PKEY* key = nullptr;
  EVP_PKEY_fromdata_init(pctx);
  EVP_PKEY_fromdata(pctx, &key, EVP_PKEY_KEYPAIR, params);
  EVP_PKEY_CTX_free(pctx);
  OSSL_PARAM_free(params);
  OSSL_PARAM_BLD_free(bld);
  return PkeyPtr(key);
}

Bytes BnBytes(EVP_PKEY* key, const char* param, size_t width) {
  // A null pointer makes OpenSSL allocate the number, which is why it is freed here. Padding to
  // the full width lets comparisons catch a lost leading zero.
  BIGNUM* bn = nullptr;
  EXPECT_EQ(EVP_PKEY_get_bn_param(key, param, &bn), 1) << param;
  Bytes out(width);
  EXPECT_EQ(BN_bn2binpad(bn, out.data(), static_cast<int>(width)), static_cast<int>(width)) << param;
  BN_clear_free(bn);
  return out;
}

Bytes Span(const SecretBuffer& b) { return Bytes(b.data(), b.data() + b.size()); }

enum class Pfx { kNormal, kCertOnly, kKeyOnly, kOtherMac, kNoMac, kTruncated, kDamaged, kLegacy };

class Pkcs12Test : public ::testing::Test {
 protected:
  void SetUp() override {
    // The random suffix keeps test processes that run at the same time from sharing, or deleting,
    // each other's files.
    dir_ = std::filesystem::path(::testing::TempDir()) / ("pfx-" + RandomPassword());
    std::filesystem::create_directories(dir_);
    password_ = RandomPassword();
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::string Write(EVP_PKEY* key, X509* cert, Pfx form) {
    // Zeros make PKCS12_create choose its default ciphers and iteration counts.
    int nidKey = 0, nidCert = 0, macIter = 0;
    if (form == Pfx::kLegacy) {
      // Writing the file already needs RC2, and this happens before ImportPkcs12 has had a chance
      // to load the provider.
      static OSSL_PROVIDER* legacy = OSSL_PROVIDER_try_load(nullptr, "legacy", 1);
      EXPECT_NE(legacy, nullptr);
      nidKey = NID_pbe_WithSHA1And3_Key_TripleDES_CBC;
      nidCert = NID_pbe_WithSHA1And40BitRC2_CBC;
    }
    // An iteration count of -1 tells PKCS12_create to leave the MAC out.
    if (form == Pfx::kNoMac) macIter = -1;
    PKCS12* p12 = PKCS12_create(password_.c_str(), "slot", form == Pfx::kCertOnly ? nullptr : key,
                                form == Pfx::kKeyOnly ? nullptr : cert, nullptr, nidKey, nidCert, 0,
                                macIter, 0);
    EXPECT_NE(p12, nullptr);
    // Only the MAC is redone. The contents stay encrypted under password_, so the import must stop
    // at the MAC check although it has the right decryption password.
    if (form == Pfx::kOtherMac) PKCS12_set_mac(p12, "not-the-password", -1, nullptr, 0, 0, nullptr);
    unsigned char* der = nullptr;
    const int len = i2d_PKCS12(p12, &der);
    PKCS12_free(p12);
    Bytes bytes(der, der + len);
    OPENSSL_free(der);
    if (form == Pfx::kTruncated) bytes.resize(bytes.size() / 2);
    if (form == Pfx::kDamaged) bytes[bytes.size() / 2] ^= 0x01;
    const auto path = dir_ / ("f" + std::to_string(count_++) + ".pfx");
    // The temporary stream is flushed and closed at the end of this statement, so the file is
    // complete when its path is returned.
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    return path.string();
  }

  std::filesystem::path dir_;
  std::string password_;
  int count_ = 0;
};

TEST_F(Pkcs12Test, RsaKeysAreSplitIntoPaddedParts) {
  struct Case {
    std::string kind;
    bool rsa1024Only;
    Pfx form;
    int result;
    uint8_t algorithm;
    size_t size;
  };
  // The refused rows cover two separate tests: RSA-2048 fails only because of the 1024-only flag,
  // RSA-3072 because of its size. Their algorithm and size are not looked at.
  const Case cases[] = {
      {"RSA1024", false, Pfx::kNormal, kPkcs12Ok, kPivAlgRsa1024, 128},
      {"RSA1024", true, Pfx::kNormal, kPkcs12Ok, kPivAlgRsa1024, 128},
      {"RSA2048", false, Pfx::kNormal, kPkcs12Ok, kPivAlgRsa2048, 256},
      {"RSA2048", false, Pfx::kLegacy, kPkcs12Ok, kPivAlgRsa2048, 256},
      {"RSA2048", true, Pfx::kNormal, kPkcs12Unsupported, 0, 0},
      {"RSA3072", false, Pfx::kNormal, kPkcs12Unsupported, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind + (c.rsa1024Only ? " 1024-only" : "") + (c.form == Pfx::kLegacy ? " legacy" : ""));
    EVP_PKEY* key = Key(c.kind);
    CertSpec spec;
    spec.keyKind = c.kind;
    X509Ptr cert = MakeCert(spec);
    SlotKeyRequest request;
    ASSERT_EQ(ImportPkcs12(Write(key, cert.get(), c.form), Secret(password_), request, c.rsa1024Only),
              c.result);
    if (c.result != kPkcs12Ok) continue;
    EXPECT_EQ(request.algorithm, c.algorithm);
    EXPECT_EQ(request.publicExponent, 65537u);
    EXPECT_EQ(request.certificateCompressed, 1);
    Bytes der;
    // The imported certificate is a bare gzip stream, so it is inflated before being compared with
    // the original DER.
    ASSERT_TRUE(ExtractCertificateDer(der, request.certificate));
    EXPECT_EQ(der, Der(cert.get()));
    const size_t half = c.size / 2;
    EXPECT_EQ(request.modulus, BnBytes(key, OSSL_PKEY_PARAM_RSA_N, c.size));
    EXPECT_EQ(Span(request.privateExponent), BnBytes(key, OSSL_PKEY_PARAM_RSA_D, c.size));
    EXPECT_EQ(Span(request.primeP), BnBytes(key, OSSL_PKEY_PARAM_RSA_FACTOR1, half));
    EXPECT_EQ(Span(request.primeQ), BnBytes(key, OSSL_PKEY_PARAM_RSA_FACTOR2, half));
    EXPECT_EQ(Span(request.exponentP), BnBytes(key, OSSL_PKEY_PARAM_RSA_EXPONENT1, half));
    EXPECT_EQ(Span(request.exponentQ), BnBytes(key, OSSL_PKEY_PARAM_RSA_EXPONENT2, half));
    EXPECT_EQ(Span(request.coefficient), BnBytes(key, OSSL_PKEY_PARAM_RSA_COEFFICIENT1, half));
  }
}

TEST_F(Pkcs12Test, PrivateExponentKeepsItsLeadingZero) {
  PkeyPtr key = RsaKeyWithShortExponent();
  ASSERT_TRUE(key);
  X509Ptr cert = MakeCert({});
  X509_set_pubkey(cert.get(), key.get());
  // Replacing the public key changes the signed part, so the certificate is signed again. The key
  // has to be replaced because PKCS12_create refuses a private key that does not match the
  // certificate.
  X509_sign(cert.get(), Key("RSA2048"), EVP_sha256());
  SlotKeyRequest request;
  ASSERT_EQ(ImportPkcs12(Write(key.get(), cert.get(), Pfx::kNormal), Secret(password_), request, true),
            kPkcs12Ok);
  ASSERT_EQ(request.privateExponent.size(), 128u);
  // The shortest encoding of this exponent would drop the zero and give fewer than 128 bytes.
  EXPECT_EQ(request.privateExponent[0], 0);
  EXPECT_EQ(Span(request.privateExponent), BnBytes(key.get(), OSSL_PKEY_PARAM_RSA_D, 128));
}

TEST_F(Pkcs12Test, EcKeysGiveThePrivateValueAndPoint) {
  struct Case {
    std::string kind;
    int result;
    uint8_t algorithm;
    size_t width;
  };
  // The two refusals come from different places: P-521 reaches ReadEcKey and fails on its curve,
  // while ED25519 is turned away by key type before that.
  const Case cases[] = {
      {"P-256", kPkcs12Ok, kPivAlgEccP256, 32},
      {"P-384", kPkcs12Ok, kPivAlgEccP384, 48},
      {"P-521", kPkcs12Unsupported, 0, 0},
      {"ED25519", kPkcs12Unsupported, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind);
    EVP_PKEY* key = Key(c.kind);
    CertSpec spec;
    spec.keyKind = c.kind;
    X509Ptr cert = MakeCert(spec);
    SlotKeyRequest request;
    ASSERT_EQ(ImportPkcs12(Write(key, cert.get(), Pfx::kNormal), Secret(password_), request, false), c.result);
    if (c.result != kPkcs12Ok) continue;
    EXPECT_EQ(request.algorithm, c.algorithm);
    EXPECT_EQ(request.certificateCompressed, 1);
    EXPECT_EQ(Span(request.privateExponent), BnBytes(key, OSSL_PKEY_PARAM_PRIV_KEY, c.width));
    // For EC keys primeP and primeQ carry the public point's x and y, each padded to the curve's
    // width.
    EXPECT_EQ(Span(request.primeP), BnBytes(key, OSSL_PKEY_PARAM_EC_PUB_X, c.width));
    EXPECT_EQ(Span(request.primeQ), BnBytes(key, OSSL_PKEY_PARAM_EC_PUB_Y, c.width));
    Bytes der;
    ASSERT_TRUE(ExtractCertificateDer(der, request.certificate));
    EXPECT_EQ(der, Der(cert.get()));
  }
}

TEST_F(Pkcs12Test, BadFilesGiveTheirCodes) {
  EVP_PKEY* key = Key("RSA1024");
  CertSpec spec;
  spec.keyKind = "RSA1024";
  X509Ptr cert = MakeCert(spec);
  struct Case {
    const char* name;
    Pfx form;
    bool wrongPassword;
    int result;
  };
  // The first five rows fail at decoding or at the MAC. The last two pass the MAC and parse, but
  // one of the two objects comes back null.
  const Case cases[] = {
      {"wrong password", Pfx::kNormal, true, kPkcs12BadFile},
      {"MAC under another password", Pfx::kOtherMac, false, kPkcs12BadFile},
      {"no MAC", Pfx::kNoMac, false, kPkcs12BadFile},
      {"truncated", Pfx::kTruncated, false, kPkcs12BadFile},
      {"damaged", Pfx::kDamaged, false, kPkcs12BadFile},
      {"certificate only", Pfx::kCertOnly, false, kPkcs12NoKeyOrCert},
      {"key only", Pfx::kKeyOnly, false, kPkcs12NoKeyOrCert},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SlotKeyRequest request;
    const std::string path = Write(key, cert.get(), c.form);
    EXPECT_EQ(ImportPkcs12(path, Secret(c.wrongPassword ? RandomPassword() : password_), request, false),
              c.result);
  }

  SlotKeyRequest request;
  EXPECT_EQ(ImportPkcs12((dir_ / "missing.pfx").string(), Secret(password_), request, false),
            kPkcs12CannotOpen);
  // An empty file can be opened but holds no PKCS#12 structure, so it gives the bad-file code and
  // not the cannot-open one.
  std::ofstream(dir_ / "empty.pfx").close();
  EXPECT_EQ(ImportPkcs12((dir_ / "empty.pfx").string(), Secret(password_), request, false), kPkcs12BadFile);
}

}  // namespace
}  // namespace Norvane
