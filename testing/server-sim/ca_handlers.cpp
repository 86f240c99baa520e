// The simulated server's certificate authority: certificates for keys the
// token generated or holds, key pairs to import, and the check of the
// proof of possession (a raw RSA signature of the client's block).
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/x509.h>

#include <atomic>

#include "testing/server-sim/server_sim.h"

namespace Norvane::testing {
namespace {

// Reply status when the request's code matches no entry in the orders.
constexpr uint32_t kUnknownOrder = 2;
constexpr uint32_t kProofFailed = 5;

using Bytes = std::vector<uint8_t>;

// One deleter for the OpenSSL types used here; the overload is picked by pointer type, so Owned<T>
// needs no deleter of its own per type.
struct Free {
  void operator()(X509* p) const { X509_free(p); }
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
  void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
  void operator()(BIGNUM* p) const { BN_free(p); }
  void operator()(BN_CTX* p) const { BN_CTX_free(p); }
  void operator()(OSSL_PARAM_BLD* p) const { OSSL_PARAM_BLD_free(p); }
  void operator()(OSSL_PARAM* p) const { OSSL_PARAM_free(p); }
};
template <typename T>
using Owned = std::unique_ptr<T, Free>;

// Made on first use and kept for the life of the process, so SimPkiResult can verify what Issue
// signed earlier. The caller borrows the pointer and must not free it.
EVP_PKEY* CaKey() {
  static const Owned<EVP_PKEY> key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  return key.get();
}

// With a null der, i2d_X509 allocates the buffer itself, so it is copied out and freed here. Empty
// when encoding fails.
Bytes Der(X509* cert) {
  unsigned char* der = nullptr;
  const int n = i2d_X509(cert, &der);
  Bytes out;
  if (n > 0) out.assign(der, der + n);
  OPENSSL_free(der);
  return out;
}

// Certificate for subjectKey with the order code as its common name, signed by CaKey; empty when
// signing fails. The caller keeps its key.
Bytes Issue(EVP_PKEY* subjectKey, const std::string& code) {
  Owned<X509> cert(X509_new());
  // Shared by all simulators in the process, whose locks are separate, hence atomic.
  static std::atomic<long> serial{1};
  // The field counts from zero, so 2 means X.509 version 3.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial++);
  X509_NAME* issuer = X509_get_issuer_name(cert.get());
  X509_NAME_add_entry_by_txt(issuer, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>("Sim CA"), -1, -1, 0);
  X509_NAME* subject = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(code.c_str()), -1,
                             -1, 0);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), 0);
  // Valid for 86400 seconds, one day from now.
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 86400);
  X509_set_pubkey(cert.get(), subjectKey);
  if (X509_sign(cert.get(), CaKey(), EVP_sha256()) <= 0) return {};
  return Der(cert.get());
}

// Both numbers are big-endian, and the exponent comes first. The builder keeps only pointers to
// the pushed numbers, so bn and be must live until OSSL_PARAM_BLD_to_param has run. Null on
// failure.
Owned<EVP_PKEY> RsaPublicKey(std::span<const uint8_t> e, std::span<const uint8_t> n) {
  Owned<BIGNUM> bn(BN_bin2bn(n.data(), static_cast<int>(n.size()), nullptr));
  Owned<BIGNUM> be(BN_bin2bn(e.data(), static_cast<int>(e.size()), nullptr));
  Owned<OSSL_PARAM_BLD> build(OSSL_PARAM_BLD_new());
  if (!bn || !be || !build || OSSL_PARAM_BLD_push_BN(build.get(), OSSL_PKEY_PARAM_RSA_N, bn.get()) != 1 ||
      OSSL_PARAM_BLD_push_BN(build.get(), OSSL_PKEY_PARAM_RSA_E, be.get()) != 1)
    return nullptr;
  Owned<OSSL_PARAM> params(OSSL_PARAM_BLD_to_param(build.get()));
  Owned<EVP_PKEY_CTX> ctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
  EVP_PKEY* key = nullptr;
  if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
      EVP_PKEY_fromdata(ctx.get(), &key, EVP_PKEY_PUBLIC_KEY, params.get()) != 1)
    return nullptr;
  return Owned<EVP_PKEY>(key);
}

Owned<X509> ParseCertificate(std::span<const uint8_t> der) {
  // d2i_X509 moves the pointer it is given, hence a local one. Bytes that are no certificate give
  // null.
  const unsigned char* p = der.data();
  return Owned<X509>(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
}

// The DER inside a slot object {70 cert, 71 info, FE}, uncompressed only.
std::span<const uint8_t> ObjectCertificate(std::span<const uint8_t> object) {
  SimField f;
  return FindSimField(object, 0x70, f) ? f.value : std::span<const uint8_t>{};
}

// One number of the key as big-endian bytes, padded with leading zeros to width: exponent 65537 in
// width 3 gives 01 00 01. Empty when the key lacks it or it does not fit.
Bytes Part(EVP_PKEY* key, const char* name, size_t width) {
  BIGNUM* bn = nullptr;
  Bytes out;
  if (EVP_PKEY_get_bn_param(key, name, &bn) == 1) {
    out.resize(width);
    if (BN_bn2binpad(bn, out.data(), static_cast<int>(width)) < 0) out.clear();
  }
  // Clears the memory before freeing it, as the number may be a private part.
  BN_clear_free(bn);
  return out;
}

// signature^e mod n of the certificate's RSA key equals the block.
bool SignatureMatches(X509* cert, std::span<const uint8_t> block, std::span<const uint8_t> signature) {
  EVP_PKEY* key = X509_get0_pubkey(cert);
  if (key == nullptr || !EVP_PKEY_is_a(key, "RSA")) return false;
  BIGNUM *n = nullptr, *e = nullptr;
  EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_RSA_N, &n);
  EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_RSA_E, &e);
  // Ownership is taken before the null checks, so a number that was read is freed even when the
  // other is missing.
  Owned<BIGNUM> bn(n), be(e), s(BN_bin2bn(signature.data(), static_cast<int>(signature.size()), nullptr)),
      m(BN_new());
  Owned<BN_CTX> ctx(BN_CTX_new());
  if (!bn || !be || !s || !m || !ctx || BN_mod_exp(m.get(), s.get(), be.get(), bn.get(), ctx.get()) != 1)
    return false;
  // Padding to the block's length restores leading zeros that the number lost; a block starting 00
  // 01 would otherwise come back one byte short. A result too large for the block counts as a
  // mismatch.
  Bytes back(block.size());
  return BN_bn2binpad(m.get(), back.data(), static_cast<int>(back.size())) >= 0 &&
         std::equal(back.begin(), back.end(), block.begin(), block.end());
}

std::string Code(std::span<const uint8_t> fields) {
  SimField f;
  return FindSimField(fields, 4, f) ? std::string(f.value.begin(), f.value.end()) : std::string();
}

}  // namespace

std::shared_ptr<SimPki> MakeSimPki() { return std::make_shared<SimPki>(); }

// Picks the key to certify by what the request carries: a public key in fields 5 and 6, else the
// certificate in the slot object of field 7, else the order's import key. The lock is held
// throughout, as order points into the shared map.
void SimPkiRequest(SimContext& context, std::span<const uint8_t> request, SimReply& reply) {
  SimPki& pki = context.server.Pki();
  const std::span<const uint8_t> fields = SimMessageFields(request);
  std::lock_guard lock(pki.mutex);
  const auto found = pki.orders.find(Code(fields));
  if (found == pki.orders.end()) {
    reply.status = kUnknownOrder;
    return;
  }
  SimPkiOrder& order = found->second;
  // Recorded before the key is chosen, as a copy because fields is only a view of the request.
  order.requests.emplace_back(fields.begin(), fields.end());
  SimField e, n, current;
  Owned<EVP_PKEY> subject;
  if (FindSimField(fields, 5, e) && FindSimField(fields, 6, n)) {
    subject = RsaPublicKey(e.value, n.value);
  } else if (FindSimField(fields, 7, current)) {
    Owned<X509> cert = ParseCertificate(ObjectCertificate(current.value));
    // The certificate only lends its key and goes away at the end of this block, so subject needs
    // a duplicate.
    if (cert) subject.reset(EVP_PKEY_dup(X509_get0_pubkey(cert.get())));
  } else if (order.importKey) {
    EVP_PKEY* key = order.importKey.get();
    // Modulus length in bytes. A 1024-bit key gives 128, so the modulus and private exponent take
    // 128 bytes each and the five prime-related parts 64 each.
    const size_t size = static_cast<size_t>(EVP_PKEY_get_size(key));
    order.issued = Issue(key, found->first);
    const Bytes exponent = Part(key, OSSL_PKEY_PARAM_RSA_E, 3);
    reply.fields.Bytes(32, order.issued).Bytes(33, exponent).Bytes(34, Part(key, OSSL_PKEY_PARAM_RSA_N, size));
    reply.fields.Bytes(35, Part(key, OSSL_PKEY_PARAM_RSA_D, size));
    reply.fields.Bytes(36, Part(key, OSSL_PKEY_PARAM_RSA_FACTOR1, size / 2));
    reply.fields.Bytes(37, Part(key, OSSL_PKEY_PARAM_RSA_FACTOR2, size / 2));
    reply.fields.Bytes(38, Part(key, OSSL_PKEY_PARAM_RSA_EXPONENT1, size / 2));
    reply.fields.Bytes(39, Part(key, OSSL_PKEY_PARAM_RSA_EXPONENT2, size / 2));
    reply.fields.Bytes(40, Part(key, OSSL_PKEY_PARAM_RSA_COEFFICIENT1, size / 2));
    // Returns here, so wrongKey has no effect on an import.
    return;
  }
  // A slot without a certificate, or a key the CA cannot read: a fresh one.
  if (!subject || order.wrongKey) subject.reset(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t{1024}));
  // With a fresh key the private half is dropped on return, so a client signing with its own key
  // cannot pass SignatureMatches for this certificate.
  order.issued = Issue(subject.get(), found->first);
  reply.fields.Bytes(32, order.issued);
}

// Checks the client's proof: the certificate in field 5 must be signed by CaKey, and the signature
// in field 6 must yield the block in field 7.
void SimPkiResult(SimContext& context, std::span<const uint8_t> request, SimReply& reply) {
  SimPki& pki = context.server.Pki();
  const std::span<const uint8_t> fields = SimMessageFields(request);
  std::lock_guard lock(pki.mutex);
  const auto found = pki.orders.find(Code(fields));
  if (found == pki.orders.end()) {
    reply.status = kUnknownOrder;
    return;
  }
  SimPkiOrder& order = found->second;
  // Counts failed attempts as well.
  ++order.results;
  SimField certificate, signature, block;
  Owned<X509> cert;
  // The order matters: each step relies on the one before, and a missing field or unreadable
  // certificate stops the chain before cert is used.
  const bool proven = FindSimField(fields, 5, certificate) && FindSimField(fields, 6, signature) &&
                      FindSimField(fields, 7, block) && (cert = ParseCertificate(certificate.value)) &&
                      X509_verify(cert.get(), CaKey()) == 1 && SignatureMatches(cert.get(), block.value, signature.value);
  // Once proven, an order stays so; a later failed attempt still gets kProofFailed.
  order.proven = order.proven || proven;
  if (!proven) reply.status = kProofFailed;
}

}  // namespace Norvane::testing
