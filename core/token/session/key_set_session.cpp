// Key sets on the token session: creating and re-grouping key sets,
// ciphering with them on the token, and the group key blob of a
// registration.
#include <algorithm>

#include "core/token/session/key_set_session.h"
#include "core/token/session/nr_usb_token_impl.h"
#include "core/token/codec/tlv.h"

namespace Norvane {
namespace {

constexpr int kKeySetSessionFlags = kSessionPin | kSessionAlternate | kSessionOffline;
constexpr uint8_t kReadChain = 1;
constexpr uint8_t kNewKey = 1;
constexpr uint8_t kLoadedKey = 0;
// Magic, secret, owner and both configuration records: the owner's part.
constexpr size_t kOwnerPartSize = kKeySetGroupsOffset;

}  // namespace

// Reads the group's two key records from the card, has the card layer wrap part of the first, and
// packs the three values into one TLV block. out is replaced only once every step has succeeded,
// so a failed call leaves the caller's vector as it was.
TokenResult TokenCard::ExportGroupKeys(std::vector<uint8_t>& out, const TokenId* group) {
  // Channel mode 0 means no secure channel is open. Inside a session that already holds one, that
  // channel is used and none is opened here.
  const bool openedHere = channelMode == 0;
  CardTransactionGuard transaction(*this, nullptr, openedHere);
  if (transaction.result() != kTokenOk) return transaction.result();
  if (openedHere) {
    const TokenResult r = OpenSecureChannel(nullptr, kSessionChannel);
    if (r != kTokenOk) return r;
  }
  const TokenId id = group != nullptr ? *group : *GetMasterId();
  KeyRecordBytes record, second;
  TokenResult r = GetGroupKey(id, record, kReadChain, kNewKey, &second);
  if (r != kTokenOk) return r;
  WrappedKey wrapped;
  // Only the first 32 of the record's 53 bytes are wrapped; the whole record still goes out under
  // tag 08.
  r = WrapKey(wrapped, std::span<const uint8_t>(record.data(), 32));
  if (r != kTokenOk) return r;

  // Each record takes 2 + 53 = 55 bytes and the wrap 2 + 48 = 50, so the content is 160 bytes. A
  // length above 127 needs the two-byte form 81 A0, which with tag 64 makes 163 bytes, one less
  // than the limit.
  TlvWriter w(kGroupKeyBlobSize);
  w.AddBytes(0x08, record.data(), static_cast<uint32_t>(record.size()));
  w.AddBytes(0x09, second.data(), static_cast<uint32_t>(second.size()));
  w.AddBytes(0x0A, wrapped.data(), static_cast<uint32_t>(wrapped.size()));
  w.Wrap(0x64);
  out = std::move(w.Finish().buffer);
  return kTokenOk;
}

TokenResult NrUsbToken::CreateKeySet(KeySet& out, const std::vector<TokenId>* groups) {
  NrUsbTokenImpl& s = *impl_;
  BusyLockGuard lock(s.busyLock);
  TokenSessionGuard session(*this, kKeySetSessionFlags);
  if (!session.proceed()) return session.result();
  return s.card.BuildKeySet(out, groups, kNewKey);
}

TokenResult NrUsbToken::UpdateKeySetGroups(const KeySet& old, KeySet& out,
                                           const std::vector<TokenId>& groups, bool takeOwnership) {
  NrUsbTokenImpl& s = *impl_;
  BusyLockGuard lock(s.busyLock);
  TokenSessionGuard session(*this, kKeySetSessionFlags);
  if (!session.proceed()) return session.result();
  TokenCard& card = s.card;
  // Held across load and build, so that no other program's card command can come between them and
  // disturb the loaded key.
  CardTransactionGuard transaction(card);
  if (transaction.result() != kTokenOk) return transaction.result();

  // old and out may be one block: keep what must survive before building.
  SecretValue<std::array<uint8_t, kOwnerPartSize>> kept;
  std::copy_n(old.begin(), kOwnerPartSize, kept->begin());
  TokenResult r = card.LoadKeySet(old);
  if (r != kTokenOk) return r;
  // Built aside: a failing card command must leave out (which may be old)
  // as it was.
  SecretValue<KeySet> built;
  // kLoadedKey makes the build use the key that LoadKeySet has just put on the card, so the load
  // must come first; CreateKeySet passes kNewKey instead.
  r = card.BuildKeySet(built.get(), &groups, kLoadedKey);
  if (r != kTokenOk) return r;
  // The secret stays; without a new owner so does the whole owner's part.
  if (takeOwnership)
    std::copy_n(kept->begin() + kKeySetSecretOffset, kKeySetSecretSize,
                built->begin() + kKeySetSecretOffset);
  else
    std::copy(kept->begin(), kept->end(), built->begin());
  out = built.get();
  return kTokenOk;
}

TokenResult NrUsbToken::CipherWithKeySet(const KeySet& keySet, bool encrypt, const uint8_t* in,
                                         uint8_t* out, uint32_t length,
                                         const std::array<uint8_t, 16>* iv,
                                         const SecretBuffer* parameter) {
  // Checked before the lock and the session, so a foreign block costs no card traffic. The low
  // byte is ignored: 0x0088A003 passes, 0x0088A103 does not.
  if ((KeySetMagic(keySet) & kKeySetMagicFamilyMask) != kKeySetMagicFamily)
    return kTokenBadKeySetMagic;
  NrUsbTokenImpl& s = *impl_;
  BusyLockGuard lock(s.busyLock);
  TokenSessionGuard session(*this, kKeySetSessionFlags);
  if (!session.proceed()) return session.result();
  const TokenResult r = s.card.LoadKeySet(keySet);
  if (r != kTokenOk) return r;
  return s.card.KeySetCipher(encrypt, in, out, length, iv, parameter);
}

TokenResult NrUsbToken::ExportGroupKeyBlob(GroupKeyBlob& out, const TokenId* group) {
  NrUsbTokenImpl& s = *impl_;
  BusyLockGuard lock(s.busyLock);
  TokenSessionGuard session(*this, kKeySetSessionFlags);
  if (!session.proceed()) return session.result();
  if (group != nullptr && s.card.tokenId[0] == kRoleServer) return kTokenMethodBlocked;
  std::vector<uint8_t> encoded;
  const TokenResult r = s.card.ExportGroupKeys(encoded, group);
  if (r != kTokenOk) return r;
  // Clearing first leaves zeros behind a shorter encoding. Failures above this point leave out
  // untouched, while an encoding that is too long leaves it all zero.
  out.fill(0);
  if (encoded.size() > out.size()) return kTokenWrongData;
  std::copy(encoded.begin(), encoded.end(), out.begin());
  return kTokenOk;
}

}  // namespace Norvane
