/*
 * Builds throwaway X.509 identities for TLS: a P-256 CA, a server certificate it signs, and a PEM
 * file of the CA certificate for a client to trust. MakeCert makes both kinds, and the server one
 * needs the CA's key, so the CA comes first. Each call generates new keys, so a trust store only
 * matches the identity it was written from.
 */
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <atomic>
#include <cstdio>

#include "testing/server-sim/server_sim.h"
#include "testing/server-sim/test_peer.h"

namespace Norvane::testing {
namespace {

void AddExtension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  // X509_add_ext stores a copy, so ext is still ours to free; -1 appends it.
  if (X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value)) {
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
  }
}

// Self-signed when no issuer is given; altNames only for a server.
TestKeyAndCert MakeCert(const std::string& commonName, const TestKeyAndCert* issuer, bool isCa,
                        const std::string& altNames) {
  static std::atomic<long> serial{1};
  TestKeyAndCert out;
  out.key.reset(EVP_EC_gen("P-256"), &EVP_PKEY_free);
  out.cert.reset(X509_new(), &X509_free);
  X509* x = out.cert.get();
  // The version field counts from zero: 2 means X.509 v3, which extensions require.
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), serial++);
  // Valid from an hour ago, which tolerates clock skew, until a day from now.
  X509_gmtime_adj(X509_getm_notBefore(x), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x), 86400);
  X509_set_pubkey(x, out.key.get());
  X509_NAME_add_entry_by_txt(X509_get_subject_name(x), "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(commonName.c_str()), -1, -1, 0);
  // A self-signed certificate is its own signer, so its subject must be set before it is copied as
  // issuer.
  X509* signer = issuer != nullptr ? issuer->cert.get() : x;
  X509_set_issuer_name(x, X509_get_subject_name(signer));
  if (isCa) {
    AddExtension(x, signer, NID_basic_constraints, "critical,CA:TRUE");
    AddExtension(x, signer, NID_key_usage, "critical,keyCertSign,cRLSign");
    // "hash" is computed from the certificate's public key, so X509_set_pubkey has to run earlier.
    AddExtension(x, signer, NID_subject_key_identifier, "hash");
  } else {
    AddExtension(x, signer, NID_basic_constraints, "CA:FALSE");
    AddExtension(x, signer, NID_key_usage, "critical,digitalSignature");
    AddExtension(x, signer, NID_ext_key_usage, "serverAuth");
    AddExtension(x, signer, NID_subject_alt_name, altNames.c_str());
  }
  // Signing comes last because the signature covers every field and extension set above.
  X509_sign(x, issuer != nullptr ? issuer->key.get() : out.key.get(), EVP_sha256());
  return out;
}

}  // namespace

TestKeyAndCert MakeTestCa(const std::string& commonName) { return MakeCert(commonName, nullptr, true, {}); }

TestKeyAndCert MakeTestServerCert(const TestKeyAndCert& ca, const std::string& commonName,
                                  const std::string& altNames) {
  return MakeCert(commonName, &ca, false, altNames);
}

bool WritePemCertificate(const std::string& path, X509* cert) {
  FILE* f = std::fopen(path.c_str(), "w");
  if (f == nullptr) return false;
  const bool ok = PEM_write_X509(f, cert) == 1;
  // fclose goes first so the file is closed even after a failed write, and a failed flush also
  // counts.
  return std::fclose(f) == 0 && ok;
}

SimTlsIdentity MakeSimTlsIdentity() {
  const TestKeyAndCert ca = MakeTestCa("Norvane Server Simulator CA");
  const TestKeyAndCert server = MakeTestServerCert(ca, "localhost", "DNS:localhost,IP:127.0.0.1");
  return {server.key, server.cert, ca.cert};
}

bool WriteSimTrustStore(const SimTlsIdentity& identity, const std::string& path) {
  return identity.ca && WritePemCertificate(path, identity.ca.get());
}

}  // namespace Norvane::testing
