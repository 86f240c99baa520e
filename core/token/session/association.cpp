// The association exchange on the token: answering the server's request
// with the token's association key and checking the server's confirmation.
#include "core/token/session/association.h"

#include <algorithm>

#include "core/token/crypto/crypto.h"
#include "core/token/session/nr_usb_token_impl.h"
#include "core/token/codec/tlv.h"
#include "platform/system_random.h"

namespace Norvane {
namespace {

// Runs the token's side of a three-message exchange that leaves it and the server with two shared
// keys. CreateAssociation feeds the server's request through RunAssociation to AnswerRequest,
// which derives the keys with the card's help and turns the message into the reply.
// RestoreAssociation then brings the server's confirmation, and CheckConfirmation compares its
// proof with the expected one before the keys are handed out. Both calls work on one
// AssociationRecord kept in the token's implementation under its busy lock, and its state field
// enforces their order.
constexpr int kAssociationSessionFlags = kSessionPin | kSessionAlternate | kSessionOffline;
constexpr uint8_t kAlgorithmAes256 = 0x0C;
constexpr uint8_t kRefAssociationKey = 0xA1;
constexpr uint8_t kLoadChain = 1;
constexpr size_t kMaxMessage = 256;
// 32 bytes are two whole AES blocks, so ECB needs no padding, and also the length of an AES-256
// key, so a deciphered value can serve directly as a key.
constexpr size_t kValueSize = 32;

// The child `tag` of exactly `size` bytes in the first top-level record
// `container` of message.
const uint8_t* FindChild(const std::vector<uint8_t>& message, uint32_t container, uint32_t tag,
                         size_t size) {
  TlvReader r = TlvReader::Over(message, true);
  if (!r.FindFirst(container) || !r.Descend() || !r.FindFirst(tag)) return nullptr;
  // Only the first child with the tag counts: if it holds 31 bytes where 32 are asked for, the
  // result is null and no later one is tried. The pointer is good only while message stays
  // unchanged.
  return r.valueLength == static_cast<int32_t>(size) ? r.value : nullptr;
}

// State 1: the request in message becomes the reply. The card steps run in
// one transaction, so that no other process loads a record between the
// request's and the use of the association key.
TokenResult AnswerRequest(TokenCard& card, AssociationRecord& record,
                          std::vector<uint8_t>& message) {
  // A channel that is already open is used as it stands; kSessionChannel is opened only when the
  // mode is 0.
  const bool openedHere = card.channelMode == 0;
  CardTransactionGuard transaction(card, nullptr, openedHere);
  if (transaction.result() != kTokenOk) return transaction.result();
  if (openedHere) {
    const TokenResult r = card.OpenSecureChannel(nullptr, kSessionChannel);
    if (r != kTokenOk) return r;
  }
  if (message.empty() || message.size() > kMaxMessage) return kTokenAssociationFailed;

  const uint8_t* value = FindChild(message, 0x61, 0x01, kKeyRecordSize);
  if (value == nullptr) return kTokenAssociationFailed;
  std::copy_n(value, kKeyRecordSize, record.keyRecord.begin());
  // The key record has to be on the card before the first AssociationCrypt without a key, which
  // uses the association key.
  TokenResult r = card.PutGroupKey(record.keyRecord, kLoadChain);
  if (r != kTokenOk) return r;

  value = FindChild(message, 0x61, 0x02, kValueSize);
  if (value == nullptr) return kTokenAssociationFailed;
  r = card.AssociationCrypt(false, {value, kValueSize}, record.firstKey, nullptr);
  if (r != kTokenOk) return r;

  value = FindChild(message, 0x61, 0x03, kValueSize);
  if (value == nullptr) return kTokenAssociationFailed;
  SecretBuffer sealedValue;
  // The third value is enciphered in software under the firstKey just obtained, and only the
  // result goes to the card for wrapping.
  r = card.AssociationCrypt(true, {value, kValueSize}, sealedValue, &record.firstKey);
  if (r != kTokenOk) return r;

  // Filled in place, which relies on Reset having given the buffer its size.
  if (SystemRandom(record.expectedProof.data(), record.expectedProof.size()) != 0)
    return kTokenNoRandom;
  WipedBytes tokenRandom;
  r = card.GetRandom(tokenRandom.v, kValueSize);
  if (r != kTokenOk) return r;
  if (tokenRandom.v.size() != kValueSize) return kTokenAssociationFailed;
  record.secondKey.Assign(tokenRandom.v.data(), kValueSize);
  WrappedKey wrapped;
  r = card.WrapKey(wrapped, sealedValue.span());
  if (r != kTokenOk) return r;

  // The reply carries the raw random values, so it must be built before expectedProof and
  // secondKey are replaced by what is derived from them.
  TlvWriter w(128);
  w.AddBytes(0x04, record.expectedProof.data(), kValueSize);
  w.AddBytes(0x05, record.secondKey.data(), kValueSize);
  w.AddBytes(0x06, wrapped.data(), static_cast<uint32_t>(wrapped.size()));
  w.Wrap(0x62);
  WipedBytes reply{std::move(w.Finish().buffer)};

  // The random sent as 05 is deciphered by the card into the real second key, and the random sent
  // as 04, enciphered under that key, is the proof to expect. Locals keep the inputs intact until
  // both steps succeed.
  SecretBuffer secondKey, proof;
  r = card.AssociationCrypt(false, record.secondKey.span(), secondKey, nullptr);
  if (r != kTokenOk) return r;
  r = card.AssociationCrypt(true, record.expectedProof.span(), proof, &secondKey);
  if (r != kTokenOk) return r;
  record.secondKey = std::move(secondKey);
  record.expectedProof = std::move(proof);
  std::swap(message, reply.v);
  // Set last: after any earlier failure the state is still kRequestTaken, and RunAssociation
  // refuses a confirmation.
  record.state = AssociationRecord::kReplyMade;
  return kTokenOk;
}

// State 3: message must carry the proof the reply asked for.
TokenResult CheckConfirmation(AssociationRecord& record, std::vector<uint8_t>& message) {
  if (message.empty() || message.size() > kMaxMessage) return kTokenAssociationFailed;
  const uint8_t* proof = FindChild(message, 0x63, 0x07, kValueSize);
  if (proof == nullptr || !record.expectedProof.Equals({proof, kValueSize}))
    return kTokenAssociationFailed;
  SecureWipe(message.data(), message.size());
  message.clear();
  // Leaving kReplyMade makes the confirmation single-use; repeating it fails in RunAssociation.
  record.state = AssociationRecord::kConfirmed;
  return kTokenAssociationConfirmed;
}

}  // namespace

void AssociationRecord::Reset() {
  keyRecord.fill(0);
  for (SecretBuffer* b : {&expectedProof, &firstKey, &secondKey}) {
    b->Clear();
    b->Resize(kAssociationKeySize);
  }
  state = kNone;
  tokenId.fill(0);
  masterId.fill(0);
}

// Without a key the card deciphers with its association key; with one, AES runs in software in
// either direction. out is assigned only on success.
TokenResult TokenCard::AssociationCrypt(bool encrypt, std::span<const uint8_t> in,
                                        SecretBuffer& out, const SecretBuffer* key) {
  if (in.size() != kValueSize) return kTokenAssociationFailed;
  if (key != nullptr) {
    SecretBuffer result(kValueSize);
    if (key->size() != kAssociationKeySize ||
        AesEcbCrypt(encrypt ? 1 : 0, key->data(), in.data(), result.data(), kValueSize) != 0)
      return kTokenAssociationFailed;
    out = std::move(result);
    return kTokenOk;
  }
  // The token only deciphers with its association key.
  if (encrypt) return kTokenAssociationFailed;
  std::vector<uint8_t> witness(in.begin(), in.end());
  WipedBytes response;
  // Room for 64 bytes, twice the expected answer, so that growth within it does not reallocate and
  // leave key bytes in freed memory.
  response.v.reserve(2 * kValueSize);
  const TokenResult r =
      GeneralAuthenticate(kAlgorithmAes256, kRefAssociationKey, &response.v, nullptr, &witness);
  if (r != kTokenOk) return r;
  if (response.v.size() != kValueSize) return kTokenAssociationFailed;
  out.Assign(response.v.data(), kValueSize);
  return kTokenOk;
}

TokenResult TokenCard::RunAssociation(AssociationRecord& record, std::vector<uint8_t>& message,
                                      bool start) {
  if (start) {
    // A new request drops whatever an earlier exchange left, including a reply still waiting for
    // its confirmation. The ids are set afterwards because Reset clears them.
    record.Reset();
    record.state = AssociationRecord::kRequestTaken;
    record.tokenId = tokenId;
    record.masterId = *GetMasterId();
    return AnswerRequest(*this, record, message);
  }
  // A confirmation is taken only for a reply just made; in particular it is
  // never read as a request.
  if (record.state == AssociationRecord::kReplyMade) return CheckConfirmation(record, message);
  return kTokenAssociationFailed;
}

TokenResult NrUsbToken::CreateAssociation(const AssociationBlock& request, AssociationBlock& reply,
                                          AssociationValue* block) {
  NrUsbTokenImpl& s = *impl_;
  BusyLockGuard lock(s.busyLock);
  TokenSessionGuard session(*this, kAssociationSessionFlags);
  if (!session.proceed()) return session.result();
  if (!s.association) s.association = std::make_unique<AssociationRecord>();
  AssociationRecord& record = *s.association;

  WipedBytes message{std::vector<uint8_t>(request.begin(), request.end())};
  const TokenResult r = s.card.RunAssociation(record, message.v, true);
  if (r != kTokenOk) return r;
  // The reply block has a fixed size, so the bytes after a shorter message stay zero.
  reply.fill(0);
  if (message.v.size() > reply.size()) return kTokenWrongData;
  std::copy(message.v.begin(), message.v.end(), reply.begin());

  if (block != nullptr) {
    // The caller's block is enciphered under the derived second key, not the random sent in the
    // reply. Working in a separate buffer leaves the block as it was if the cipher fails.
    AssociationValue sealed{};
    const bool ok =
        AesEcbCrypt(1, record.secondKey.data(), block->data(), sealed.data(), sealed.size()) == 0;
    if (ok) *block = sealed;
    SecureWipe(sealed.data(), sealed.size());
    if (!ok) return kTokenWrongData;
  }
  return kTokenOk;
}

TokenResult NrUsbToken::RestoreAssociation(const AssociationBlock& confirmation,
                                           SecretBuffer* firstOut, SecretBuffer* secondOut) {
  NrUsbTokenImpl& s = *impl_;
  BusyLockGuard lock(s.busyLock);
  TokenSessionGuard session(*this, kAssociationSessionFlags);
  if (!session.proceed()) return session.result();
  if (!s.association) return kTokenWrongData;
  AssociationRecord& record = *s.association;

  WipedBytes message{std::vector<uint8_t>(confirmation.begin(), confirmation.end())};
  const TokenResult r = s.card.RunAssociation(record, message.v, false);
  // Success here is kTokenAssociationConfirmed; a plain kTokenOk would not prove a checked
  // confirmation and becomes a failure.
  if (r != kTokenAssociationConfirmed) return r == kTokenOk ? kTokenAssociationFailed : r;
  // The order is crossed: firstOut receives secondKey and secondOut receives firstKey. Either may
  // be null, and the clones leave the record's own keys in place.
  if (firstOut != nullptr) *firstOut = record.secondKey.Clone();
  if (secondOut != nullptr) *secondOut = record.firstKey.Clone();
  return kTokenOk;
}

}  // namespace Norvane
