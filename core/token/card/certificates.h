// X.509 certificates, PIV certificate objects and PKCS#12 files turned into
// the records the token code works with. Inputs here come from cards and
// from files the user picks: every function copes with any bytes.
#pragma once
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include <openssl/types.h>

#include "core/token/card/slot_key_request.h"
#include "platform/secret_buffer.h"

namespace Norvane {

// The summary of one slot certificate shown in token information and lists.
struct CertificateSummary {
  uint8_t algorithm = kPivAlgUnknown;  // PIV algorithm byte, 0xFF unknown
  std::string keyType;                 // "RSA-1024", "RSA-2048", "ECC P256", "ECC P384", "N/A"
  std::string issuer;                  // issuer common name (UTF-8)
  std::string subject;                 // subject common name (UTF-8)
  int64_t notBefore = 0;               // seconds since 1970 UTC, 0 unknown
  int64_t notAfter = 0;
};

// Largest certificate a PIV certificate object may inflate to.
inline constexpr size_t kMaxInflatedCertificate = 2048;

// UTF-8 text of the name's last convertible commonName entry; empty if none.
std::string CertificateCommonName(const X509_NAME* name);

// Seconds since 1970 UTC of a UTCTime or GeneralizedTime; 0 when it cannot
// be read, has fractions or an offset, or lies before 1970.
int64_t CertificateTimeValue(const ASN1_TIME* time);

// Decodes a certificate given as a PIV certificate object value or as bare
// DER; true when one was decoded and `out` filled.
bool ParseCertificateSummary(std::span<const uint8_t> bytes, CertificateSummary& out);

// Takes the certificate out of a PIV certificate object (tag 0x70), or out
// of a bare gzip stream, inflating it when it is compressed. False when no
// certificate is found, or when compressed data does not inflate completely
// within kMaxInflatedCertificate bytes; `der` is then empty.
bool ExtractCertificateDer(std::vector<uint8_t>& der, std::span<const uint8_t> input);

// Appends the gzip form of `der` to `out`. False only when the compressor
// cannot start; when compression fails `out` is left empty.
bool CompressCertificate(std::vector<uint8_t>& out, std::span<const uint8_t> der);

// ImportPkcs12 results.
inline constexpr int kPkcs12Ok = 0;
inline constexpr int kPkcs12CannotOpen = -101;    // file cannot be opened
inline constexpr int kPkcs12BadFile = -102;       // not PKCS#12, MAC fails (wrong password), EC key incomplete
inline constexpr int kPkcs12NoKeyOrCert = -103;   // key or certificate missing, key inconsistent
inline constexpr int kPkcs12Unsupported = -104;   // key type/size, parse after MAC, certificate encoding

// Reads a PKCS#12 file (path in UTF-8) with its password (UTF-8 text) into
// `request`: algorithm, the gzip-compressed certificate and the key parts.
// With rsa1024Only any key other than RSA 1024 is refused. The caller sets
// slot and action and discards the request on failure.
[[nodiscard]] int ImportPkcs12(const std::string& path, const SecretBuffer& password,
                 SlotKeyRequest& request, bool rsa1024Only);

}  // namespace Norvane
