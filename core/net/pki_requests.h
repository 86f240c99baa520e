// Certificate work the management server asks a token holder to do on a
// PIV slot: generate a key pair on the token and have the server certify
// it, import a key pair and certificate the server supplies, or renew the
// slot's certificate; then prove to the server that the slot's key signs.
// A request is named by a 12-character code (from a link).
//
// A certificate the server hands back must carry the public key it is
// installed for (a renewal: the key of the slot's current certificate);
// otherwise nothing is written and the request fails with 31.
#pragma once
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace Norvane {

// The kinds of work.
inline constexpr int kPkiGenerate = 0;
inline constexpr int kPkiImport = 1;
inline constexpr int kPkiRenew = 2;

inline constexpr size_t kPkiRequestCodeLength = 12;

// The RSA public key of a DER certificate (the modulus without leading
// zero bytes); false for anything else.
bool CertificateRsaKey(std::span<const uint8_t> der, uint32_t& exponent, std::vector<uint8_t>& modulus);
// Whether the DER certificate carries exactly this RSA public key (leading
// zero bytes of the modulus do not count).
bool CertificateHasKey(std::span<const uint8_t> der, uint32_t exponent, std::span<const uint8_t> modulus);

}  // namespace Norvane
