// The secure channel's envelope E9, the peer wrap EB and the key transfer
// EC (key model: testing/key-model/key_model.h).
//
// A wrapped command is the value of 56: the IV enciphered (AES-256-CTR
// under the channel key, counter = the fixed counter block), then the whole
// inner APDU enciphered with the IV as counter. A wrapped reply piece is a
// fresh IV in clear followed by the piece enciphered with it.
#include <memory>

#include "platform/win32_errors.h"
#include "testing/token-sim/ber.h"
#include "testing/token-sim/commands.h"
#include "testing/token-sim/key_store.h"

namespace Norvane::TokenSim {

using KeyModel::kBlockSize;

namespace {

// E6 is the command KeyTransfer builds for the other token; E9 and C0 are the ones Envelope
// refuses to run inside itself.
constexpr uint8_t kInsKeyRecord = 0xE6, kInsEnvelope = 0xE9, kInsGetResponse = 0xC0;
constexpr uint8_t kStoreKey = 0x03;
constexpr size_t kApduHeader = 4;

// The one record that makes up the data.
bool SingleRecord(std::span<const uint8_t> data, Tlv& out) {
  // ReadTlv moves `pos` past the record, so comparing it with the size rejects trailing bytes.
  size_t pos = 0;
  return ReadTlv(data, pos, out) && pos == data.size();
}

// The sender's half of the command format; UnwrapCommand is its inverse. An APDU of n bytes
// becomes kBlockSize + n bytes.
bool WrapCommand(const SecretBuffer& key, std::span<const uint8_t> apdu, Bytes& out) {
  SecretBuffer counterBlock;
  if (KeyModel::CounterBlock(counterBlock) != ERROR_SUCCESS) return false;
  const KeyModel::Block iv = KeyModel::RandomBlock();
  // Sized before enciphering, because CtrCrypt writes through a bare pointer into `out`.
  out.assign(kBlockSize + apdu.size(), 0);
  KeyModel::CtrCrypt(key, counterBlock.span(), 0, iv, out.data());
  KeyModel::CtrCrypt(key, iv, 0, apdu, out.data() + kBlockSize);
  return true;
}

// Counter mode undoes itself, so the same calls as in WrapCommand recover first the IV and then
// the APDU. Input of exactly one block succeeds with an empty APDU, so a caller that reads the
// header must check the length itself.
bool UnwrapCommand(const SecretBuffer& key, std::span<const uint8_t> wrapped, Bytes& apdu) {
  SecretBuffer counterBlock;
  if (wrapped.size() < kBlockSize || KeyModel::CounterBlock(counterBlock) != ERROR_SUCCESS)
    return false;
  KeyModel::Block iv{};
  KeyModel::CtrCrypt(key, counterBlock.span(), 0, wrapped.first(kBlockSize), iv.data());
  apdu.assign(wrapped.size() - kBlockSize, 0);
  KeyModel::CtrCrypt(key, iv, 0, wrapped.subspan(kBlockSize), apdu.data());
  return true;
}

// Called once per piece handed out, so each piece carries its own IV and can be deciphered alone.
Bytes WrapReply(const SecretBuffer& key, std::span<const uint8_t> data) {
  const KeyModel::Block iv = KeyModel::RandomBlock();
  Bytes out(iv.begin(), iv.end());
  out.resize(kBlockSize + data.size());
  KeyModel::CtrCrypt(key, iv, 0, data, out.data() + kBlockSize);
  return out;
}

// The caller must ensure at least kBlockSize bytes; with fewer, the size subtraction would wrap
// around. PeerWrap checks this first.
Bytes UnwrapReply(const SecretBuffer& key, std::span<const uint8_t> wrapped) {
  Bytes out(wrapped.size() - kBlockSize);
  KeyModel::CtrCrypt(key, wrapped.first(kBlockSize), 0, wrapped.subspan(kBlockSize), out.data());
  return out;
}

}  // namespace

// Opens a wrapped command, runs it through the token's normal command path and arranges for its
// reply to be wrapped. The inner status word becomes the envelope's own.
Reply Envelope(CommandContext& ctx, const Command& cmd) {
  if (cmd.p1 != 0 || cmd.p2 != 0) return Status(sw::kIncorrectP1P2);
  Tlv record;
  // The minimum length of one IV plus a four-byte header is what makes reading apdu[1] below
  // valid.
  if (!SingleRecord(cmd.data, record) || record.tag != 0x56 ||
      record.value.size() < kBlockSize + kApduHeader)
    return Status(sw::kWrongData);
  // Shared because the reply's wrapPiece outlives this call: it is kept with the pending data and
  // used by later GET RESPONSE commands.
  auto key = std::make_shared<SecretBuffer>();
  if (!SessionKey(ctx.state, kChannelKey, *key)) return Status(sw::kSecurityStatus);
  Bytes apdu;
  if (!UnwrapCommand(*key, record.value, apdu)) return Status(sw::kNoDiagnosis);
  // An envelope within an envelope would recurse, and GET RESPONSE is served outside RunApdu, so
  // neither may come from inside.
  if (apdu[1] == kInsEnvelope || apdu[1] == kInsGetResponse) return Status(sw::kWrongData);

  auto& values = ctx.state.session.values;
  // The mark is present just while the inner command runs, so code that looks at the session
  // values can tell it came through the channel.
  values["channel-inner"] = {1};
  Reply r = ctx.runApdu(apdu);
  values.erase("channel-inner");
  // A reply without data stays a bare status word. Otherwise the overhead tells GetResponse to
  // leave room for the IV: Le 00 asks for 256 bytes, of which 240 are data with a 16-byte block.
  if (!r.data.empty()) {
    r.wrapPiece = [key](std::span<const uint8_t> piece) { return WrapReply(*key, piece); };
    r.wrapOverhead = kBlockSize;
  }
  return r;
}

// Does the far end's work for a channel to another token. Tag 57 holds a clear APDU and returns it
// wrapped in 56; tag 56 holds a wrapped reply piece and returns it clear in 57. It therefore pairs
// WrapCommand with UnwrapReply, the opposite halves to those Envelope uses.
Reply PeerWrap(CommandContext& ctx, const Command& cmd) {
  if (cmd.p1 != 0 || cmd.p2 != 0) return Status(sw::kIncorrectP1P2);
  Tlv record;
  if (!SingleRecord(cmd.data, record) || (record.tag != 0x56 && record.tag != 0x57) ||
      record.value.empty())
    return Status(sw::kWrongData);
  SecretBuffer key;
  if (!SessionKey(ctx.state, kPeerChannelKey, key)) return Status(sw::kSecurityStatus);
  Reply r;
  if (record.tag == 0x57) {
    Bytes wrapped;
    if (!WrapCommand(key, record.value, wrapped)) return Status(sw::kNoDiagnosis);
    AppendTlv(r.data, 0x56, wrapped);
  } else {
    if (record.value.size() < kBlockSize) return Status(sw::kWrongData);
    AppendTlv(r.data, 0x57, UnwrapReply(key, record.value));
  }
  return r;
}

// Exports a key as a ready-wrapped store command for another token. P2 0 takes the held key with
// the given id, P2 1 derives it from the chain key and that id; P1 is passed on as field 85.
Reply KeyTransfer(CommandContext& ctx, const Command& cmd) {
  TokenState& state = ctx.state;
  if (state.profile.role != 0x81 && state.profile.role != 0x82) return Status(sw::kSecurityStatus);
  if (cmd.p2 > 1) return Status(sw::kIncorrectP1P2);
  Tlv record;
  if (!SingleRecord(cmd.data, record) || record.tag != 0x58 ||
      record.value.size() != KeyModel::kKeyIdSize)
    return Status(sw::kWrongData);
  SecretBuffer peerKey, key;
  if (!SessionKey(state, kPeerChannelKey, peerKey)) return Status(sw::kSecurityStatus);
  if (cmd.p2 == 1) {
    SecretBuffer chain;
    if (!SessionKey(state, kChainKey, chain)) return Status(sw::kSecurityStatus);
    key = KeyModel::Derive(chain, record.value);
  } else if (!HeldKey(state, record.value, key)) {
    return Status(sw::kDataNotFound);
  }

  // The store command for the other token, wrapped for its channel.
  Bytes fields;
  AppendTlv(fields, 0x80, record.value);
  AppendTlv(fields, 0x84, key.span());
  AppendTlv(fields, 0x85, Bytes{cmd.p1});
  Bytes store;
  AppendTlv(store, 0x62, fields);
  // Lc is a single byte, so the store record must stay within 255 bytes; the cast would silently
  // drop higher bits if more fields were added.
  Bytes apdu{0x00, kInsKeyRecord, kStoreKey, 0x00, static_cast<uint8_t>(store.size())};
  apdu.insert(apdu.end(), store.begin(), store.end());
  Bytes wrapped;
  const bool ok = WrapCommand(peerKey, apdu, wrapped);
  // These three buffers held the key in clear. They are wiped before `ok` is tested, so the
  // failure path wipes them too.
  SecureWipe(apdu.data(), apdu.size());
  SecureWipe(fields.data(), fields.size());
  SecureWipe(store.data(), store.size());
  if (!ok) return Status(sw::kNoDiagnosis);
  Reply r;
  // The value has the form Envelope expects in 56, and opens there if that token's channel key
  // equals peerKey.
  AppendTlv(r.data, 0x58, wrapped);
  return r;
}

}  // namespace Norvane::TokenSim
