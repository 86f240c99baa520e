// TokenCard's PIV slots: key generation and import, the slot's certificate
// object, key removal, and the CCC and CHUID rewritten after each change.
#include "core/token/card/piv_slots.h"

#include <algorithm>
#include <bit>

#include "core/token/codec/tlv.h"
#include "core/token/card/token_card.h"
#include "platform/settings.h"
#include "platform/system_random.h"

namespace Norvane {
namespace {

// Turns one slot request into card commands and encodes the data they carry. InstallSlotKey maps
// the slot to a key reference and a certificate tag, checks the part widths and then branches on
// the action; RSA imports go through ImportSlotKey, which hands over to ImportKeyParts when the
// CRT block cannot be used. After a certificate object is stored or emptied, the CCC and then the
// CHUID are rewritten. The first command that fails ends the sequence, and what was written before
// it stays. For ECC keys primeP and primeQ carry the point's x and y.
constexpr size_t kMaxModulus = 260;
constexpr uint8_t kRsaExponent65537[] = {0x01, 0x00, 0x01};

enum Action : uint8_t { kCertificateOnly = 0, kImport = 1, kGenerate = 2, kRemove = 3 };

// Writes `number` as `words` little-endian u32 words (least significant
// first) behind a u32 word count and, with bitLength, a u32 bit length.
bool NumberToWords(std::span<uint8_t> out, size_t words, bool bitLength,
                   std::span<const uint8_t> number) {
  // Cleared before the length check, so a refused number leaves zeros behind and the unused words
  // need no further writing.
  std::fill(out.begin(), out.end(), uint8_t{0});
  if (number.size() > 4 * words) return false;
  auto putU32 = [&out](size_t at, uint32_t v) {
    for (size_t i = 0; i < 4; ++i) out[at + i] = static_cast<uint8_t>(v >> (8 * i));
  };
  const size_t header = bitLength ? 8 : 4;
  // Rounded up to whole words: 128 bytes give 32 words, 129 give 33.
  size_t count = (number.size() + 3) / 4;
  // The leading partial word takes the first length mod 4 bytes.
  size_t pos = 0;
  // Runs from the top word down because the input is big-endian while the words are stored lowest
  // first. With 129 bytes, word 32 takes number[0] alone and word 0 takes the last four bytes.
  for (size_t w = count; w-- > 0;) {
    const size_t take = (w == count - 1 && number.size() % 4 != 0) ? number.size() % 4 : 4;
    uint32_t value = 0;
    for (size_t i = 0; i < take; ++i) value = value << 8 | number[pos++];
    putU32(header + 4 * w, value);
  }
  auto wordAt = [&out, header](size_t w) {
    uint32_t v = 0;
    for (size_t i = 4; i-- > 0;) v = v << 8 | out[header + 4 * w + i];
    return v;
  };
  while (count > 0 && wordAt(count - 1) == 0) --count;
  // The count comes from the value, not from the input length. The exponent 65537 arrives as 00 01
  // 00 01 and gives count 1 and bit length 17; a number that is empty or all zeros gives 0 for
  // both.
  putU32(0, static_cast<uint32_t>(count));
  if (bitLength) {
    // Count 0 is handled apart because count - 1 would wrap round to an index far outside the
    // block.
    const uint32_t bits =
        count == 0 ? 0 : static_cast<uint32_t>((count - 1) * 32 + std::bit_width(wordAt(count - 1)));
    putU32(4, bits);
  }
  return true;
}

// The public exponent as the one-word number that every layout takes.
std::array<uint8_t, 4> ExponentBytes(uint32_t e) {
  // Most significant byte first, as the layout writers expect. Leading zero bytes may stay, since
  // they do not change the word's value.
  return {static_cast<uint8_t>(e >> 24), static_cast<uint8_t>(e >> 16), static_cast<uint8_t>(e >> 8),
          static_cast<uint8_t>(e)};
}

// A view of N bytes with the length in its type, which the layout writers require. The caller must
// keep at + N within the block.
template <size_t N>
std::span<uint8_t, N> Part(SecretBuffer& block, size_t at) {
  return std::span<uint8_t, N>(block.data() + at, N);
}

// An unknown algorithm gives 0. PartsFit then wants the modulus, the private exponent and both
// primes to be empty, and a request that meets this goes on to its action.
uint32_t BitsOf(uint8_t algorithm) {
  switch (algorithm) {
    case kPivAlgRsa1024: return 1024;
    case kPivAlgRsa2048: return 2048;
    case kPivAlgEccP256: return 256;
    case kPivAlgEccP384: return 384;
    default: return 0;
  }
}

bool IsRsa(uint8_t algorithm) { return algorithm == kPivAlgRsa1024 || algorithm == kPivAlgRsa2048; }
bool IsEcc(uint8_t algorithm) { return algorithm == kPivAlgEccP256 || algorithm == kPivAlgEccP384; }

// Every given part has the width its field stands for.
bool PartsFit(const SlotKeyRequest& r, uint32_t bits) {
  const size_t full = bits / 8, half = bits / 16;
  // An absent part passes both checks, because which parts are needed depends on the action and
  // the firmware and is decided later.
  auto exact = [](size_t n, size_t width) { return n == 0 || n == width; };
  auto atLeast = [](size_t n, size_t width) { return n == 0 || n >= width; };
  // Below 1024 bits the prime fields hold a curve point's coordinates and need the full width, 32
  // bytes for P-256 and 48 for P-384. For RSA 2048 each prime needs at least 128 bytes.
  const bool primesFit = bits >= 1024 ? atLeast(r.primeP.size(), half) && atLeast(r.primeQ.size(), half)
                                      : exact(r.primeP.size(), full) && exact(r.primeQ.size(), full);
  return exact(r.modulus.size(), full) && exact(r.privateExponent.size(), full) &&
         atLeast(r.exponentP.size(), half) && atLeast(r.exponentQ.size(), half) &&
         atLeast(r.coefficient.size(), half) && primesFit;
}

// Reads the public key out of a GENERATE reply into the request.
TokenResult ReadGeneratedKey(const std::vector<uint8_t>& reply, uint32_t bits, SlotKeyRequest& r) {
  TlvReader reader = TlvReader::Over(reply, true);
  if (!reader.FindFirst(0x7F49) || !reader.Descend()) return kTokenStatusWord;
  if (IsEcc(r.algorithm)) {
    const size_t coordinate = bits / 8;
    // The point must be in uncompressed form, 04 followed by x and y: 65 bytes for P-256, 97 for
    // P-384. The length is tested first, so value[0] is read only when it exists.
    if (!reader.FindFirst(0x86) || static_cast<size_t>(reader.valueLength) != 2 * coordinate + 1 ||
        reader.value[0] != 0x04)
      return kTokenStatusWord;
    r.primeP.Assign(reader.value + 1, coordinate);
    r.primeQ.Assign(reader.value + 1 + coordinate, coordinate);
    return kTokenOk;
  }
  if (!reader.FindFirst(0x81) || reader.valueLength == 0 ||
      static_cast<size_t>(reader.valueLength) > kMaxModulus)
    return kTokenStatusWord;
  // Held apart until the exponent is accepted, so a refused reply leaves the request's modulus and
  // exponent unchanged.
  std::vector<uint8_t> modulus(reader.value, reader.value + reader.valueLength);
  if (!reader.FindFirst(0x82) || reader.valueLength == 0) return kTokenStatusWord;
  // Only a number that fits the 32-bit field is taken.
  const uint8_t* e = reader.value;
  // Leading zeros do not count towards the limit: 00 00 01 00 01 shrinks to three bytes and gives
  // 65537, while 01 00 00 00 01 stays at five and is refused.
  int32_t length = reader.valueLength;
  while (length > 0 && *e == 0) ++e, --length;
  if (length > 4) return kTokenStatusWord;
  uint32_t exponent = 0;
  for (int32_t i = 0; i < length; ++i) exponent = exponent << 8 | e[i];
  r.modulus = std::move(modulus);
  r.publicExponent = exponent;
  return kTokenOk;
}

}  // namespace

// Slots 2 and 3 depend on the firmware: with extended slots they give 0x82 and 0x83, and 0x9C and
// 0x9E are reached through 22 and 23 instead. Slots 4 to 21 follow the formula, so 5 gives 0x85
// and 21 gives 0x95. The function does not check whether the token has the slot; InstallSlotKey
// does that beforehand.
uint8_t SlotKeyReference(uint8_t slot, bool extended) {
  switch (slot) {
    case 0: return 0x9A;
    case 1: return 0x9D;
    case 2: return extended ? 0x82 : 0x9C;
    case 3: return extended ? 0x83 : 0x9E;
    case 22: return 0x9C;
    case 23: return 0x9E;
    default: break;
  }
  return slot <= 21 ? static_cast<uint8_t>(0x80 + slot) : slot;
}

// Must stay in step with SlotKeyReference, since the two name the key and the certificate of one
// slot. The formula gives 0x5FC10F for slot 4 and 0x5FC120 for slot 21, and the extended tags of
// slots 2 and 3 fall on the same row. Slots above 23 get kNoCertificateObject.
uint32_t SlotCertificateTag(uint8_t slot, bool extended) {
  switch (slot) {
    case 0: return 0x5FC105;
    case 1: return 0x5FC10B;
    case 2: return extended ? 0x5FC10D : 0x5FC10A;
    case 3: return extended ? 0x5FC10E : 0x5FC101;
    case 22: return 0x5FC10A;
    case 23: return 0x5FC101;
    default: break;
  }
  return slot <= 21 ? 0x5FC10B + slot : kNoCertificateObject;
}

// Eight header bytes and 33 words make 140 bytes. A 1024-bit modulus fills 32 of the words.
bool BigNumToWords(std::span<uint8_t, kLayout140> out, std::span<const uint8_t> number) {
  return NumberToWords(out, 33, true, number);
}

// Four header bytes and 65 words make 264 bytes. A 2048-bit modulus fills 64 of the words.
bool BigNumToWords264(std::span<uint8_t, kLayout264> out, std::span<const uint8_t> number) {
  return NumberToWords(out, 65, false, number);
}

// The 33 words hold a 1024-bit prime of a 2048-bit key with one word to spare.
bool BigNumToWords136(std::span<uint8_t, kLayout136> out, std::span<const uint8_t> number) {
  return NumberToWords(out, 33, false, number);
}

bool BigNumToE52(std::span<uint8_t, kLayoutE52> out, std::span<const uint8_t> number) {
  std::fill(out.begin(), out.end(), uint8_t{0});
  // The limit is 48 bytes, exactly one P-384 coordinate.
  if (number.size() > kLayoutE52 - 4) return false;
  // Whole words: a number that is not a multiple of 4 bytes long gets
  // leading zero bytes in its top word.
  const size_t padded = (number.size() + 3) / 4 * 4;
  // The bytes keep their big-endian order here. A 47-byte number is padded to 48 and so starts at
  // offset 5; a 32-byte one starts at offset 4 and leaves the last 16 bytes zero.
  std::copy(number.begin(), number.end(), out.begin() + 4 + (padded - number.size()));
  return true;
}

std::vector<uint8_t> EncodeCertificateObject(std::span<const uint8_t> certificate, bool compressed) {
  const uint8_t compressedFlag = 0x01;
  TlvWriter w(static_cast<uint32_t>(certificate.size() + 16));
  w.AddBytes(0x70, certificate.data(), static_cast<uint32_t>(certificate.size()));
  // With length 0 the record is still written, so a plain certificate carries an empty 71 rather
  // than none.
  w.AddBytes(0x71, &compressedFlag, compressed ? 1 : 0);
  w.AddBytes(0xFE, nullptr, 0);
  return std::move(w.Finish().buffer);
}

std::vector<uint8_t> EncodeCardCapabilityContainer(std::span<const uint8_t, kCccPrefixLength> prefix,
                                                   const TokenId& tokenId) {
  // The 5 must match the size of TokenId, because the copy below has no bound of its own.
  std::array<uint8_t, kCccPrefixLength + 5> cardId;
  std::copy(prefix.begin(), prefix.end(), cardId.begin());
  std::copy(tokenId.begin(), tokenId.end(), cardId.begin() + kCccPrefixLength);
  const uint8_t version = 0x21, zero = 0x00, f5 = 0x10;
  const std::array<uint8_t, 17> zeros{};
  TlvWriter w;
  w.AddBytes(0xF0, cardId.data(), cardId.size());
  w.AddBytes(0xF1, &version, 1);
  w.AddBytes(0xF2, &version, 1);
  w.AddBytes(0xF3, nullptr, 0);
  w.AddBytes(0xF4, &zero, 1);
  w.AddBytes(0xF5, &f5, 1);
  w.AddBytes(0xF6, zeros.data(), zeros.size());
  for (uint32_t tag : {0xF7, 0xFA, 0xFB, 0xFC, 0xFD, 0xFE}) w.AddBytes(tag, nullptr, 0);
  return std::move(w.Finish().buffer);
}

std::vector<uint8_t> EncodeChuid(std::span<const uint8_t, kFascnLength> fascn, const Guid& guid) {
  const char expiry[] = "00000000";
  TlvWriter w;
  w.AddBytes(0x30, fascn.data(), fascn.size());
  w.AddBytes(0x34, guid.data(), guid.size());
  // Length 8 leaves out the string's terminator.
  w.AddBytes(0x35, reinterpret_cast<const uint8_t*>(expiry), 8);
  w.AddBytes(0x3E, nullptr, 0);
  w.AddBytes(0xFE, nullptr, 0);
  return std::move(w.Finish().buffer);
}

bool CreateGuid(Guid& out) {
  if (SystemRandom(out.data(), out.size()) != 0) return false;
  // Only the upper half of the byte is replaced: 0xAB becomes 0x4B.
  out[7] = static_cast<uint8_t>((out[7] & 0x0F) | 0x40);  // version 4, high byte of the third field
  out[8] = static_cast<uint8_t>((out[8] & 0x3F) | 0x80);  // RFC 4122 variant
  return true;
}

// Carries out one request, with the slot, the random source and the part widths checked before a
// command goes out. Generation and removal return from inside the switch; an import and a
// certificate-only request go on to the certificate step below it. A generated public key is
// returned in the request itself.
TokenResult TokenCard::InstallSlotKey(SlotKeyRequest& request) {
  const bool extended = firmwareVersion >= kFirmwareExtendedSlots;
  if (request.slot >= (extended ? kExtendedSlots : kStandardSlots)) return kTokenDataNotFound;
  const uint32_t bits = BitsOf(request.algorithm);
  const uint8_t reference = SlotKeyReference(request.slot, extended);
  const uint32_t tag = SlotCertificateTag(request.slot, extended);
  Guid guid;
  // Made up front, so that a failing random source stops the request while the token is still
  // unchanged.
  if (!CreateGuid(guid)) return kTokenNotSupported;
  if (!PartsFit(request, bits)) return kTokenWrongData;

  TokenResult r = kTokenOk;
  switch (request.action) {
    case kCertificateOnly:
      break;
    case kImport:
      if (IsRsa(request.algorithm)) {
        r = ImportSlotKey(reference, bits, request.publicExponent, request.modulus,
                          request.primeP.span(), request.primeQ.span(), request.exponentP.span(),
                          request.exponentQ.span(), request.coefficient.span(),
                          request.privateExponent.span());
      } else if (IsEcc(request.algorithm)) {
        // The ECC block needs both coordinates as well as the private value, and only firmware
        // with extended slots is sent one.
        if (!extended || request.privateExponent.empty() || request.primeP.empty() ||
            request.primeQ.empty())
          return kTokenWrongData;
        SecretBuffer block(kEccBlock);
        if (!BigNumToE52(Part<kLayoutE52>(block, 0), request.primeP.span()) ||
            !BigNumToE52(Part<kLayoutE52>(block, kLayoutE52), request.primeQ.span()) ||
            !BigNumToE52(Part<kLayoutE52>(block, 2 * kLayoutE52), request.privateExponent.span()))
          return kTokenWrongData;
        r = ChangeReferenceData(reference, request.algorithm, block.span());
      } else {
        return kTokenIncorrectP1P2;
      }
      // From here on the new key is on the token, and a failure in the certificate step does not
      // take it back.
      if (r != kTokenOk) return r;
      break;
    case kGenerate: {
      TlvWriter w;
      w.AddBytes(0x80, &request.algorithm, 1);
      if (IsRsa(request.algorithm)) w.AddBytes(0x82, kRsaExponent65537, sizeof kRsaExponent65537);
      // Wrap follows the records so that they end up inside the AC template.
      w.Wrap(0xAC);
      std::vector<uint8_t> data = std::move(w.Finish().buffer);
      // The buffer goes in as the command's data and holds the reply afterwards, which is what
      // ReadGeneratedKey parses.
      r = SendCommand(kInsGenerateKeyPair, 0x00, reference, data, kMaxReply);
      if (r != kTokenOk) return r;
      // The certificate for the new key is stored later, by a certificate-only request.
      return ReadGeneratedKey(data, bits, request);
    }
    case kRemove: {
      // An empty value empties the certificate object. The object goes before the key, so a
      // failure here leaves the key in place.
      r = PutData(tag, {});
      if (r != kTokenOk) return r;
      // The erase command names RSA 1024 whatever kind of key the slot holds. Extended firmware
      // gets it with no data, older firmware with a block of 0xFF bytes as long as an ordinary
      // import, 420 bytes.
      if (extended) {
        r = ChangeReferenceData(reference, kPivAlgRsa1024, {});
      } else {
        const std::vector<uint8_t> erase(kRsaBlockOld, 0xFF);
        r = ChangeReferenceData(reference, kPivAlgRsa1024, erase);
      }
      if (r != kTokenOk) return r;
      r = WriteCardCapabilityContainer();
      if (r != kTokenOk) return r;
      return WriteChuid(guid);
    }
    default:
      return kTokenNotSupported;
  }

  // An import without a certificate ends here, with the certificate object, CCC and CHUID as they
  // were. A certificate-only request without a certificate succeeds without sending anything.
  if (request.certificate.empty()) return kTokenOk;
  r = PutData(tag, EncodeCertificateObject(request.certificate, request.certificateCompressed != 0));
  if (r != kTokenOk) return r;
  r = WriteCardCapabilityContainer();
  if (r != kTokenOk) return r;
  return WriteChuid(guid);
}

// Chooses the import block by firmware and by the parts at hand. From firmware 112 on, a complete
// CRT set is sent as the 1208-byte block and privateExponent is not needed. If one CRT part is
// missing, or on older firmware, ImportKeyParts sends e, d and n instead, and then privateExponent
// must be there.
TokenResult TokenCard::ImportSlotKey(uint8_t reference, uint32_t bits, uint32_t publicExponent,
                                     std::span<const uint8_t> modulus, std::span<const uint8_t> primeP,
                                     std::span<const uint8_t> primeQ, std::span<const uint8_t> exponentP,
                                     std::span<const uint8_t> exponentQ,
                                     std::span<const uint8_t> coefficient,
                                     std::span<const uint8_t> privateExponent) {
  const bool crt = !modulus.empty() && !primeP.empty() && !primeQ.empty() && !exponentP.empty() &&
                   !exponentQ.empty() && !coefficient.empty();
  if (firmwareVersion >= kFirmwareExtendedSlots) {
    if (publicExponent == 0) return kTokenWrongData;
    if (crt) {
      uint8_t p1 = 0;
      if (bits == 1024) p1 = kPivAlgRsa1024;
      else if (bits == 2048) p1 = kPivAlgRsa2048;
      else return kTokenIncorrectP1P2;
      SecretBuffer block(kRsaBlockCrt);
      const auto e = ExponentBytes(publicExponent);
      bool fits = BigNumToWords264(Part<kLayout264>(block, 0), e) &&
                  BigNumToWords264(Part<kLayout264>(block, kLayout264), modulus);
      // The five parts follow e and n at offset 528 and take 136 bytes each, which ends at 1208,
      // the block's size.
      size_t at = 2 * kLayout264;
      for (std::span<const uint8_t> part : {primeP, primeQ, exponentP, exponentQ, coefficient}) {
        // After the first part that does not fit, the rest are not written; the block is then
        // dropped unsent.
        fits = fits && BigNumToWords136(Part<kLayout136>(block, at), part);
        at += kLayout136;
      }
      if (!fits) return kTokenWrongData;
      const TokenResult r = ChangeReferenceData(reference, p1, block.span());
      // The block holds private key parts, so it is cleared once the command has run, whatever its
      // result.
      block.Clear();
      return r;
    }
  }
  if (publicExponent == 0 || modulus.empty() || privateExponent.empty()) return kTokenWrongData;
  return ImportKeyParts(reference, bits, publicExponent, modulus, privateExponent);
}

// Sends the key as e, d and n. The private exponent comes before the modulus here, whereas the CRT
// block has the modulus second, so the two orders must not be mixed up.
TokenResult TokenCard::ImportKeyParts(uint8_t reference, uint32_t bits, uint32_t publicExponent,
                                      std::span<const uint8_t> modulus,
                                      std::span<const uint8_t> privateExponent) {
  if (publicExponent == 0 || modulus.empty() || privateExponent.empty()) return kTokenWrongData;
  const auto e = ExponentBytes(publicExponent);
  SecretBuffer block;
  uint8_t p1 = kPivAlgRsa1024;
  if (firmwareVersion < kFirmwareExtendedSlots) {
    // Below firmware 112 the only RSA size sent is 1024 bits.
    if (bits != 1024) return kTokenIncorrectP1P2;
    block.Resize(kRsaBlockOld);
    if (!BigNumToWords(Part<kLayout140>(block, 0), e) ||
        !BigNumToWords(Part<kLayout140>(block, kLayout140), privateExponent) ||
        !BigNumToWords(Part<kLayout140>(block, 2 * kLayout140), modulus))
      return kTokenWrongData;
  } else {
    if (bits == 2048) p1 = kPivAlgRsa2048;
    else if (bits != 1024) return kTokenIncorrectP1P2;
    block.Resize(kRsaBlockPlain);
    if (!BigNumToWords264(Part<kLayout264>(block, 0), e) ||
        !BigNumToWords264(Part<kLayout264>(block, kLayout264), privateExponent) ||
        !BigNumToWords264(Part<kLayout264>(block, 2 * kLayout264), modulus))
      return kTokenWrongData;
  }
  const TokenResult r = ChangeReferenceData(reference, p1, block.span());
  block.Clear();
  return r;
}

TokenResult TokenCard::WriteCardCapabilityContainer() {
  SecretBuffer prefix;
  // A missing setting fails only at this point, when InstallSlotKey has already stored or emptied
  // the certificate object.
  if (settings::ReadBytes(kCccPrefixSetting, kCccPrefixLength, prefix) != 0) return kTokenWrongData;
  return PutData(kTagCapabilityContainer,
                 EncodeCardCapabilityContainer(
                     std::span<const uint8_t, kCccPrefixLength>(prefix.data(), kCccPrefixLength), tokenId));
}

// Writes the GUID that InstallSlotKey made for this request, so each rewrite puts a new one on the
// token. Like the CCC prefix, the FASC-N comes from the settings, and failing to read it gives
// kTokenWrongData.
TokenResult TokenCard::WriteChuid(const Guid& guid) {
  SecretBuffer fascn;
  if (settings::ReadBytes(kChuidFascnSetting, kFascnLength, fascn) != 0) return kTokenWrongData;
  return PutData(kTagChuid,
                 EncodeChuid(std::span<const uint8_t, kFascnLength>(fascn.data(), kFascnLength), guid));
}

}  // namespace Norvane
