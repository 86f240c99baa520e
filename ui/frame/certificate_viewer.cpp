/*
 * Decodes a DER certificate with OpenSSL into plain strings and shows them in a modal dialog.
 * ShowCertificate drives both halves: ReadCertificateFields parses the bytes and fills a
 * CertificateFields through the text helpers, and only if that succeeds is a CertificateViewer
 * built from the result. The dialog works on the strings alone, so no OpenSSL object outlives the
 * decoding.
 */
#include "ui/frame/certificate_viewer.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/x509.h>
#include <wx/button.h>
#include <wx/sizer.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>

#include <cstdio>
#include <ctime>
#include <memory>
#include <vector>

namespace Norvane {
namespace {

// The free function is a template argument, so one stateless deleter serves the OpenSSL types
// below and the unique_ptr need not store a function pointer.
template <auto Free>
struct Deleter {
  template <typename T>
  void operator()(T* p) const { Free(p); }
};
using X509Ptr = std::unique_ptr<X509, Deleter<X509_free>>;
using BioPtr = std::unique_ptr<BIO, Deleter<BIO_free>>;
using BignumPtr = std::unique_ptr<BIGNUM, Deleter<BN_free>>;

// RFC 2253 escaping in the certificate's own order ("CN=..., O=..."), with
// UTF-8 kept as it is.
constexpr unsigned long kNameFlags = (ASN1_STRFLGS_RFC2253 & ~ASN1_STRFLGS_ESC_MSB) | XN_FLAG_SEP_CPLUS_SPC |
                                     XN_FLAG_FN_SN | XN_FLAG_DUMP_UNKNOWN_FIELDS;

// Prints into a memory BIO. The BIO owns the buffer behind data, so the text is copied out before
// the BIO is freed on return. A failure and an empty name both give an empty string.
std::string NameText(const X509_NAME* name) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  if (!bio || X509_NAME_print_ex(bio.get(), name, 0, kNameFlags) < 0) return {};
  char* data = nullptr;
  const long size = BIO_get_mem_data(bio.get(), &data);
  return size > 0 ? std::string(data, static_cast<size_t>(size)) : std::string();
}

// The null check matters: ASN1_TIME_to_tm takes a null time as the current time, which would pass
// for a real date. A struct tm counts years from 1900 and months from 0, so 124 and 0 print as
// 2024-01.
std::string TimeText(const ASN1_TIME* time) {
  struct tm t {};
  if (time == nullptr || ASN1_TIME_to_tm(time, &t) != 1) return "?";
  char text[80];
  std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d UTC", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday,
                t.tm_hour, t.tm_min, t.tm_sec);
  return text;
}

// The key is borrowed from the certificate and must not be freed here. It is null when OpenSSL
// cannot decode the public key.
std::string KeyText(X509* certificate) {
  EVP_PKEY* key = X509_get0_pubkey(certificate);
  if (key == nullptr) return "Unknown";
  const int bits = EVP_PKEY_get_bits(key);
  if (EVP_PKEY_is_a(key, "RSA")) return "RSA " + std::to_string(bits) + " bits";
  if (EVP_PKEY_is_a(key, "EC")) {
    char curve[64] = {};
    size_t length = 0;
    // OpenSSL names the group by its short name, so "prime256v1" becomes "EC P-256"; a curve
    // without a NIST name, such as secp256k1, keeps its own. A key that yields no group name is
    // described by its size.
    if (EVP_PKEY_get_utf8_string_param(key, "group", curve, sizeof curve, &length) == 1) {
      const int nid = OBJ_sn2nid(curve);
      const char* nist = nid != NID_undef ? EC_curve_nid2nist(nid) : nullptr;
      return std::string("EC ") + (nist != nullptr ? nist : curve);
    }
    return "EC " + std::to_string(bits) + " bits";
  }
  const char* type = EVP_PKEY_get0_type_name(key);
  return std::string(type != nullptr ? type : "Unknown") + " " + std::to_string(bits) + " bits";
}

// High nibble first, with the separator only between bytes: 0x0A 0xFF with ":" gives "0A:FF".
std::string Hex(const unsigned char* bytes, size_t size, const char* separator) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  for (size_t i = 0; i < size; ++i) {
    if (i != 0) out += separator;
    out += kDigits[bytes[i] >> 4];
    out += kDigits[bytes[i] & 15];
  }
  return out;
}

}  // namespace

bool ReadCertificateFields(std::span<const uint8_t> der, CertificateFields& out) {
  if (der.empty()) return false;
  // d2i_X509 moves this pointer past what it parsed, so a copy is passed; if it stops short of the
  // end, trailing bytes follow the certificate and the input is refused.
  const unsigned char* p = der.data();
  X509Ptr certificate(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  if (!certificate || p != der.data() + der.size()) return false;
  // Filled locally and moved out at the end, so a false return leaves the caller's fields
  // untouched.
  CertificateFields f;
  f.subject = NameText(X509_get_subject_name(certificate.get()));
  f.issuer = NameText(X509_get_issuer_name(certificate.get()));
  BignumPtr serial(ASN1_INTEGER_to_BN(X509_get0_serialNumber(certificate.get()), nullptr));
  if (serial) {
    std::vector<unsigned char> bytes(static_cast<size_t>(BN_num_bytes(serial.get())));
    BN_bn2bin(serial.get(), bytes.data());
    // Zero takes no bytes in a BIGNUM, hence the explicit "00".
    f.serial = bytes.empty() ? "00" : Hex(bytes.data(), bytes.size(), "");
  }
  f.validFrom = TimeText(X509_get0_notBefore(certificate.get()));
  f.validTo = TimeText(X509_get0_notAfter(certificate.get()));
  f.keyType = KeyText(certificate.get());
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(der.data(), der.size(), digest, &length, EVP_sha256(), nullptr) == 1)
    f.fingerprint = Hex(digest, length, ":");
  out = std::move(f);
  return true;
}

CertificateViewer::CertificateViewer(wxWindow* owner, const CertificateFields& fields)
    : wxDialog(owner, wxID_ANY, kTitle, wxDefaultPosition, wxDefaultSize, wxDEFAULT_DIALOG_STYLE | wxRESIZE_BORDER),
      fields_(fields) {
  auto* top = new wxBoxSizer(wxVERTICAL);
  auto* grid = new wxFlexGridSizer(2, FromDIP(6), FromDIP(10));
  // Extra width from resizing goes to the value column, not the captions.
  grid->AddGrowableCol(1);
  // Each call adds two cells, caption then value, which fill one line of the two-column grid; the
  // order of calls is the order on screen.
  auto row = [&](const char* caption, const std::string& value, bool multiline) {
    grid->Add(new wxStaticText(this, wxID_ANY, caption), 0, wxALIGN_TOP | wxTOP, FromDIP(3));
    // Read-only fields: the values can be selected and copied.
    auto* field = new wxTextCtrl(this, wxID_ANY, wxString::FromUTF8(value), wxDefaultPosition,
                                 FromDIP(wxSize(420, multiline ? 48 : -1)),
                                 wxTE_READONLY | (multiline ? wxTE_MULTILINE | wxTE_NO_VSCROLL : 0));
    field->SetName(caption);
    grid->Add(field, 1, wxEXPAND);
  };
  row("Subject:", fields.subject, true);
  row("Issuer:", fields.issuer, true);
  row("Serial number:", fields.serial, false);
  row("Valid from:", fields.validFrom, false);
  row("Valid to:", fields.validTo, false);
  row("Public key:", fields.keyType, false);
  row("SHA-256 fingerprint:", fields.fingerprint, true);
  top->Add(grid, 1, wxEXPAND | wxALL, FromDIP(12));
  // With the Cancel id, wxDialog's own handling ends the dialog for this button and for Escape.
  auto* close = new wxButton(this, wxID_CANCEL, "Close");
  close->SetDefault();
  close->SetFocus();  // no caret in the fields
  top->Add(close, 0, wxALIGN_RIGHT | wxRIGHT | wxBOTTOM, FromDIP(12));
  SetSizerAndFit(top);
  CentreOnParent();
}

// Runs the dialog on the calling thread without marshalling, so it must be called on the window
// thread.
bool ShowCertificate(wxWindow* owner, std::span<const uint8_t> der) {
  CertificateFields fields;
  if (!ReadCertificateFields(der, fields)) return false;
  CertificateViewer viewer(owner, fields);
  viewer.ShowModal();
  return true;
}

}  // namespace Norvane
