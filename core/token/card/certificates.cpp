// The RSA and EC consistency checks are the classic key-object ones; their
// EVP replacements add public-key policy checks (exponent bounds and the
// like) that would refuse keys the token accepts.
#define OPENSSL_SUPPRESS_DEPRECATED

#include "core/token/card/certificates.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/objects.h>
#include <openssl/pkcs12.h>
#include <openssl/provider.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <zlib.h>

#include "core/token/codec/tlv.h"

namespace Norvane {
namespace {

// These deleters let the smart pointers below free OpenSSL objects on each early return, with no
// cleanup code on the error paths.
struct X509Free { void operator()(X509* p) const { X509_free(p); } };
struct PkeyFree { void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); } };
struct P12Free { void operator()(PKCS12* p) const { PKCS12_free(p); } };
struct BioFree { void operator()(BIO* p) const { BIO_free(p); } };
// BN_clear_free overwrites the number's memory before releasing it, which plain BN_free does not
// promise.
struct BnFree { void operator()(BIGNUM* p) const { BN_clear_free(p); } };
struct BnCtxFree { void operator()(BN_CTX* p) const { BN_CTX_free(p); } };
using X509Ptr = std::unique_ptr<X509, X509Free>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;
using P12Ptr = std::unique_ptr<PKCS12, P12Free>;
using BioPtr = std::unique_ptr<BIO, BioFree>;
using BnPtr = std::unique_ptr<BIGNUM, BnFree>;
using BnCtxPtr = std::unique_ptr<BN_CTX, BnCtxFree>;

// Leaves no OpenSSL errors behind for unrelated callers to trip over.
struct ErrorQueueScrub {
  // Declared ahead of the OpenSSL smart pointers in a function, it is destroyed after them, so
  // errors raised while they are freed go too.
  ~ErrorQueueScrub() { ERR_clear_error(); }
};

constexpr uint32_t kTagCertificate = 0x70;
// Real objects nest once; hostile ones must not exhaust the stack.
constexpr int kMaxObjectNesting = 8;

// The difference between the last two matters to ExtractFrom: kNone lets it take a record's value
// as plain DER, while kBroken ends the search at each level.
enum class Found { kCertificate, kNone, kBroken };

bool IsGzip(std::span<const uint8_t> input) {
  return input.size() >= 2 && input[0] == 0x1F && input[1] == 0x8B;
}

// Inflates a gzip stream into at most kMaxInflatedCertificate bytes.
// kNone: not a gzip stream at all; kBroken: a gzip stream that is damaged,
// truncated or inflates past the cap (never to be taken for DER).

Found InflateCertificate(std::span<const uint8_t> input, std::vector<uint8_t>& out) {
  out.clear();
  if (!IsGzip(input)) return Found::kNone;
  // zlib counts input in a 32-bit uInt, so a longer span would be cut by the cast below.
  if (input.size() > UINT_MAX) return Found::kBroken;
  z_stream zs{};
  // 15 is the largest window and adding 16 makes zlib expect a gzip header and trailer instead of
  // its own wrapper.
  if (inflateInit2(&zs, 15 + 16) != Z_OK) return Found::kBroken;
  // The buffer has the full cap from the start and does not grow. A stream of 2048 bytes fills it
  // and still reaches its trailer; one of 2100 runs out of room and does not end with
  // Z_STREAM_END.
  out.resize(kMaxInflatedCertificate);
  zs.next_in = const_cast<Bytef*>(input.data());
  zs.avail_in = static_cast<uInt>(input.size());
  zs.next_out = out.data();
  zs.avail_out = static_cast<uInt>(out.size());
  const int rc = inflate(&zs, Z_FINISH);
  const size_t produced = zs.total_out;
  inflateEnd(&zs);
  if (rc != Z_STREAM_END) {
    out.clear();
    return Found::kBroken;
  }
  out.resize(produced);
  return Found::kCertificate;
}

// Searches one level of records and recurses into the first 0x70 it meets. For 70 len 1F 8B ...,
// depth 0 finds the record and depth 1 inflates its value. For a value that is bare DER, depth 1
// returns kNone and depth 0 copies the value unchanged.
Found ExtractFrom(std::span<const uint8_t> input, std::vector<uint8_t>& der, int depth) {
  der.clear();
  if (input.empty()) return Found::kNone;
  // Compressed data read as records can look like a 0x70 record by chance.
  if (IsGzip(input)) return InflateCertificate(input, der);
  TlvReader reader = TlvReader::Over(input, true);
  while (reader.Next()) {
    if (reader.tag != kTagCertificate) continue;
    if (reader.valueLength == 0) return Found::kNone;
    // The outermost call has depth 0, so eight nested 0x70 records can be opened and a ninth, met
    // at depth 8, gives kBroken rather than kNone, which would make the level above accept it as
    // DER.
    if (depth >= kMaxObjectNesting) return Found::kBroken;
    std::span<const uint8_t> value(reader.value, static_cast<size_t>(reader.valueLength));
    // The inner call clears and fills the same `der`. That is harmless to `value`, which points
    // into the input.
    const Found inner = ExtractFrom(value, der, depth + 1);
    if (inner != Found::kNone) return inner;
    // Neither a nested object nor compressed: plain DER.
    der.assign(value.begin(), value.end());
    return Found::kCertificate;
  }
  return Found::kNone;
}

uint8_t CurveAlgorithm(const EVP_PKEY* key) {
  char name[80] = {};
  size_t len = 0;
  if (EVP_PKEY_get_utf8_string_param(key, OSSL_PKEY_PARAM_GROUP_NAME, name, sizeof(name), &len) != 1)
    return kPivAlgUnknown;
  // The group name can be an object short name such as prime256v1 or a NIST name such as P-256.
  // The first lookup knows the former, the second the latter.
  int nid = OBJ_sn2nid(name);
  if (nid == NID_undef) nid = EC_curve_nist2nid(name);
  if (nid == NID_X9_62_prime256v1) return kPivAlgEccP256;
  if (nid == NID_secp384r1) return kPivAlgEccP384;
  return kPivAlgUnknown;
}

uint8_t KeyAlgorithm(const EVP_PKEY* key) {
  // A certificate whose public key OpenSSL cannot decode yields a null key here; its summary is
  // still produced, with an unknown algorithm.
  if (key == nullptr) return kPivAlgUnknown;
  switch (EVP_PKEY_get_base_id(key)) {
    case EVP_PKEY_RSA:
      switch (EVP_PKEY_get_bits(key)) {
        case 1024: return kPivAlgRsa1024;
        case 2048: return kPivAlgRsa2048;
        default: return kPivAlgUnknown;
      }
    case EVP_PKEY_EC:
      return CurveAlgorithm(key);
    default:
      return kPivAlgUnknown;
  }
}

const char* KeyTypeText(uint8_t algorithm) {
  switch (algorithm) {
    case kPivAlgRsa1024: return "RSA-1024";
    case kPivAlgRsa2048: return "RSA-2048";
    case kPivAlgEccP256: return "ECC P256";
    case kPivAlgEccP384: return "ECC P384";
    default: return "N/A";
  }
}

// Writes `bn` big-endian, left-padded with zeros to exactly `width` bytes.
bool PutNumber(const BIGNUM* bn, size_t width, SecretBuffer& out) {
  out = SecretBuffer(width);
  // BN_bn2binpad returns -1 when the number needs more than `width` bytes, so nothing is
  // truncated. With width 4, 0x01F4 becomes 00 00 01 F4. A null number, meaning a part the key
  // lacks, fails the same way.
  if (bn == nullptr || BN_bn2binpad(bn, out.data(), static_cast<int>(width)) != static_cast<int>(width)) {
    out.Clear();
    return false;
  }
  return true;
}

// The PBE schemes of older PFX files (RC2, RC4) sit in OpenSSL's legacy
// provider; load it once for the process, keeping the default one.
OSSL_PROVIDER* g_legacyProvider = nullptr;

void LoadLegacyAlgorithms() {
  static std::once_flag once;
  std::call_once(once, [] {
    // The last argument keeps OpenSSL's automatic loading of the default provider, which an
    // explicit load would otherwise switch off. If the legacy module is absent, import goes on and
    // only files that need its ciphers fail in PKCS12_parse.
    g_legacyProvider = OSSL_PROVIDER_try_load(nullptr, "legacy", 1);
    ERR_clear_error();
  });
}

int ReadRsaKey(EVP_PKEY* key, SlotKeyRequest& request, bool rsa1024Only) {
  const RSA* rsa = EVP_PKEY_get0_RSA(key);
  // RSA_check_key needs the primes and the private exponent as well as the public part, so a key
  // without them is also reported as inconsistent.
  if (rsa == nullptr || RSA_check_key(rsa) != 1) return kPkcs12NoKeyOrCert;
  const int bits = RSA_bits(rsa);
  if (bits != 1024 && bits != 2048) return kPkcs12Unsupported;
  if (rsa1024Only && bits != 1024) return kPkcs12Unsupported;
  request.algorithm = bits == 1024 ? kPivAlgRsa1024 : kPivAlgRsa2048;

  const BIGNUM *n = nullptr, *e = nullptr, *d = nullptr;
  const BIGNUM *p = nullptr, *q = nullptr;
  const BIGNUM *dp = nullptr, *dq = nullptr, *qinv = nullptr;
  // The three getters lend pointers owned by the key and give null for a missing part. Do not free
  // them or use them after the key is gone.
  RSA_get0_key(rsa, &n, &e, &d);
  RSA_get0_factors(rsa, &p, &q);
  RSA_get0_crt_params(rsa, &dp, &dq, &qinv);
  // Four bytes is what publicExponent can hold, so the cast below loses nothing. The common 65537
  // is 0x010001 and takes three.
  if (e == nullptr || BN_num_bytes(e) > 4) return kPkcs12Unsupported;
  request.publicExponent = static_cast<uint32_t>(BN_get_word(e));

  const size_t size = static_cast<size_t>(bits) / 8;
  // For a 2048-bit key the modulus and private exponent take 256 bytes each, and the primes, CRT
  // exponents and coefficient 128 each.
  const size_t half = size / 2;
  request.modulus.assign(size, 0);
  if (BN_bn2binpad(n, request.modulus.data(), static_cast<int>(size)) != static_cast<int>(size))
    return kPkcs12Unsupported;
  // Unbalanced primes wider than half the key cannot take the token's form.
  if (!PutNumber(d, size, request.privateExponent) || !PutNumber(p, half, request.primeP) ||
      !PutNumber(q, half, request.primeQ) || !PutNumber(dp, half, request.exponentP) ||
      !PutNumber(dq, half, request.exponentQ) || !PutNumber(qinv, half, request.coefficient))
    return kPkcs12Unsupported;
  return kPkcs12Ok;
}

// Stores an EC key in the fields named for RSA: the private value in privateExponent, the public
// point's x in primeP and its y in primeQ. Code that reads the request must look at the algorithm
// first.
int ReadEcKey(EVP_PKEY* key, SlotKeyRequest& request) {
  const EC_KEY* ec = EVP_PKEY_get0_EC_KEY(key);
  if (ec == nullptr || EC_KEY_check_key(ec) != 1) return kPkcs12NoKeyOrCert;
  const EC_GROUP* group = EC_KEY_get0_group(ec);
  const int nid = group != nullptr ? EC_GROUP_get_curve_name(group) : NID_undef;
  size_t width = 0;
  if (nid == NID_X9_62_prime256v1) {
    request.algorithm = kPivAlgEccP256;
    width = 32;
  } else if (nid == NID_secp384r1) {
    request.algorithm = kPivAlgEccP384;
    width = 48;
  } else {
    return kPkcs12Unsupported;
  }
  const BIGNUM* priv = EC_KEY_get0_private_key(ec);
  const EC_POINT* pub = EC_KEY_get0_public_key(ec);
  // EC_KEY_check_key passes a key that has only a public point, so a missing private value has to
  // be caught separately.
  if (priv == nullptr || pub == nullptr) return kPkcs12BadFile;

  BnCtxPtr ctx(BN_CTX_new());
  BnPtr x(BN_new()), y(BN_new());
  if (!ctx || !x || !y || EC_POINT_get_affine_coordinates(group, pub, x.get(), y.get(), ctx.get()) != 1)
    return kPkcs12Ok;  // the parts stay empty; the install step refuses them
  if (!PutNumber(priv, width, request.privateExponent) || !PutNumber(x.get(), width, request.primeP) ||
      !PutNumber(y.get(), width, request.primeQ))
    return kPkcs12NoKeyOrCert;
  return kPkcs12Ok;
}

}  // namespace

std::string CertificateCommonName(const X509_NAME* name) {
  std::string result;
  if (name == nullptr) return result;
  // Starting from -1 searches from the first entry; passing each hit back in continues after it.
  // Each convertible entry overwrites the previous one, and one that fails to convert leaves the
  // earlier text standing.
  int index = -1;
  while ((index = X509_NAME_get_index_by_NID(name, NID_commonName, index)) >= 0) {
    const X509_NAME_ENTRY* entry = X509_NAME_get_entry(name, index);
    unsigned char* utf8 = nullptr;
    const int len = ASN1_STRING_to_UTF8(&utf8, X509_NAME_ENTRY_get_data(entry));
    if (len >= 0 && utf8 != nullptr) result.assign(reinterpret_cast<const char*>(utf8), static_cast<size_t>(len));
    OPENSSL_free(utf8);
  }
  ERR_clear_error();
  return result;
}

int64_t CertificateTimeValue(const ASN1_TIME* time) {
  if (time == nullptr) return 0;
  ASN1_GENERALIZEDTIME* general = ASN1_TIME_to_generalizedtime(time, nullptr);
  if (general == nullptr) {
    ERR_clear_error();
    return 0;
  }
  char text[16] = {};
  // The accepted form is YYYYMMDDHHMMSSZ, fifteen characters. The text is copied out before the
  // object that owns it is freed.
  const bool ok = ASN1_STRING_length(general) == 15 && ASN1_STRING_get0_data(general)[14] == 'Z';
  if (ok) std::memcpy(text, ASN1_STRING_get0_data(general), 15);
  ASN1_GENERALIZEDTIME_free(general);
  if (!ok) return 0;

  // The largest t whose UTC form does not sort after the certificate's text;
  // the fixed-width form sorts like the time it shows.
  int64_t t = 0;
  // Builds t from its highest bit down, keeping a bit when the resulting time is not later than
  // the text. For 19700101000001Z each higher bit gives a later time and is dropped, bit 0
  // matches, and t is 1. For a date before 1970 no bit is kept and t stays 0.
  for (int bit = 62; bit >= 0; --bit) {
    const int64_t candidate = t | (int64_t{1} << bit);
    const time_t seconds = static_cast<time_t>(candidate);
    struct tm parts {};
    char formatted[32] = {};
    if (gmtime_r(&seconds, &parts) == nullptr) continue;
    // Past year 9999 the form grows and no longer sorts like the time.
    if (std::strftime(formatted, sizeof(formatted), "%Y%m%d%H%M%SZ", &parts) != 15) continue;
    if (std::memcmp(text, formatted, 15) < 0) continue;
    t = candidate;
  }
  return t;
}

bool ExtractCertificateDer(std::vector<uint8_t>& der, std::span<const uint8_t> input) {
  return ExtractFrom(input, der, 0) == Found::kCertificate;
}

bool ParseCertificateSummary(std::span<const uint8_t> bytes, CertificateSummary& out) {
  if (bytes.empty()) return false;
  ErrorQueueScrub scrub;
  std::vector<uint8_t> extracted;
  std::span<const uint8_t> der = bytes;
  // When nothing was extracted the original bytes are tried as bare DER. Damaged gzip data also
  // comes this way, but it starts with 1F and a DER certificate with 30, so d2i_X509 rejects it.
  if (ExtractCertificateDer(extracted, bytes) && !extracted.empty()) der = extracted;
  if (der.size() > LONG_MAX) return false;

  const unsigned char* p = der.data();
  X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  if (!cert) return false;

  // `out` is first written here, after decoding has succeeded, so a false return leaves the
  // caller's summary as it was.
  out.algorithm = KeyAlgorithm(X509_get0_pubkey(cert.get()));
  out.issuer = CertificateCommonName(X509_get_issuer_name(cert.get()));
  out.subject = CertificateCommonName(X509_get_subject_name(cert.get()));
  out.notBefore = CertificateTimeValue(X509_get0_notBefore(cert.get()));
  out.notAfter = CertificateTimeValue(X509_get0_notAfter(cert.get()));
  out.keyType = KeyTypeText(out.algorithm);
  return true;
}

bool CompressCertificate(std::vector<uint8_t>& out, std::span<const uint8_t> der) {
  z_stream zs{};
  // Halving the limit leaves room for deflateBound's result, which exceeds the input size, to fit
  // zlib's 32-bit output count. The size is tested first, so a refusal leaves no stream to end.
  if (der.size() > UINT_MAX / 2 ||
      deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK)
    return false;
  const size_t start = out.size();
  // deflateBound gives the worst-case output size for these settings, so one deflate call with
  // Z_FINISH is enough and no loop is needed.
  const uLong bound = deflateBound(&zs, static_cast<uLong>(der.size()));
  out.resize(start + bound);
  zs.next_in = const_cast<Bytef*>(der.data());
  zs.avail_in = static_cast<uInt>(der.size());
  zs.next_out = out.data() + start;
  zs.avail_out = static_cast<uInt>(bound);
  const int rc = deflate(&zs, Z_FINISH);
  const size_t written = zs.total_out;
  deflateEnd(&zs);
  // A failed compression still returns true and drops even the bytes that were in `out` before, so
  // callers must also test for an empty result, as ImportPkcs12 does.
  if (rc == Z_STREAM_END)
    out.resize(start + written);
  else
    out.clear();
  return true;
}

int ImportPkcs12(const std::string& path, const SecretBuffer& password, SlotKeyRequest& request,
                 bool rsa1024Only) {
  ErrorQueueScrub scrub;
  // Must come before PKCS12_parse, which is where the older ciphers are needed.
  LoadLegacyAlgorithms();

  BioPtr file(BIO_new_file(path.c_str(), "rb"));
  if (!file) return kPkcs12CannotOpen;
  P12Ptr p12(d2i_PKCS12_bio(file.get(), nullptr));
  if (!p12) return kPkcs12BadFile;

  // OpenSSL wants the password NUL-terminated.
  if (password.size() > INT_MAX - 1) return kPkcs12BadFile;
  SecretBuffer pass(password.size() + 1);
  if (!password.empty()) std::memcpy(pass.data(), password.data(), password.size());
  const char* passText = reinterpret_cast<const char*>(pass.data());
  // Checking the MAC separately tells a wrong password or altered file, kPkcs12BadFile, from a
  // file that passes but cannot be parsed, kPkcs12Unsupported.
  if (PKCS12_verify_mac(p12.get(), passText, static_cast<int>(password.size())) != 1) return kPkcs12BadFile;

  EVP_PKEY* rawKey = nullptr;
  X509* rawCert = nullptr;
  const int parsed = PKCS12_parse(p12.get(), passText, &rawKey, &rawCert, nullptr);
  // Both raw pointers get an owner before the result is tested, so whatever the parser handed out
  // is freed on failure too.
  PkeyPtr key(rawKey);
  X509Ptr cert(rawCert);
  if (parsed != 1) return kPkcs12Unsupported;
  if (!key || !cert) return kPkcs12NoKeyOrCert;

  int result = kPkcs12Unsupported;
  switch (EVP_PKEY_get_base_id(key.get())) {
    case EVP_PKEY_RSA: result = ReadRsaKey(key.get(), request, rsa1024Only); break;
    case EVP_PKEY_EC: result = ReadEcKey(key.get(), request); break;
    default: break;
  }
  // The request may already hold an algorithm and some key parts at this point, which is why
  // callers discard it on failure.
  if (result != kPkcs12Ok) return result;

  unsigned char* der = nullptr;
  const int derLen = i2d_X509(cert.get(), &der);
  if (derLen <= 0) return kPkcs12Unsupported;
  // CompressCertificate appends, so bytes left from earlier use would end up in front of the gzip
  // header.
  request.certificate.clear();
  const bool started = CompressCertificate(request.certificate, {der, static_cast<size_t>(derLen)});
  OPENSSL_free(der);
  if (!started || request.certificate.empty()) return kPkcs12Unsupported;
  request.certificateCompressed = 1;
  return kPkcs12Ok;
}

}  // namespace Norvane
