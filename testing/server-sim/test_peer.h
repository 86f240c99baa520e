// What a loopback test peer needs: a listening socket on 127.0.0.1 and
// certificates from a test CA.
#pragma once
#include <openssl/types.h>

#include <cstdint>
#include <memory>
#include <string>

namespace Norvane::testing {

// A TCP socket listening on 127.0.0.1 at a port of the system's choosing,
// which goes to `port`; -1 when it cannot listen.
int ListenLoopback(uint16_t& port);

// P-256 keys; certificates valid from an hour ago for a day.
struct TestKeyAndCert {
  std::shared_ptr<EVP_PKEY> key;
  std::shared_ptr<X509> cert;
};
// A self-signed CA.
TestKeyAndCert MakeTestCa(const std::string& commonName);
// A server certificate issued by ca; altNames in OpenSSL's form, e.g.
// "DNS:localhost,IP:127.0.0.1".
TestKeyAndCert MakeTestServerCert(const TestKeyAndCert& ca, const std::string& commonName,
                                  const std::string& altNames);
bool WritePemCertificate(const std::string& path, X509* cert);

}  // namespace Norvane::testing
