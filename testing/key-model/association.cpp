/*
 * Plays the server in a three-message exchange with a token, built from short tag-length-value
 * records. OpenGroupKeyBlob fills the registration half of AssociationServer,
 * MakeAssociationRequest draws the fresh values of one exchange, and ConfirmAssociation tests the
 * reply against them before it stores the second key that OpenAssociationBlock needs. The state
 * passes from call to call in that struct, so the calls must come in this order; one made too
 * early fails on the size check of its fields.
 */
#include "testing/key-model/association.h"

#include <openssl/evp.h>

#include <map>
#include <memory>
#include <optional>

#include "platform/win32_errors.h"

namespace Norvane::KeyModel {
namespace {

using Children = std::map<uint8_t, std::span<const uint8_t>>;

// AES-256-ECB over whole blocks; false on a library failure.
bool Ecb(bool encrypt, const SecretBuffer& key, std::span<const uint8_t> in, uint8_t* out) {
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(),
                                                                       &EVP_CIPHER_CTX_free);
  int n = 0, tail = 0;
  // EVP takes 32 bytes from key.data() whatever the buffer holds, so the size test must come
  // before the init call.
  return ctx && key.size() == kKeySize && in.size() % kBlockSize == 0 &&
         EVP_CipherInit_ex(ctx.get(), EVP_aes_256_ecb(), nullptr, key.data(), nullptr,
                           encrypt ? 1 : 0) == 1 &&
         EVP_CIPHER_CTX_set_padding(ctx.get(), 0) == 1 &&
         EVP_CipherUpdate(ctx.get(), out, &n, in.data(), static_cast<int>(in.size())) == 1 &&
         EVP_CipherFinal_ex(ctx.get(), out + n, &tail) == 1;
}

SecretBuffer EcbKey(bool encrypt, const SecretBuffer& key, std::span<const uint8_t> in) {
  SecretBuffer out(in.size());
  if (!Ecb(encrypt, key, in, out.data())) return {};
  return out;
}

// Lengths up to 127 take one byte and 128 to 255 take 81 plus one byte, so 157 is written 81 9D.
// Callers must keep values within 255 bytes.
void AppendTlv(Bytes& out, uint8_t tag, std::span<const uint8_t> value) {
  out.push_back(tag);
  if (value.size() > 0x7F) out.push_back(0x81);
  out.push_back(static_cast<uint8_t>(value.size()));
  out.insert(out.end(), value.begin(), value.end());
}

// The children of the record `tag` that starts the block (first of each
// tag); false when the block does not start with a whole such record.
bool ReadMessage(std::span<const uint8_t> block, uint8_t tag, Children& out) {
  // Reads one record at pos and moves pos past it. A failure can leave pos part of the way, so
  // callers stop there.
  auto read = [](std::span<const uint8_t> data, size_t& pos, uint8_t& t,
                 std::span<const uint8_t>& value) {
    if (pos + 2 > data.size()) return false;
    t = data[pos++];
    size_t length = data[pos++];
    if (length == 0x81) {
      if (pos >= data.size()) return false;
      length = data[pos++];
    } else if (length > 0x7F) {
      return false;
    }
    if (length > data.size() - pos) return false;
    value = data.subspan(pos, length);
    pos += length;
    return true;
  };
  size_t pos = 0;
  uint8_t outer = 0;
  std::span<const uint8_t> contents;
  // Bytes after the outer record are not looked at, which lets the zero padding of a block
  // through.
  if (!read(block, pos, outer, contents) || outer != tag) return false;
  for (size_t at = 0; at < contents.size();) {
    uint8_t t = 0;
    std::span<const uint8_t> value;
    if (!read(contents, at, t, value)) return false;
    // The stored spans point into the caller's block, which must outlive the map.
    out.try_emplace(t, value);
  }
  return true;
}

std::optional<std::span<const uint8_t>> Child(const Children& c, uint8_t tag, size_t size) {
  const auto it = c.find(tag);
  if (it == c.end() || it->second.size() != size) return std::nullopt;
  return it->second;
}

Bytes Block164(uint8_t tag, const Bytes& contents) {
  Bytes block;
  AppendTlv(block, tag, contents);
  if (block.size() > kAssociationBlockSize) return {};
  block.resize(kAssociationBlockSize, 0);
  return block;
}

}  // namespace

// The wrap value must open to the record's first 32 bytes, which are the 5-byte id and 27 bytes of
// the sealed part; this ties the wrap to that record.
bool OpenGroupKeyBlob(std::span<const uint8_t> blob, AssociationServer& server) {
  Children c;
  if (!ReadMessage(blob, 0x64, c)) return false;
  const auto record = Child(c, 0x08, kKeyRecordSize), second = Child(c, 0x09, kKeyRecordSize),
             wrap = Child(c, 0x0A, kSealedSize);
  SecretBuffer serverKey, chain, wrapped;
  if (!record || !second || !wrap || ServerKey(serverKey) != ERROR_SUCCESS ||
      !Unseal(serverKey, nullptr, second->subspan(kKeyIdSize), chain) ||
      !Unseal(serverKey, nullptr, *wrap, wrapped) ||
      !wrapped.Equals(record->first(kKeySize)))
    return false;
  server.keyRecord.assign(record->begin(), record->end());
  server.chain = std::move(chain);
  return true;
}

Bytes MakeAssociationRequest(AssociationServer& server) {
  if (server.keyRecord.size() != kKeyRecordSize || server.chain.size() != kKeySize) return {};
  server.firstKey = RandomKey();
  const SecretBuffer s = RandomKey();
  server.secondValue.assign(s.data(), s.data() + s.size());
  // The key of an earlier exchange is dropped, so OpenAssociationBlock fails until the new reply
  // is confirmed.
  server.secondKey.Clear();
  const SecretBuffer hidden = EcbKey(true, AssociationKey(server.chain), server.firstKey.span());
  if (hidden.empty()) return {};
  Bytes contents;
  AppendTlv(contents, 0x01, server.keyRecord);
  AppendTlv(contents, 0x02, hidden.span());
  AppendTlv(contents, 0x03, server.secondValue);
  // The contents are 55 + 34 + 34 = 123 bytes, so the record takes 125 and 39 zeros fill the
  // block.
  return Block164(0x61, contents);
}

bool ConfirmAssociation(AssociationServer& server, std::span<const uint8_t> reply,
                        Bytes& confirmation) {
  Children c;
  if (server.firstKey.size() != kKeySize || !ReadMessage(reply, 0x62, c)) return false;
  const auto hostRandom = Child(c, 0x04, kKeySize), tokenRandom = Child(c, 0x05, kKeySize),
             wrap = Child(c, 0x06, kSealedSize);
  SecretBuffer serverKey, wrapped;
  if (!hostRandom || !tokenRandom || !wrap || ServerKey(serverKey) != ERROR_SUCCESS ||
      !Unseal(serverKey, nullptr, *wrap, wrapped))
    return false;
  const SecretBuffer expected = EcbKey(true, server.firstKey, server.secondValue);
  if (expected.empty() || !wrapped.Equals(expected.span())) return false;

  // The token's value is deciphered, not enciphered, to give k. Both steps run before confirmation
  // and secondKey are written, so a false return leaves those two as they were.
  SecretBuffer k = EcbKey(false, AssociationKey(server.chain), *tokenRandom);
  const SecretBuffer proof = k.empty() ? SecretBuffer{} : EcbKey(true, k, *hostRandom);
  if (proof.empty()) return false;
  Bytes contents;
  AppendTlv(contents, 0x07, proof.span());
  confirmation = Block164(0x63, contents);
  server.secondKey = std::move(k);
  return true;
}

bool OpenAssociationBlock(const AssociationServer& server, std::span<const uint8_t> block,
                          Block& out) {
  return block.size() == kBlockSize && server.secondKey.size() == kKeySize &&
         Ecb(false, server.secondKey, block, out.data());
}

}  // namespace Norvane::KeyModel
