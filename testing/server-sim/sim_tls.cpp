#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <atomic>
#include <cstdio>

#include "testing/server-sim/server_sim.h"

namespace Norvane::testing {
namespace {

void AddExtension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  if (X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value)) {
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
  }
}

// A certificate valid from an hour ago for a day; self-signed when no
// issuer is given.
std::shared_ptr<X509> MakeCert(const char* commonName, EVP_PKEY* key, X509* issuer, EVP_PKEY* issuerKey,
                               bool isCa) {
  static std::atomic<long> serial{1};
  std::shared_ptr<X509> cert(X509_new(), &X509_free);
  X509* x = cert.get();
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), serial++);
  X509_gmtime_adj(X509_getm_notBefore(x), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x), 86400);
  X509_set_pubkey(x, key);
  X509_NAME_add_entry_by_txt(X509_get_subject_name(x), "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(commonName), -1, -1, 0);
  X509* signer = issuer != nullptr ? issuer : x;
  X509_set_issuer_name(x, X509_get_subject_name(signer));
  if (isCa) {
    AddExtension(x, signer, NID_basic_constraints, "critical,CA:TRUE");
    AddExtension(x, signer, NID_key_usage, "critical,keyCertSign,cRLSign");
    AddExtension(x, signer, NID_subject_key_identifier, "hash");
  } else {
    AddExtension(x, signer, NID_basic_constraints, "CA:FALSE");
    AddExtension(x, signer, NID_key_usage, "critical,digitalSignature");
    AddExtension(x, signer, NID_ext_key_usage, "serverAuth");
    AddExtension(x, signer, NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1");
  }
  X509_sign(x, issuerKey != nullptr ? issuerKey : key, EVP_sha256());
  return cert;
}

}  // namespace

SimTlsIdentity MakeSimTlsIdentity() {
  SimTlsIdentity out;
  std::shared_ptr<EVP_PKEY> caKey(EVP_EC_gen("P-256"), &EVP_PKEY_free);
  out.ca = MakeCert("Norvane Server Simulator CA", caKey.get(), nullptr, nullptr, true);
  out.key.reset(EVP_EC_gen("P-256"), &EVP_PKEY_free);
  out.cert = MakeCert("localhost", out.key.get(), out.ca.get(), caKey.get(), false);
  return out;
}

bool WriteSimTrustStore(const SimTlsIdentity& identity, const std::string& path) {
  if (!identity.ca) return false;
  FILE* f = std::fopen(path.c_str(), "w");
  if (f == nullptr) return false;
  const bool ok = PEM_write_X509(f, identity.ca.get()) == 1;
  return std::fclose(f) == 0 && ok;
}

}  // namespace Norvane::testing
