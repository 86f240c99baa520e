// The request to put a key pair and/or certificate into one PIV slot of a
// token. Filled by the PKCS#12 import, the server's certificate requests and
// the certificate dialog; carried out by the card layer.
#pragma once
#include <cstdint>
#include <vector>

#include "platform/secret_buffer.h"

namespace Norvane {

// PIV algorithm bytes.
inline constexpr uint8_t kPivAlgRsa1024 = 0x06;
inline constexpr uint8_t kPivAlgRsa2048 = 0x07;
inline constexpr uint8_t kPivAlgEccP256 = 0x11;
inline constexpr uint8_t kPivAlgEccP384 = 0x14;
inline constexpr uint8_t kPivAlgUnknown = 0xFF;

// Every key part is an unsigned big-endian number left-padded with zeros to
// its full width.
// Everything of a slot-key request but its private parts: copied whole.
struct SlotKeyPublicParts {
  // 0 store the certificate only; 1 import the key below and store the
  // certificate; 2 generate a key pair on the token (its public key comes
  // back in publicExponent/modulus, or primeP/primeQ for EC); 3 remove the
  // slot's key and certificate.
  uint8_t action = 0;
  uint8_t algorithm = 0;  // kPivAlg*
  uint8_t slot = 0;       // 0-23 (0-3 below firmware 112)
  std::vector<uint8_t> certificate;  // DER, or gzip when certificateCompressed
  uint8_t certificateCompressed = 0;
  uint32_t publicExponent = 0;       // RSA e
  std::vector<uint8_t> modulus;      // RSA n, key size in bytes
};

// The private parts (and, for EC, the point coordinates that share their
// fields) live in secret buffers, so the request is move-only.
struct SlotKeyRequest : SlotKeyPublicParts {
  SecretBuffer privateExponent;      // RSA d (key size); EC private value
  SecretBuffer primeP;               // RSA p (half size); EC public x
  SecretBuffer primeQ;               // RSA q (half size); EC public y
  SecretBuffer exponentP;            // RSA dP (half size)
  SecretBuffer exponentQ;            // RSA dQ (half size)
  SecretBuffer coefficient;          // RSA qInv (half size)

  // An explicit copy (the secrets are not copied implicitly).
  SlotKeyRequest Clone() const {
    SlotKeyRequest c;
    static_cast<SlotKeyPublicParts&>(c) = *this;
    c.privateExponent = privateExponent.Clone();
    c.primeP = primeP.Clone();
    c.primeQ = primeQ.Clone();
    c.exponentP = exponentP.Clone();
    c.exponentQ = exponentQ.Clone();
    c.coefficient = coefficient.Clone();
    return c;
  }
};
// A secret added above needs its line in Clone.
static_assert(sizeof(SlotKeyRequest) == sizeof(SlotKeyPublicParts) + 6 * sizeof(SecretBuffer));

}  // namespace Norvane
