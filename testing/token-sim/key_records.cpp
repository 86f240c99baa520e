// Key records E6, the wrap command E7 and the key-set cipher E8, after the
// key model of testing/key-model/key_model.h.
#include <algorithm>
#include <map>
#include <optional>

#include "platform/win32_errors.h"
#include "testing/token-sim/ber.h"
#include "testing/token-sim/commands.h"
#include "testing/token-sim/key_store.h"

namespace Norvane::TokenSim {

using KeyModel::kKeyIdSize;
using KeyModel::kKeySize;
using KeyModel::kSealedSize;

namespace {

// P1 values. 1 is shared: with tag 81 in the request it loads a chain key, without it the chain
// key is read. 0 and 2 likewise serve both LoadRecord and ReadRecord, while 3 goes to StoreKey
// whether or not tag 81 is there.
constexpr uint8_t kLoadIdentity = 0x01;
constexpr uint8_t kReadKeySet = 0x00, kReadChain = 0x01, kReadChannel = 0x02, kStore = 0x03;
constexpr char kCipherKey[] = "keyset-cipher";
constexpr char kCipherCounter[] = "keyset-counter";
constexpr char kCipherOffset[] = "keyset-offset";

bool IsMasterRole(uint8_t role) { return role == 0x81 || role == 0x82; }

std::span<const uint8_t> Id(const KeyModel::KeyId& id) { return id; }

// KeySetCipher looks only for the stream key to tell whether a stream is running, so key, counter
// and offset are dropped together.
void ResetCipherStream(TokenState& state) {
  state.session.secrets.erase(kCipherKey);
  state.session.values.erase(kCipherCounter);
  state.session.values.erase(kCipherOffset);
}

// The stream key is derived from the key-set key. Without the reset, a later E8 with neither IV
// nor parameter would run on under a stream key made from the old one.
void SetKeySetKey(TokenState& state, const SecretBuffer& key) {
  SetSessionKey(state, kKeySetKey, key);
  ResetCipherStream(state);
}

// The key that opens a record under `id` when it is loaded with P1 0 or 1:
// the key held under the id, else the one derived from the chain key.
bool OpenRecord(const TokenState& state, std::span<const uint8_t> id,
                std::span<const uint8_t> sealed, SecretBuffer& out) {
  SecretBuffer key;
  // A held key that fails to open the record does not end the attempt; the derived key is still
  // tried.
  if (HeldKey(state, id, key) && KeyModel::Unseal(key, nullptr, sealed, out)) return true;
  SecretBuffer chain;
  return SessionKey(state, kChainKey, chain) &&
         KeyModel::Unseal(KeyModel::Derive(chain, id), nullptr, sealed, out);
}

Reply ReadRecord(CommandContext& ctx, const Command& cmd, std::span<const uint8_t> id,
                 bool second) {
  TokenState& state = ctx.state;
  SecretBuffer secret, wrapKey, bootstrapIv;
  bool useBootstrapIv = false;
  switch (cmd.p1) {
    case kReadKeySet:
    case kReadChain: {
      const char* name = cmd.p1 == kReadKeySet ? kKeySetKey : kChainKey;
      // P2 1 puts a fresh random key in the session, P2 0 hands out the one already there.
      if (cmd.p2 == 1) secret = KeyModel::RandomKey();
      else if (cmd.p2 != 0) return Status(sw::kIncorrectP1P2);
      else if (!SessionKey(state, name, secret)) return Status(sw::kSecurityStatus);
      // Checked before the session changes, so an id without a held key leaves the old key and its
      // stream in place. Past this point even P2 0 goes through SetKeySetKey, which ends a running
      // stream although the key is the same.
      if (!HeldKey(state, id, wrapKey)) return Status(sw::kDataNotFound);
      if (cmd.p1 == kReadKeySet) SetKeySetKey(state, secret);
      else SetSessionKey(state, kChainKey, secret);
      break;
    }
    // A channel key is fresh each time, hence P2 1 only. The id picks the wrapping key: the
    // factory id derives it from this token's own id, the relayed id needs a held key, and other
    // ids fall to the bootstrap key, the one case with its own IV.
    case kReadChannel: {
      if (cmd.p2 != 1) return Status(sw::kIncorrectP1P2);
      const bool factory = std::ranges::equal(id, Id(KeyModel::kFactoryChannelId));
      const bool relayed = std::ranges::equal(id, Id(KeyModel::kRelayedChannelId));
      if (factory) {
        SecretBuffer root;
        if (KeyModel::FactoryRoot(root) != ERROR_SUCCESS) return Status(sw::kNoDiagnosis);
        wrapKey = KeyModel::FactoryKey(root, state.TokenId());
      } else if (relayed) {
        if (!HeldKey(state, id, wrapKey)) return Status(sw::kDataNotFound);
      } else {
        if (KeyModel::BootstrapKey(wrapKey, bootstrapIv) != ERROR_SUCCESS)
          return Status(sw::kNoDiagnosis);
        useBootstrapIv = true;
      }
      secret = KeyModel::RandomKey();
      // Both marks below are set or erased with each new channel key, so a channel opened under
      // another id inherits nothing from the last one. The factory id, for example, sets the first
      // mark and erases the second.
      SetSessionKey(state, kChannelKey, secret);
      // Only a channel keyed for a Master may carry its key transfers; only
      // the one keyed by the registering Master (05) also its writes.
      if (factory || relayed) state.session.values["channel-master"] = {1};
      else state.session.values.erase("channel-master");
      if (relayed) state.session.values["channel-registered"] = {1};
      else state.session.values.erase("channel-registered");
      break;
    }
    default:
      return Status(sw::kIncorrectP1P2);
  }

  Bytes inner;
  AppendTlv(inner, 0x81, KeyModel::Seal(wrapKey, useBootstrapIv ? &bootstrapIv : nullptr, secret));
  // The same secret again, sealed for the holder of the server key, so either recipient can open
  // its own copy.
  if (second) {
    SecretBuffer serverKey;
    if (KeyModel::ServerKey(serverKey) != ERROR_SUCCESS) return Status(sw::kNoDiagnosis);
    AppendTlv(inner, 0x82, KeyModel::Seal(serverKey, nullptr, secret));
  }
  Reply r;
  AppendTlv(r.data, 0x62, inner);
  return r;
}

Reply LoadRecord(CommandContext& ctx, const Command& cmd, std::span<const uint8_t> id,
                 std::span<const uint8_t> sealed, std::optional<std::span<const uint8_t>> extra) {
  TokenState& state = ctx.state;
  if (cmd.p2 != 0) return Status(sw::kIncorrectP1P2);
  if (sealed.size() != kSealedSize) return Status(sw::kWrongData);
  SecretBuffer key;
  if (cmd.p1 == kReadKeySet || cmd.p1 == kLoadIdentity) {
    // One status covers both a missing key and a record that neither key opens.
    if (!OpenRecord(state, id, sealed, key)) return Status(sw::kDataNotFound);
    if (cmd.p1 == kReadKeySet) SetKeySetKey(state, key);
    else SetSessionKey(state, kChainKey, key);
    return Status(sw::kOk);
  }
  if (cmd.p1 != kReadChannel) return Status(sw::kIncorrectP1P2);

  // A channel record to relay for another token.
  SecretBuffer wrapKey, bootstrapIv;
  bool useBootstrapIv = false;
  // Tag 83 carries the other token's id and takes precedence over the record's id in choosing the
  // wrapping key.
  if (extra) {
    SecretBuffer root;
    if (!IsMasterRole(state.profile.role)) return Status(sw::kSecurityStatus);
    if (extra->size() != kKeyIdSize) return Status(sw::kWrongData);
    if (KeyModel::FactoryRoot(root) != ERROR_SUCCESS) return Status(sw::kNoDiagnosis);
    // The derivation ReadRecord uses for the factory id, with the peer's id in place of this
    // token's, so both sides arrive at the same key.
    wrapKey = KeyModel::FactoryKey(root, *extra);
  } else if (std::ranges::equal(id, Id(KeyModel::kChainedChannelId))) {
    SecretBuffer chain;
    if (!SessionKey(state, kChainKey, chain)) return Status(sw::kSecurityStatus);
    // Derived for the relayed id, not the chained id that came in the request: the peer wraps with
    // the key it holds under the relayed id.
    wrapKey = KeyModel::Derive(chain, KeyModel::kRelayedChannelId);
  } else {
    if (KeyModel::BootstrapKey(wrapKey, bootstrapIv) != ERROR_SUCCESS)
      return Status(sw::kNoDiagnosis);
    useBootstrapIv = true;
  }
  if (!KeyModel::Unseal(wrapKey, useBootstrapIv ? &bootstrapIv : nullptr, sealed, key))
    return Status(sw::kWrongData);
  // Kept apart from this token's own channel key, whose marks stay as they were.
  SetSessionKey(state, kPeerChannelKey, key);
  return Status(sw::kOk);
}

// A key handed over by a Master (the access rules let it come only on a
// channel keyed for a Master).
Reply StoreKey(CommandContext& ctx, std::span<const uint8_t> id,
               std::optional<std::span<const uint8_t>> key, std::optional<std::span<const uint8_t>> flags) {
  TokenState& state = ctx.state;
  if (!key || key->size() != kKeySize || (flags && flags->size() != 1)) return Status(sw::kWrongData);
  // Without tag 85 the flags default to 1.
  HoldKey(state, id, SecretBuffer(key->data(), key->size()), flags ? (*flags)[0] : 1);
  if (std::ranges::equal(id, MasterIdOf(state))) state.session.values[kRekeyed] = {1};
  return Status(sw::kOk);
}

// The children of the one record of the given tag that makes up the data;
// the first of each tag counts.
bool ReadContainer(std::span<const uint8_t> data, uint8_t tag,
                   std::map<uint8_t, std::span<const uint8_t>>& children) {
  size_t pos = 0;
  Tlv outer;
  // Bytes after the outer record make the data invalid. An empty record passes with no children,
  // so callers check for the tags they need. The map holds spans, not copies, and the data must
  // outlive it.
  if (!ReadTlv(data, pos, outer) || outer.tag != tag || pos != data.size()) return false;
  for (size_t at = 0; at < outer.value.size();) {
    Tlv child;
    if (!ReadTlv(outer.value, at, child)) return false;
    children.try_emplace(child.tag, child.value);
  }
  return true;
}

// Keeps an absent tag (nullopt) apart from one present with an empty value.
std::optional<std::span<const uint8_t>> Child(const std::map<uint8_t, std::span<const uint8_t>>& c,
                                              uint8_t tag) {
  auto it = c.find(tag);
  if (it == c.end()) return std::nullopt;
  return it->second;
}

}  // namespace

Reply KeyRecord(CommandContext& ctx, const Command& cmd) {
  std::map<uint8_t, std::span<const uint8_t>> c;
  if (!ReadContainer(cmd.data, 0x62, c)) return Status(sw::kWrongData);
  const auto id = Child(c, 0x80);
  if (!id || id->size() != kKeyIdSize) return Status(sw::kWrongData);
  if (cmd.p1 == kStore) return StoreKey(ctx, *id, Child(c, 0x84), Child(c, 0x85));
  if (const auto sealed = Child(c, 0x81)) return LoadRecord(ctx, cmd, *id, *sealed, Child(c, 0x83));
  // Only the presence of tag 82 counts; its value is not read.
  return ReadRecord(ctx, cmd, *id, c.contains(0x82));
}

// Leaves the session alone: the key comes in the request and goes back sealed under the server
// key.
Reply WrapKey(CommandContext&, const Command& cmd) {
  if (cmd.p1 != 0 || cmd.p2 != 0) return Status(sw::kIncorrectP1P2);
  std::map<uint8_t, std::span<const uint8_t>> c;
  if (!ReadContainer(cmd.data, 0x63, c)) return Status(sw::kWrongData);
  const auto value = Child(c, 0x80);
  if (!value || value->size() != kKeySize) return Status(sw::kWrongData);
  SecretBuffer serverKey;
  if (KeyModel::ServerKey(serverKey) != ERROR_SUCCESS) return Status(sw::kNoDiagnosis);
  Bytes inner;
  AppendTlv(inner, 0x81, KeyModel::Seal(serverKey, nullptr, SecretBuffer(value->data(), value->size())));
  Reply r;
  AppendTlv(r.data, 0x63, inner);
  return r;
}

Reply KeySetCipher(CommandContext& ctx, const Command& cmd) {
  TokenState& state = ctx.state;
  if (cmd.p1 != 0 || cmd.p2 != 0) return Status(sw::kIncorrectP1P2);
  std::map<uint8_t, std::span<const uint8_t>> c;
  if (!ReadContainer(cmd.data, 0x64, c)) return Status(sw::kWrongData);
  const auto iv = Child(c, 0x81), parameter = Child(c, 0x80);
  const auto plain = Child(c, 0x82), cipher = Child(c, 0x83);
  // Equal has_value() results mean both texts or neither; exactly one must be given. Tag 82 is
  // answered with 83, and 83 with 82.
  if ((iv && iv->size() != KeyModel::kBlockSize) || (parameter && parameter->size() != kKeySize) ||
      plain.has_value() == cipher.has_value())
    return Status(sw::kWrongData);
  SecretBuffer keySetKey;
  if (!SessionKey(state, kKeySetKey, keySetKey)) return Status(sw::kSecurityStatus);

  // An IV or a parameter starts a new stream; otherwise the last one runs on.
  auto& secrets = state.session.secrets;
  auto& values = state.session.values;
  // A restart takes nothing from the previous stream: an IV alone means an empty parameter, a
  // parameter alone a zero counter block.
  if (iv || parameter || !secrets.contains(kCipherKey)) {
    secrets[kCipherKey] = KeyModel::KeySetCipherKey(
        keySetKey, parameter.value_or(std::span<const uint8_t>{}));
    values[kCipherCounter] = iv ? Bytes(iv->begin(), iv->end()) : Bytes(KeyModel::kBlockSize, 0);
    values[kCipherOffset] = Bytes(8, 0);
  }
  // Bytes the stream has already covered, stored big-endian. After a call with 20 bytes, one with
  // 12 covers positions 20 to 31. Both directions advance the same offset, so decrypting what was
  // just encrypted needs a restart with the same IV and parameter.
  uint64_t offset = 0;
  for (uint8_t b : values[kCipherOffset]) offset = offset << 8 | b;
  const std::span<const uint8_t> input = plain ? *plain : *cipher;
  Bytes output(input.size());
  KeyModel::CtrCrypt(secrets[kCipherKey], values[kCipherCounter], offset, input, output.data());
  offset += input.size();
  // Written from the last byte back, using up offset: 260 puts 04 in byte 7, then 01 in byte 6,
  // and zeros in the rest.
  for (int i = 7; i >= 0; --i, offset >>= 8) values[kCipherOffset][static_cast<size_t>(i)] = static_cast<uint8_t>(offset);

  Bytes inner;
  AppendTlv(inner, plain ? 0x83 : 0x82, output);
  Reply r;
  AppendTlv(r.data, 0x64, inner);
  return r;
}

}  // namespace Norvane::TokenSim
