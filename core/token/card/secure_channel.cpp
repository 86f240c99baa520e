// The secure channel between host and token: commands travel enciphered in
// envelopes, GET RESPONSE replies come back enciphered. Mode 1 keys it with
// the card's own channel key, mode 2 runs it through a peer card that holds
// the key instead of the host.
//
// Each command's IV comes from the system random source. The bootstrap key
// and IV, the key and IV that seal them and the counter block that hides
// each IV are settings.
#include <algorithm>
#include <array>

#include "core/token/crypto/crypto.h"
#include "core/token/card/key_records.h"
#include "core/token/codec/tlv.h"
#include "core/token/card/token_card.h"
#include "platform/settings.h"
#include "platform/system_random.h"

namespace Norvane {
namespace {

constexpr uint8_t kChannelRecordP1 = 2, kChannelRecordP2 = 1;
// Enciphered bytes travel under 0x56 and plain bytes for the peer card under 0x57; 0x58 names the
// key to transfer and marks the result in the reply.
constexpr uint8_t kTagWrapped = 0x56, kTagPlain = 0x57, kTagTransfer = 0x58;
constexpr size_t kIvSize = 16;
constexpr size_t kKeySize = 32;
// Three AES blocks: 16 bytes that are skipped, then the 32-byte channel key.
constexpr size_t kCryptogramSize = 48;
constexpr size_t kStatusSize = 2;
// The largest plain reply the transport takes.
constexpr size_t kMaxPlainReply = 286;
// Written over the leading id of a registered channel's record before it goes to the peer card.
constexpr TokenId kRelayedRecordId{0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
constexpr TokenId kRelayedChannelKeyId{0x00, 0x00, 0x00, 0x00, 0x05};

// The bootstrap key (32 bytes) and IV (16), unsealed from the settings.
bool UnsealBootstrap(SecretBuffer& key, SecretBuffer& iv) {
  SecretBuffer sealed, sealKey, sealIv;
  // All three settings are needed; if one can't be read, the outputs stay as they were.
  if (settings::ReadBytes(kBootstrapSealedSetting, kKeySize + kIvSize, sealed) != 0 ||
      settings::ReadBytes(kBootstrapSealKeySetting, kKeySize, sealKey) != 0 ||
      settings::ReadBytes(kBootstrapSealIvSetting, kIvSize, sealIv) != 0)
    return false;
  SecretBuffer plain(sealed.size());
  if (AesCbcCrypt(sealKey.data(), sealIv.data(), sealed.data(), plain.data(),
                  static_cast<uint32_t>(sealed.size())) != 0)
    return false;
  // The 48 plain bytes split into the key at offsets 0 to 31 and the IV at 32 to 47.
  key.Assign(plain.data(), kKeySize);
  iv.Assign(plain.data() + kKeySize, kIvSize);
  return true;
}

std::vector<uint8_t> Record(uint8_t tag, const uint8_t* value, size_t length) {
  std::vector<uint8_t> out = EncodeTlvHeader(tag, static_cast<uint32_t>(length));
  out.insert(out.end(), value, value + length);
  return out;
}

// The first top-level record of `tag`.
bool FindRecord(const std::vector<uint8_t>& data, uint32_t tag, bool firstOnly, TlvReader& out) {
  out = TlvReader::Over(data, true);
  // With firstOnly, a different tag in front is a failure even if the wanted record follows later.
  if (firstOnly) return out.Next() && out.tag == tag;
  return out.FindFirst(tag);
}

}  // namespace

// With a channel already open, a call without a peer succeeds and changes nothing, while one that
// names a peer is refused. Otherwise the mode is set only after every step that can fail, so an
// error leaves the channel closed.
TokenResult TokenCard::OpenSecureChannel(TokenCard* peerCard, int channelType,
                                         const SecretBuffer* keyOverride) {
  if (channelMode != 0) return peerCard != nullptr ? kTokenWrongData : kTokenOk;

  KeyRecordBytes record;
  if (peerCard != nullptr) {
    // The peer has to be a different token, so the same object and a second object with the same
    // token id are both refused.
    if (peerCard == this || peerCard->tokenId == tokenId) return kTokenWrongData;
    TokenResult r = GetGroupKey(ChannelKeyId(channelType), record, kChannelRecordP1,
                                kChannelRecordP2);
    if (r != kTokenOk) return r;
    if (channelType == kRegisteredChannel) std::copy(kRelayedRecordId.begin(), kRelayedRecordId.end(), record.begin());
    // For the factory channel, this token's id goes along with the record; the other channel types
    // pass none.
    r = peerCard->PutGroupKey(record, kChannelRecordP1, channelType == kFactoryChannel ? &tokenId : nullptr);
    if (r != kTokenOk) return r;
    // The pointer is borrowed: the peer object must stay alive until CloseSecureChannel drops it.
    peer = peerCard;
    channelMode = 2;
  } else {
    // Checked before any command is sent to the token.
    if (keyOverride != nullptr && keyOverride->size() != kKeySize) return kTokenWrongData;
    SecretBuffer bootstrapKey, bootstrapIv;
    // Needed even with a key override, which replaces only the key: the bootstrap IV is used
    // either way.
    if (!UnsealBootstrap(bootstrapKey, bootstrapIv)) return kTokenWrongData;
    const TokenResult r = GetGroupKey(ChannelKeyId(channelType), record, kChannelRecordP1,
                                      kChannelRecordP2);
    if (r != kTokenOk) return r;
    SecretBuffer plain(kCryptogramSize);
    const uint8_t* key = keyOverride != nullptr ? keyOverride->data() : bootstrapKey.data();
    // The record starts with the token id, and the cryptogram follows directly after it.
    if (AesCbcCrypt(key, bootstrapIv.data(), record.data() + tokenId.size(), plain.data(),
                    kCryptogramSize) != 0)
      return kTokenWrongData;
    // The first 16 bytes are not used.
    channelKeys.Assign(plain.data() + kIvSize, kKeySize);
    channelMode = 1;
  }
  // Installed last, because the key record has to be fetched before there is a key to wrap with.
  // The hooks capture this object, so they must not outlive it.
  hooks_.wrap = [this](std::vector<uint8_t>& apdu) { return WrapCommand(apdu); };
  hooks_.unwrap = [this](std::vector<uint8_t>& reply) { return UnwrapResponse(reply); };
  // Drops objects cached before the channel opened, so later reads go to the token again.
  ClearDataObjectCache();
  return kTokenOk;
}

// Sends nothing to the token; only the host's state changes, so it also works when no channel is
// open.
void TokenCard::CloseSecureChannel() {
  channelMode = 0;
  peer = nullptr;
  if (!channelKeys.empty()) SecureWipe(channelKeys.data(), channelKeys.size());
  hooks_.wrap = nullptr;
  hooks_.unwrap = nullptr;
  ClearDataObjectCache();
}

// Replaces the APDU with a 0x56 record. In mode 1 its value is the hidden IV followed by the
// ciphertext: a 5-byte APDU gives 16 + 5 = 21 bytes. On failure the APDU is left unchanged.
TokenResult TokenCard::WrapCommand(std::vector<uint8_t>& apdu) {
  if (channelMode == 2) {
    const TokenResult r = PeerWrap(true, apdu);
    if (r != kTokenOk) return r;
    std::vector<uint8_t> wrapped = Record(kTagWrapped, apdu.data(), apdu.size());
    apdu = std::move(wrapped);
    return kTokenOk;
  }
  if (channelMode != 1) return kTokenWrongData;

  // CTR mode needs a new IV for each command, since a repeated one under the same key would repeat
  // the keystream.
  std::array<uint8_t, kIvSize> iv{};
  if (SystemRandom(iv.data(), iv.size()) != 0) return kTokenNoRandom;
  SecretBuffer counterBlock;
  if (settings::ReadBytes(kCounterBlockSetting, kIvSize, counterBlock) != 0) return kTokenWrongData;
  std::vector<uint8_t> value(kIvSize + apdu.size());
  const auto length = static_cast<uint32_t>(apdu.size());
  // The first pass enciphers the APDU under the new IV, the second enciphers that IV into the
  // first 16 bytes of the value.
  const bool ok =
      AesCtrCrypt(1, channelKeys.data(), iv.data(), apdu.data(), value.data() + kIvSize, length) ==
          0 &&
      AesCtrCrypt(1, channelKeys.data(), counterBlock.data(), iv.data(), value.data(), kIvSize) == 0;
  SecureWipe(iv.data(), iv.size());
  if (!ok) return kTokenWrongData;
  // The plain command is wiped before the assignment, which may release its buffer with the
  // contents still in it.
  SecureWipe(apdu);
  apdu = Record(kTagWrapped, value.data(), value.size());
  return kTokenOk;
}

TokenResult TokenCard::UnwrapResponse(std::vector<uint8_t>& reply) {
  // IV and status word at least; shorter replies carry nothing to open.
  if (reply.size() < kIvSize + kStatusSize) return kTokenStatusWord;
  // The last two bytes are the status word, which isn't enciphered. A 50-byte reply holds 50 - 16
  // - 2 = 32 bytes of data.
  const size_t dataLength = reply.size() - kIvSize - kStatusSize;
  const uint8_t sw1 = reply[reply.size() - 2], sw2 = reply.back();

  if (channelMode == 2) {
    // The peer gets the IV and ciphertext together, without the status word, which is put back
    // after the plain data.
    std::vector<uint8_t> block(reply.begin(), reply.end() - kStatusSize);
    const TokenResult r = PeerWrap(false, block);
    if (r != kTokenOk) return r;
    // The block holds deciphered data by now, so it is wiped before the error is returned.
    if (block.empty() || block.size() > kMaxPlainReply) {
      SecureWipe(block);
      return kTokenWrongData;
    }
    block.push_back(sw1);
    block.push_back(sw2);
    reply = std::move(block);
    return kTokenOk;
  }
  if (channelMode != 1) return kTokenWrongData;

  // Here the reply's first 16 bytes serve directly as the IV, whereas a command's IV is itself
  // enciphered.
  std::vector<uint8_t> plain(dataLength + kStatusSize);
  if (AesCtrCrypt(0, channelKeys.data(), reply.data(), reply.data() + kIvSize, plain.data(),
                  static_cast<uint32_t>(dataLength)) != 0) {
    SecureWipe(plain);
    return kTokenWrongData;
  }
  plain[dataLength] = sw1;
  plain[dataLength + 1] = sw2;
  reply = std::move(plain);
  return kTokenOk;
}

// Has the peer card do the cryptography: plain bytes go out under 0x57 and return under 0x56 when
// wrapping, and the other way round when unwrapping. The caller's bytes change only on success.
TokenResult TokenCard::PeerWrap(bool wrap, std::vector<uint8_t>& bytes) {
  if (peer == nullptr) return kTokenWrongData;
  std::vector<uint8_t> data = Record(wrap ? kTagPlain : kTagWrapped, bytes.data(), bytes.size());
  // The same vector carries the request out and the reply back, so it may hold plain data and is
  // wiped on each path from here.
  const TokenResult r = peer->SendCommand(kInsPeerWrap, 0, 0, data, kMaxReply);
  if (r != kTokenOk) {
    SecureWipe(data);
    return r;
  }
  TlvReader reader;
  if (!FindRecord(data, wrap ? kTagWrapped : kTagPlain, true, reader)) {
    SecureWipe(data);
    return kTokenStatusWord;
  }
  SecureWipe(bytes);
  // Copied before data is wiped, because the reader was set over that buffer.
  bytes.assign(reader.value, reader.value + reader.valueLength);
  SecureWipe(data);
  return kTokenOk;
}

// This token returns the key named by keyId in a form meant for the peer, and the host passes it
// on without opening it.
TokenResult TokenCard::TransferKeyToPeer(TokenCard& peerCard, const TokenId& keyId, uint8_t p1,
                                         uint8_t p2) {
  std::vector<uint8_t> data = Record(kTagTransfer, keyId.data(), keyId.size());
  const TokenResult r = SendCommand(kInsKeyTransfer, p1, p2, data, kMaxReply);
  // Done even when the command failed, so nothing cached before the attempt is used afterwards.
  if (keyId == kRelayedChannelKeyId) ClearDataObjectCache();
  if (r != kTokenOk) return r;
  TlvReader reader;
  // Unlike in PeerWrap, the 0x58 record may stand behind others in the reply.
  if (!FindRecord(data, kTagTransfer, false, reader)) return kTokenStatusWord;

  // The value is already wrapped for the peer's channel: it goes out as is.
  std::vector<uint8_t> envelope = Record(kTagWrapped, reader.value, static_cast<size_t>(reader.valueLength));
  const int32_t mode = peerCard.channelMode;
  // With mode 0 the envelope isn't wrapped a second time. The peer's keys and hooks stay in place,
  // and its mode is put back whichever result the send returns.
  peerCard.channelMode = 0;
  const TokenResult sent = peerCard.SendCommand(kInsEnvelope, 0, 0, envelope, kMaxReply);
  peerCard.channelMode = mode;
  return sent;
}

}  // namespace Norvane
