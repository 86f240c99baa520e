// The token's PIV slots: which key reference and certificate object a slot
// number stands for, the big-number blocks a key import is sent in, and the
// certificate object, capability container (CCC) and CHUID encodings. The
// card operations are TokenCard members (token_card.h, piv_slots.cpp).
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "core/token/codec/token_id.h"
#include "core/token/card/token_settings.h"

namespace Norvane {


// From this firmware on the token has 24 slots (else 4).
inline constexpr uint32_t kFirmwareExtendedSlots = 112;
inline constexpr uint8_t kStandardSlots = 4;
inline constexpr uint8_t kExtendedSlots = 24;
// SlotCertificateTag of a slot that has no certificate object.
inline constexpr uint32_t kNoCertificateObject = 255;

// Slot numbers above 23 pass through as key references.
uint8_t SlotKeyReference(uint8_t slot, bool extended);
uint32_t SlotCertificateTag(uint8_t slot, bool extended);

// Key-import layouts. Every u32 is little-endian; a number's 32-bit words
// are stored least significant first, the unused ones zero, and the word
// count leaves out zero words at the top.
//   L140: u32 count, u32 bit length, 33 words
//   L264: u32 count, 65 words
//   L136: u32 count, 33 words
//   E52:  u32 0, the number's big-endian bytes, zero fill
inline constexpr size_t kLayout140 = 140;
inline constexpr size_t kLayout264 = 264;
inline constexpr size_t kLayout136 = 136;
inline constexpr size_t kLayoutE52 = 52;

// Each writes the whole layout from a big-endian number; false (and the
// layout zeroed) when the number has more bytes than the layout holds
// (132, 260, 132 and 48).
bool BigNumToWords(std::span<uint8_t, kLayout140> out, std::span<const uint8_t> number);
bool BigNumToWords264(std::span<uint8_t, kLayout264> out, std::span<const uint8_t> number);
bool BigNumToWords136(std::span<uint8_t, kLayout136> out, std::span<const uint8_t> number);
bool BigNumToE52(std::span<uint8_t, kLayoutE52> out, std::span<const uint8_t> number);

// Import block sizes.
inline constexpr size_t kRsaBlockOld = 3 * kLayout140;                   // 420, below firmware 112
inline constexpr size_t kRsaBlockPlain = 3 * kLayout264;                 // 792: e, d, n
inline constexpr size_t kRsaBlockCrt = 2 * kLayout264 + 5 * kLayout136;  // 1208: e, n, p, q, dP, dQ, qInv
inline constexpr size_t kEccBlock = 3 * kLayoutE52;                      // 156: x, y, private value

// Certificate object value: 70 certificate, 71 (01 when compressed, else
// empty), FE empty.
std::vector<uint8_t> EncodeCertificateObject(std::span<const uint8_t> certificate, bool compressed);

inline constexpr size_t kGuidLength = 16;
using Guid = std::array<uint8_t, kGuidLength>;

// The CCC (object 5FC107): F0 prefix + TokenId, F1 21, F2 21, F3, F4 00,
// F5 10, F6 17 zeros, F7 FA FB FC FD FE empty.
std::vector<uint8_t> EncodeCardCapabilityContainer(std::span<const uint8_t, kCccPrefixLength> prefix,
                                                   const TokenId& tokenId);
// The CHUID (object 5FC102): 30 FASC-N, 34 GUID, 35 "00000000", 3E and FE empty.
std::vector<uint8_t> EncodeChuid(std::span<const uint8_t, kFascnLength> fascn, const Guid& guid);

// A random (version 4) GUID in its in-memory byte order; false when the
// system random source fails.
bool CreateGuid(Guid& out);

}  // namespace Norvane
