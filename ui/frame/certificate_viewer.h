// The certificate viewer: one X.509 certificate's main fields in a modal
// dialog of ours, decoded with OpenSSL.
#pragma once
#include <wx/dialog.h>

#include <cstdint>
#include <span>
#include <string>

namespace Norvane {

// The fields the viewer shows, as text.
struct CertificateFields {
  std::string subject;      // one line, "CN=..., O=..." in the certificate's order
  std::string issuer;
  std::string serial;       // hexadecimal, upper case
  std::string validFrom;    // "YYYY-MM-DD hh:mm:ss UTC"
  std::string validTo;
  std::string keyType;      // "RSA 2048 bits", "EC P-256", ...
  std::string fingerprint;  // SHA-256 of the DER, "AB:CD:..."
};

// False when `der` is not one whole DER certificate.
bool ReadCertificateFields(std::span<const uint8_t> der, CertificateFields& out);

class CertificateViewer : public wxDialog {
 public:
  static constexpr char kTitle[] = "Certificate";
  CertificateViewer(wxWindow* owner, const CertificateFields& fields);
  const CertificateFields& Fields() const { return fields_; }

 private:
  CertificateFields fields_;
};

// Shows the certificate modally over `owner`; false, showing nothing, when
// the bytes are no certificate.
bool ShowCertificate(wxWindow* owner, std::span<const uint8_t> der);

}  // namespace Norvane
