// A self-signed RSA certificate in DER, for tests that fill certificate
// slots or show the certificate viewer (link OpenSSL::Crypto).
#pragma once
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <cstdint>
#include <memory>
#include <vector>

namespace Norvane::test {

// Makes a fresh key on each call and drops it on return, so two calls with the same arguments give
// different bytes.
inline std::vector<uint8_t> SelfSignedCertificate(const char* commonName, long serial = 7) {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t{1024}),
                                                          EVP_PKEY_free);
  std::unique_ptr<X509, decltype(&X509_free)> cert(X509_new(), X509_free);
  // The field counts from zero: 2 means X.509 v3.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), 0);
  // Valid for one day from the call.
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 86400);
  X509_NAME* subject = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(commonName), -1,
                             -1, 0);
  // The issuer is the subject itself, and its own key signs below.
  X509_set_issuer_name(cert.get(), subject);
  X509_set_pubkey(cert.get(), key.get());
  // Signed last, as the signature covers the fields set above.
  X509_sign(cert.get(), key.get(), EVP_sha256());
  unsigned char* der = nullptr;
  // With der null, i2d_X509 allocates the buffer, freed after the copy.
  const int length = i2d_X509(cert.get(), &der);
  std::vector<uint8_t> out(der, der + length);
  OPENSSL_free(der);
  return out;
}

}  // namespace Norvane::test
