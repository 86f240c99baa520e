// Key records, the wrap and key-set cipher commands, and key sets.
#include "core/token/card/key_records.h"

#include <algorithm>

#include "core/token/codec/tlv.h"
#include "core/token/card/token_card.h"
#include "core/token/card/card_transaction.h"

namespace Norvane {
namespace {

constexpr uint8_t kLoadForUse = 0;
constexpr uint8_t kLoadChain = 1;
// GetGroupKey puts this id in front of the second wrapped key, since it takes only the key itself
// from the reply. ChannelKeyId gives the same id for channel type 6.
constexpr TokenId kSecondRecordId{0x00, 0x00, 0x00, 0x00, 0x08};

// The child `tag` of the first top-level `container` record of a reply.
bool FindChild(const std::vector<uint8_t>& reply, uint32_t container, uint32_t tag,
               TlvReader& out) {
  // Each call starts again at the beginning of the reply, so children can be asked for in any
  // order. On success out stands on the child, and its value is read from the reply, which has to
  // stay alive until then.
  out = TlvReader::Over(reply, true);
  return out.FindFirst(container) && out.Descend() && out.FindFirst(tag);
}

TokenId IdOf(const uint8_t* record) {
  TokenId id;
  std::copy_n(record, id.size(), id.begin());
  return id;
}

bool IsEmptyRecordAt(const KeySet& keySet, size_t offset) {
  return IsNullTokenId(IdOf(keySet.data() + offset));
}

KeyRecordBytes RecordAt(const KeySet& keySet, size_t offset) {
  KeyRecordBytes r;
  std::copy_n(keySet.begin() + static_cast<std::ptrdiff_t>(offset), r.size(), r.begin());
  return r;
}

}  // namespace

// The lowest byte comes first, the order in which BuildKeySet writes the magic.
uint32_t KeySetMagic(const KeySet& keySet) {
  return uint32_t{keySet[0]} | uint32_t{keySet[1]} << 8 | uint32_t{keySet[2]} << 16 |
         uint32_t{keySet[3]} << 24;
}

// groups is emptied before the magic is checked, so a bad key set gives an empty list and leaves
// owner as it was.
int32_t ListKeySetGroups(const KeySet& keySet, std::vector<TokenId>& groups, TokenId* owner) {
  groups.clear();
  if (KeySetMagic(keySet) != kKeySetMagic) return kTokenBadKeySetMagic;
  for (size_t i = 0; i < kKeySetMaxGroups; ++i) {
    const size_t offset = kKeySetGroupsOffset + i * kKeyRecordSize;
    // No count is stored: the first null id ends the list, and a full set ends at
    // kKeySetMaxGroups.
    if (IsEmptyRecordAt(keySet, offset)) break;
    groups.push_back(IdOf(keySet.data() + offset));
  }
  if (owner != nullptr) *owner = IdOf(keySet.data() + kKeySetOwnerOffset);
  return kTokenOk;
}

// Type 1 gives the all-FF id. Types 2 to 7 give a last byte two higher than the type, so 2 becomes
// 4 and 7 becomes 9. Any other type gives the all-zero id.
TokenId ChannelKeyId(int channelType) {
  if (channelType == 1) return {0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
  if (channelType >= 2 && channelType <= 7)
    return {0x00, 0x00, 0x00, 0x00, static_cast<uint8_t>(channelType + 2)};
  return {0x00, 0x00, 0x00, 0x00, 0x00};
}

// Sends 62 { 80 id } and takes the wrapped key from 81 of the reply; one buffer carries the
// request out and the reply back. When second is given, an empty 82 asks for another key, which
// comes back under 82. If that one is missing the call fails although record is already filled, so
// callers must go by the result.
TokenResult TokenCard::GetGroupKey(const TokenId& group, KeyRecordBytes& record, uint8_t p1,
                                   uint8_t p2, KeyRecordBytes* second) {
  TlvWriter w;
  w.AddBytes(0x80, group.data(), static_cast<uint32_t>(group.size()));
  if (second != nullptr) w.AddBytes(0x82, nullptr, 0);
  w.Wrap(0x62);
  WipedBytes data{std::move(w.Finish().buffer)};
  const TokenResult r = SendCommand(kInsKeyRecord, p1, p2, data.v, kMaxReply);
  if (r != kTokenOk) return r;

  TlvReader reader;
  if (!FindChild(data.v, 0x62, 0x81, reader) || reader.valueLength != kWrappedKeySize)
    return kTokenStatusWord;
  std::copy(group.begin(), group.end(), record.begin());
  std::copy_n(reader.value, kWrappedKeySize, record.begin() + group.size());
  if (second != nullptr) {
    if (!FindChild(data.v, 0x62, 0x82, reader) || reader.valueLength != kWrappedKeySize)
      return kTokenStatusWord;
    std::copy(kSecondRecordId.begin(), kSecondRecordId.end(), second->begin());
    std::copy_n(reader.value, kWrappedKeySize, second->begin() + kSecondRecordId.size());
  }
  return kTokenOk;
}

TokenResult TokenCard::PutGroupKey(const KeyRecordBytes& record, uint8_t p1, const TokenId* extra) {
  TlvWriter w;
  // Only the size of the member tokenId is used. The id sent is the one at the head of the record,
  // and the wrapped key follows it there.
  w.AddBytes(0x80, record.data(), static_cast<uint32_t>(tokenId.size()));
  w.AddBytes(0x81, record.data() + tokenId.size(), kWrappedKeySize);
  if (extra != nullptr) w.AddBytes(0x83, extra->data(), static_cast<uint32_t>(extra->size()));
  w.Wrap(0x62);
  WipedBytes data{std::move(w.Finish().buffer)};
  return SendCommand(kInsKeyRecord, p1, 0, data.v, kMaxReply);
}

TokenResult TokenCard::WrapKey(WrappedKey& out, std::span<const uint8_t> in) {
  if (in.size() != 32) return kTokenWrongData;
  TlvWriter w(64);  // room enough: the value is never copied elsewhere
  w.AddBytes(0x80, in.data(), static_cast<uint32_t>(in.size()));
  w.Wrap(0x63);
  WipedBytes data{std::move(w.Finish().buffer)};
  const TokenResult r = SendCommand(kInsWrapKey, 0, 0, data.v, kMaxReply);
  if (r != kTokenOk) return r;
  TlvReader reader;
  if (!FindChild(data.v, 0x63, 0x81, reader) || reader.valueLength != kWrappedKeySize)
    return kTokenStatusWord;
  std::copy_n(reader.value, kWrappedKeySize, out.begin());
  return kTokenOk;
}

TokenResult TokenCard::KeySetCipher(bool encrypt, const uint8_t* in, uint8_t* out, uint32_t length,
                                    const std::array<uint8_t, 16>* iv,
                                    const SecretBuffer* parameter) {
  if (length > 0 && (in == nullptr || out == nullptr)) return kTokenWrongData;
  // Only the first chunk carries the IV and the parameter, so later chunks depend on what the card
  // keeps from the earlier ones. The transaction spans the whole loop so that no other command
  // comes between them.
  CardTransactionGuard transaction(*this);
  if (transaction.result() != kTokenOk) return transaction.result();
  const uint32_t inTag = encrypt ? 0x82 : 0x83, outTag = encrypt ? 0x83 : 0x82;
  uint32_t done = 0;
  // Runs at least once: with length 0 a single command with an empty data record is sent. When a
  // later chunk fails, the chunks before it have already been written to out.
  do {
    const uint32_t n = std::min(length - done, kKeySetCipherChunk);
    TlvWriter w(n + 64);
    if (done == 0 && iv != nullptr) w.AddBytes(0x81, iv->data(), static_cast<uint32_t>(iv->size()));
    if (done == 0 && parameter != nullptr)
      w.AddBytes(0x80, parameter->data(), static_cast<uint32_t>(parameter->size()));
    w.AddBytes(inTag, in + done, n);
    w.Wrap(0x64);
    WipedBytes data{std::move(w.Finish().buffer)};
    const TokenResult r = SendCommand(kInsKeySetCipher, 0, 0, data.v, kMaxReply);
    if (r != kTokenOk) return r;
    TlvReader reader;
    if (!FindChild(data.v, 0x64, outTag, reader) || reader.valueLength != static_cast<int32_t>(n))
      return kTokenStatusWord;
    std::copy_n(reader.value, n, out + done);
    done += n;
  } while (done < length);
  return kTokenOk;
}

TokenResult TokenCard::BuildKeySet(KeySet& out, const std::vector<TokenId>* groups,
                                   uint8_t ownerP2) {
  // The group list has no count, so slots that stay unused must read as null ids; ListKeySetGroups
  // and LoadKeySet stop there.
  std::fill(out.begin() + kKeySetSecretOffset, out.end(), uint8_t{0});
  for (size_t i = 0; i < 4; ++i) out[i] = static_cast<uint8_t>(kKeySetMagic >> (8 * i));

  // The owner is the id the keys were issued under: a failed read must not
  // put the token's own id in its place.
  TokenId owner;
  TokenResult r = LoadMasterId(owner);
  if (r != kTokenOk) return r;
  KeyRecordBytes record;
  r = GetGroupKey(owner, record, kLoadForUse, ownerP2);
  if (r != kTokenOk) return r;
  std::copy(record.begin(), record.end(), out.begin() + kKeySetOwnerOffset);

  if (groups != nullptr) {
    for (size_t i = 0; i < groups->size(); ++i) {
      if (i == kKeySetMaxGroups) return kTokenNoMemory;
      // One unreadable group key fails the whole set, with the same result whatever the card
      // answered.
      if (GetGroupKey((*groups)[i], record, kLoadForUse, 0) != kTokenOk) return kTokenDataNotFound;
      std::copy(record.begin(), record.end(),
                out.begin() + static_cast<std::ptrdiff_t>(kKeySetGroupsOffset + i * kKeyRecordSize));
    }
  }

  // An unreadable configuration would leave the Master chain out of the set.
  TokenConfig config;
  if ((r = LoadTokenConfig(config)) != kTokenOk) return r;
  std::copy(config.keyRecord2.begin(), config.keyRecord2.end(),
            out.begin() + kKeySetConfigRecord2Offset);
  std::copy(config.keyRecord1.begin(), config.keyRecord1.end(),
            out.begin() + kKeySetConfigRecord1Offset);
  // out now holds both records, so the local copies are wiped before they go out of scope.
  SecureWipe(config.keyRecord1.data(), config.keyRecord1.size());
  SecureWipe(config.keyRecord2.data(), config.keyRecord2.size());

  WipedBytes secret;
  r = GetRandom(secret.v, kKeySetSecretSize);
  if (r == kTokenOk && secret.v.size() == kKeySetSecretSize)
    std::copy(secret.v.begin(), secret.v.end(), out.begin() + kKeySetSecretOffset);
  return r;
}

// Tries three ways in turn: the owner's record if it carries this token's master id, then the
// group records, and last the chain of configuration records. The first owner or group record that
// the card accepts ends the call with success.
TokenResult TokenCard::LoadKeySet(const KeySet& keySet) {
  CardTransactionGuard transaction(*this);
  if (transaction.result() != kTokenOk) return transaction.result();
  if (KeySetMagic(keySet) != kKeySetMagic) return kTokenDataNotFound;
  const TokenId master = *GetMasterId();
  const KeyRecordBytes owner = RecordAt(keySet, kKeySetOwnerOffset);

  // A refusal here is not returned; the groups and the chain still get their turn. In the chain
  // below, a refusal does end the call.
  if (IdOf(owner.data()) == master && PutGroupKey(owner, kLoadForUse) == kTokenOk) return kTokenOk;

  for (size_t i = 0; i < kKeySetMaxGroups; ++i) {
    const size_t offset = kKeySetGroupsOffset + i * kKeyRecordSize;
    if (IsEmptyRecordAt(keySet, offset)) break;
    if (PutGroupKey(RecordAt(keySet, offset), kLoadForUse) == kTokenOk) return kTokenOk;
  }

  // The Master chain: the creating token's configuration records lead from
  // this token's identity down to the owner's.
  bool upperLoaded = false;
  // If this record carries the token's master id, three records are loaded in order: upper, lower,
  // owner. If only the lower one does, lower and owner are enough.
  const KeyRecordBytes upper = RecordAt(keySet, kKeySetConfigRecord1Offset);
  if (IdOf(upper.data()) == master) {
    const TokenResult r = PutGroupKey(upper, kLoadChain);
    if (r != kTokenOk) return r;
    upperLoaded = true;
  }
  const KeyRecordBytes lower = RecordAt(keySet, kKeySetConfigRecord2Offset);
  // Once upper is loaded, lower is taken whatever its id is; on its own it has to carry this
  // token's master id.
  if (IdOf(lower.data()) == master || upperLoaded) {
    const TokenResult r = PutGroupKey(lower, kLoadChain);
    if (r != kTokenOk) return r;
    return PutGroupKey(owner, kLoadForUse);
  }
  return kTokenDataNotFound;
}

}  // namespace Norvane
