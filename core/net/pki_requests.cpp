/*
 * Runs one certificate request from start to finish over an NrvConnection. RunPkiRequest drives
 * it: it fills a single SlotKeyRequest, exchanges data with the server through FetchPkiRequest,
 * SendPkiStatus or SendPkiResult, and installs the outcome on the token. A certificate from the
 * server is compared with the expected RSA key before it is installed. All three kinds then join
 * in one last step, where the slot signs a block and the signature goes to the server. The session
 * lock and the token session are held across the whole sequence.
 */
#include "core/net/pki_requests.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <algorithm>
#include <memory>
#include <string_view>

#include "core/net/nrv_connection.h"
#include "core/net/server_messages.h"
#include "core/net/wiped_writer.h"
#include "core/token/card/certificates.h"
#include "core/token/card/slot_key_request.h"
#include "core/token/card/token_result.h"
#include "core/token/codec/tlv.h"
#include "core/token/programming/program_token_request.h"
#include "core/token/session/nr_usb_token.h"
#include "platform/win32_errors.h"

namespace Norvane {
namespace {

// Request fields.
constexpr uint32_t kFieldCode = 4;
// The numbers 5 to 7 are reused with other meanings in different messages, so the container tells
// what a field holds.
constexpr uint32_t kFieldExponent = 5;  // status: the public exponent; result: the certificate value
constexpr uint32_t kFieldModulus = 6;   // status: the modulus; result: the signature
constexpr uint32_t kFieldCurrent = 7;   // renewal: the current object; result: the signed block
// Reply fields.
constexpr uint32_t kFieldCertificate = 32;
constexpr uint32_t kFieldPublicExponent = 33;
constexpr uint32_t kFieldPublicModulus = 34;
constexpr uint32_t kFieldPrivateExponent = 35;
constexpr uint32_t kFieldPrimeP = 36;
constexpr uint32_t kFieldPrimeQ = 37;
constexpr uint32_t kFieldExponentP = 38;
constexpr uint32_t kFieldExponentQ = 39;
constexpr uint32_t kFieldCoefficient = 40;

constexpr uint8_t kCertificateValueTag = 0x70;
constexpr int kPkiSessionFlags = kSessionPin | kSessionManagementKey;
constexpr int kInfoIdentityOnly = 0x01;
constexpr int kGenerateAttempts = 3;
constexpr size_t kRsa1024Bytes = 128;
constexpr size_t kRsa2048Bytes = 256;
constexpr uint8_t kFirmware2048 = 112;
// The first bytes of the block to sign keep it below the modulus.
constexpr uint8_t kBlockHead[] = {0x00, 0x7F};

struct X509Free {
  void operator()(X509* p) const { X509_free(p); }
};
struct BnFree {
  void operator()(BIGNUM* p) const { BN_free(p); }
};

// A view into the reader's buffer, not a copy; it is good only while that buffer lives.
std::span<const uint8_t> Value(const TlvReader& r) { return {r.value, static_cast<size_t>(r.valueLength)}; }

// Lets two encodings of one modulus compare equal: {00, 00, C5} becomes {C5}. An all-zero input
// gives an empty span.
std::span<const uint8_t> WithoutLeadingZeros(std::span<const uint8_t> n) {
  size_t i = 0;
  while (i < n.size() && n[i] == 0) ++i;
  return n.subspan(i);
}

// A field that is there and not empty.
bool Field(TlvReader& reader, uint32_t tag) { return reader.FindFirst(tag) && reader.valueLength > 0; }

// A missing or empty field returns false and leaves the output as it was. The value goes straight
// into a SecretBuffer, with no plain vector in between.
bool CopySecret(TlvReader& reader, uint32_t tag, SecretBuffer& out) {
  if (!Field(reader, tag)) return false;
  out = SecretBuffer(static_cast<size_t>(reader.valueLength));
  std::copy_n(reader.value, out.size(), out.data());
  return true;
}

// A key part left-padded to its full width (the card wants every part at
// its width); longer parts are left for the card to refuse.
void PadSecret(SecretBuffer& part, size_t width) {
  if (part.size() >= width) return;
  // Big-endian numbers grow on the left, so the zeros go in front: a 127-byte part padded to 128
  // starts at offset 1.
  SecretBuffer padded(width);
  std::copy_n(part.data(), part.size(), padded.data() + (width - part.size()));
  part = std::move(padded);
}

// Sends {4 code, fields...} in container 85 and opens the reply.
uint32_t PkiExchange(NrvConnection& c, TlvWriter& writer, TlvReader& reader) {
  // The wrap comes last because it encloses the fields added so far. The reply is opened from this
  // same writer's buffer, so callers keep the writer alive while they use the reader.
  writer.Wrap(MSG_PKI_REQUEST);
  if (const uint32_t r = c.SendRequest(writer, ReplyTimeoutFor(MSG_PKI_REQUEST)); r != ERROR_SUCCESS) return r;
  return OpenReply(writer.buffer, MSG_PKI_REQUEST, reader) ? ERROR_SUCCESS : ERROR_INVALID_PARAMETER;
}

TlvWriter StartRequest(std::string_view code) {
  TlvWriter writer;
  writer.AddText(kFieldCode, code);
  return writer;
}

// Ends the token session of the request however it ends.
class PkiTokenSession {
 public:
  // A constructor cannot return the outcome, so it is kept for result(). Copying is deleted
  // because each copy would end the session once more.
  explicit PkiTokenSession(NrUsbToken& token) : token_(token), result_(token.BeginSession(kPkiSessionFlags)) {}
  ~PkiTokenSession() { (void)token_.EndSession(); }
  PkiTokenSession(const PkiTokenSession&) = delete;
  PkiTokenSession& operator=(const PkiTokenSession&) = delete;
  TokenResult result() const { return result_; }

 private:
  NrUsbToken& token_;
  TokenResult result_;
};

// Reads the token anew on each call, so a call after an install sees the new object. A slot past
// the end of the list gives an empty vector, just like a slot that holds nothing.
std::vector<uint8_t> SlotObject(NrUsbToken& token, uint8_t slot) {
  TokenInfo info;
  token.GetTokenInfo(info, kInfoCertificates);
  return slot < info.certificates.size() ? info.certificates[slot] : std::vector<uint8_t>{};
}

}  // namespace

bool CertificateRsaKey(std::span<const uint8_t> der, uint32_t& exponent, std::vector<uint8_t>& modulus) {
  // d2i_X509 moves the pointer it is given, hence the separate variable.
  const unsigned char* p = der.data();
  std::unique_ptr<X509, X509Free> cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  if (!cert) return false;
  // This key is borrowed from the certificate and must not be freed here.
  EVP_PKEY* key = X509_get0_pubkey(cert.get());
  if (key == nullptr || !EVP_PKEY_is_a(key, "RSA")) return false;
  BIGNUM *n = nullptr, *e = nullptr;
  const bool read = EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_RSA_N, &n) == 1 &&
                    EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_RSA_E, &e) == 1;
  // The holders take over before the result is checked, so a modulus already read is freed even
  // when reading the exponent fails.
  std::unique_ptr<BIGNUM, BnFree> nHold(n), eHold(e);
  // Four bytes is what fits the uint32_t result; 65537 takes three. The outputs are written only
  // after this check, so a refusal leaves them unchanged.
  if (!read || BN_num_bytes(e) > 4) return false;
  modulus.resize(static_cast<size_t>(BN_num_bytes(n)));
  BN_bn2bin(n, modulus.data());
  exponent = static_cast<uint32_t>(BN_get_word(e));
  return true;
}

bool CertificateHasKey(std::span<const uint8_t> der, uint32_t exponent, std::span<const uint8_t> modulus) {
  uint32_t e = 0;
  std::vector<uint8_t> n;
  if (!CertificateRsaKey(der, e, n)) return false;
  const std::span<const uint8_t> wanted = WithoutLeadingZeros(modulus);
  // The four-iterator form compares lengths too, so a modulus that is only a prefix of the other
  // does not match.
  return e == exponent && std::equal(n.begin(), n.end(), wanted.begin(), wanted.end());
}

// Everything is first read into locals and handed over at the end, so a reply lacking a field
// changes none of the caller's outputs. With privateParts null, fields 35 to 40 are not looked at.
uint32_t NrvConnection::FetchPkiRequest(std::string_view requestCode, std::vector<uint8_t>& certificate,
                                        uint32_t& exponent, std::vector<uint8_t>& modulus,
                                        SlotKeyRequest* privateParts) {
  if (requestCode.size() != kPkiRequestCodeLength) return ERROR_INVALID_PARAMETER;
  // The reply carries the private key (fields 35-40).
  WipedTlvWriter request;
  // The request is built inside the wiped writer, not in a separate one, because the reply with
  // the key parts ends up in its buffer.
  TlvWriter& writer = request.writer;
  writer = StartRequest(requestCode);
  TlvReader reader;
  if (const uint32_t r = PkiExchange(*this, writer, reader); r != ERROR_SUCCESS) return r;
  std::vector<uint8_t> cert, n;
  if (!Field(reader, kFieldCertificate)) return ERROR_INVALID_PARAMETER;
  reader.ValueAsBytes(cert);
  if (!Field(reader, kFieldPublicExponent)) return ERROR_INVALID_PARAMETER;
  const uint32_t e = static_cast<uint32_t>(reader.ValueAsUint());
  if (!Field(reader, kFieldPublicModulus)) return ERROR_INVALID_PARAMETER;
  reader.ValueAsBytes(n);
  if (privateParts != nullptr) {
    SlotKeyRequest parts;
    if (!CopySecret(reader, kFieldPrivateExponent, parts.privateExponent) ||
        !CopySecret(reader, kFieldPrimeP, parts.primeP) || !CopySecret(reader, kFieldPrimeQ, parts.primeQ) ||
        !CopySecret(reader, kFieldExponentP, parts.exponentP) ||
        !CopySecret(reader, kFieldExponentQ, parts.exponentQ) ||
        !CopySecret(reader, kFieldCoefficient, parts.coefficient))
      return ERROR_INVALID_PARAMETER;
    // The parts are moved one by one because the caller's SlotKeyRequest also holds the slot and
    // other settings, which must survive.
    privateParts->privateExponent = std::move(parts.privateExponent);
    privateParts->primeP = std::move(parts.primeP);
    privateParts->primeQ = std::move(parts.primeQ);
    privateParts->exponentP = std::move(parts.exponentP);
    privateParts->exponentQ = std::move(parts.exponentQ);
    privateParts->coefficient = std::move(parts.coefficient);
  }
  certificate = std::move(cert);
  exponent = e;
  modulus = std::move(n);
  return ERROR_SUCCESS;
}

// Reports the key generated on the token and takes back the certificate for it. The certificate is
// not compared with the key here; RunPkiRequest does that before installing.
uint32_t NrvConnection::SendPkiStatus(std::string_view requestCode, uint32_t exponent,
                                      std::span<const uint8_t> modulus, std::vector<uint8_t>& certificate) {
  if (requestCode.size() != kPkiRequestCodeLength) return ERROR_INVALID_PARAMETER;
  TlvWriter writer = StartRequest(requestCode);
  writer.AddUint(kFieldExponent, exponent);
  writer.AddBytes(kFieldModulus, modulus.data(), static_cast<uint32_t>(modulus.size()));
  TlvReader reader;
  if (const uint32_t r = PkiExchange(*this, writer, reader); r != ERROR_SUCCESS) return r;
  if (!Field(reader, kFieldCertificate)) return ERROR_INVALID_PARAMETER;
  reader.ValueAsBytes(certificate);
  return ERROR_SUCCESS;
}

// Sends the slot's present object, which may be empty, and takes back a certificate. Whether it
// fits the slot's key is again left to RunPkiRequest.
uint32_t NrvConnection::SendPkiResult(std::string_view requestCode, std::span<const uint8_t> currentCertificate,
                                      std::vector<uint8_t>& certificate) {
  if (requestCode.size() != kPkiRequestCodeLength) return ERROR_INVALID_PARAMETER;
  TlvWriter writer = StartRequest(requestCode);
  writer.AddBytes(kFieldCurrent, currentCertificate.data(), static_cast<uint32_t>(currentCertificate.size()));
  TlvReader reader;
  if (const uint32_t r = PkiExchange(*this, writer, reader); r != ERROR_SUCCESS) return r;
  if (!Field(reader, kFieldCertificate)) return ERROR_INVALID_PARAMETER;
  reader.ValueAsBytes(certificate);
  return ERROR_SUCCESS;
}

uint32_t NrvConnection::RunPkiRequest(NrUsbToken& token, int kind, uint8_t slot, std::string_view requestCode,
                                      NrUsbToken* master) {
  if (kind != kPkiGenerate && kind != kPkiImport && kind != kPkiRenew) return ERROR_INVALID_PARAMETER;
  // Declared before the token session, so on every return the token session ends first and the
  // lock is released after it.
  BusyLockGuard hold(*sessionLock);
  PkiTokenSession tokenSession(token);
  // With a master token the request goes on even if this session did not start.
  if (tokenSession.result() != kTokenOk && master == nullptr) return ERROR_ACCESS_DENIED;

  TokenInfo info;
  token.GetTokenInfo(info, kInfoIdentityOnly);
  ProgramTokenRequest program;
  program.operation = kProgramModify;
  program.slotKeys.emplace_back();
  // A reference into the vector: adding another slot key could move the element and leave it
  // dangling. Both install routes work on this same object, so what they write to it is seen
  // below.
  SlotKeyRequest& key = program.slotKeys.front();
  // A starting choice that decides the size of a generated key: firmware 111 gives RSA 1024, 112
  // gives RSA 2048. Import and renewal replace it according to the modulus.
  key.algorithm = info.firmwareVersion >= kFirmware2048 ? kPivAlgRsa2048 : kPivAlgRsa1024;
  key.slot = slot;
  key.certificateCompressed = 0;
  key.publicExponent = 0;
  const auto install = [&]() -> TokenResult {
    return master != nullptr ? master->ProgramToken(program, token) : token.InstallSlotKey(key);
  };

  switch (kind) {
    case kPkiGenerate: {
      key.action = 2;
      TokenResult r = install();
      // Only negative results are retried, up to three tries in all; a positive failure code ends
      // the request at once.
      for (int attempt = 1; r < 0 && attempt < kGenerateAttempts; ++attempt) r = install();
      if (r != kTokenOk) return ERROR_GEN_FAILURE;
      if (const uint32_t s = SendPkiStatus(requestCode, key.publicExponent, key.modulus, key.certificate);
          s != ERROR_SUCCESS)
        return s;
      if (!CertificateHasKey(key.certificate, key.publicExponent, key.modulus)) return ERROR_GEN_FAILURE;
      // The key pair is already in the slot, so this second install adds the certificate without
      // making a new key.
      key.action = 0;
      if (install() != kTokenOk) return ERROR_GEN_FAILURE;
      break;
    }
    case kPkiImport: {
      if (const uint32_t s = FetchPkiRequest(requestCode, key.certificate, key.publicExponent, key.modulus, &key);
          s != ERROR_SUCCESS)
        return s;
      // The algorithm follows the supplied modulus, not the firmware. Other sizes, such as 384
      // bytes, stop here before the token is written.
      if (key.modulus.size() == kRsa1024Bytes) {
        key.algorithm = kPivAlgRsa1024;
      } else if (key.modulus.size() == kRsa2048Bytes) {
        key.algorithm = kPivAlgRsa2048;
      } else {
        return ERROR_NOT_SUPPORTED;
      }
      if (!CertificateHasKey(key.certificate, key.publicExponent, key.modulus)) return ERROR_GEN_FAILURE;
      const size_t size = key.modulus.size();
      // With a 256-byte modulus the private exponent is padded to 256 bytes and the five other
      // parts to 128 each.
      PadSecret(key.privateExponent, size);
      for (SecretBuffer* part : {&key.primeP, &key.primeQ, &key.exponentP, &key.exponentQ, &key.coefficient})
        PadSecret(*part, size / 2);
      key.action = 1;
      if (install() != kTokenOk) return ERROR_GEN_FAILURE;
      break;
    }
    // The kind was checked on entry, so only a renewal gets here.
    default: {
      // An empty slot is still reported to the server; the request then fails when no certificate
      // can be extracted from the object.
      const std::vector<uint8_t> current = SlotObject(token, slot);
      if (const uint32_t s = SendPkiResult(requestCode, current, key.certificate); s != ERROR_SUCCESS) return s;
      // The renewal must be for the key already in the slot, and its size
      // decides the block the key signs below.
      std::vector<uint8_t> currentDer, n;
      uint32_t e = 0;
      if (!ExtractCertificateDer(currentDer, current) || !CertificateRsaKey(currentDer, e, n) ||
          !CertificateHasKey(key.certificate, e, n))
        return ERROR_GEN_FAILURE;
      if (n.size() == kRsa1024Bytes) key.algorithm = kPivAlgRsa1024;
      if (n.size() == kRsa2048Bytes) key.algorithm = kPivAlgRsa2048;
      key.action = 0;
      if (install() != kTokenOk) return ERROR_GEN_FAILURE;
      break;
    }
  }

  // Proof of possession: the slot's key signs a random block.
  std::vector<uint8_t> block(key.algorithm == kPivAlgRsa2048 ? kRsa2048Bytes : kRsa1024Bytes);
  if (token.GetRandom(block) != kTokenOk) return ERROR_GEN_FAILURE;
  // Must follow the random fill, which would overwrite it. With the top byte zero, the number is
  // below any modulus of the same length whose first byte is not zero.
  std::copy(std::begin(kBlockHead), std::end(kBlockHead), block.begin());
  // The signing call gets a pointer it could write through, so it works on a copy; the block
  // itself is sent to the server below.
  std::vector<uint8_t> signature, challenge = block;
  if (token.GeneralAuthenticate(slot, key.algorithm, &signature, &challenge) != kTokenOk || signature.empty())
    return ERROR_GEN_FAILURE;
  // Read back from the token after the install, so the server gets the certificate the slot really
  // holds. The object must outlive the view taken from it.
  const std::vector<uint8_t> object = SlotObject(token, slot);
  TlvReader reader = TlvReader::Over(object, true);
  bool found = false;
  while (!found && reader.Next()) found = reader.tag == kCertificateValueTag && reader.valueLength > 0;
  if (!found) return ERROR_GEN_FAILURE;
  if (requestCode.size() != kPkiRequestCodeLength) return ERROR_INVALID_PARAMETER;
  TlvWriter writer = StartRequest(requestCode);
  const std::span<const uint8_t> value = Value(reader);
  writer.AddBytes(kFieldExponent, value.data(), static_cast<uint32_t>(value.size()));
  writer.AddBytes(kFieldModulus, signature.data(), static_cast<uint32_t>(signature.size()));
  writer.AddBytes(kFieldCurrent, block.data(), static_cast<uint32_t>(block.size()));
  writer.Wrap(MSG_PKI_RESULT);
  // The server's status becomes the result of the whole request; no field of this reply is read.
  return SendRequest(writer, ReplyTimeoutFor(MSG_PKI_RESULT));
}

}  // namespace Norvane
