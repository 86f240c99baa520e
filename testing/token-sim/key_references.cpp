// VERIFY, CHANGE REFERENCE DATA, GENERAL AUTHENTICATE with the card
// management key and the server's approval, random bytes and the authentication-state command.
#include "testing/token-sim/key_references.h"

#include <openssl/evp.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>

#include "platform/settings.h"
#include "platform/system_random.h"
#include "testing/key-model/key_model.h"
#include "testing/token-sim/association_key.h"
#include "testing/token-sim/ber.h"
#include "testing/token-sim/commands.h"
#include "testing/token-sim/key_store.h"
#include "testing/token-sim/piv_keys.h"

namespace Norvane::TokenSim {
namespace {

constexpr uint8_t kMaxTries = 3;
constexpr size_t kPaddedLength = 8;
constexpr size_t kMaxPinLength = 8;
constexpr size_t kMaxValueLength = 64;
constexpr size_t kOfflineUnlockLength = 32;
constexpr size_t kManagementKeyLength = 24;
constexpr size_t kChallengeLength = 8;
constexpr uint8_t kAlgorithm3Des = 0x03;
constexpr uint8_t kAlgorithmAes256 = 0x0C;
constexpr uint8_t kRefApprovalKey = 0xA7;
constexpr size_t kApprovalChallengeLength = 16;
// The state command exists from firmware 112 (reset) and 114 (reading).
constexpr uint8_t kFirmwareStateReset = 112;
constexpr uint8_t kFirmwareStateRead = 114;
// From this firmware a set PIN is emptied without the PIN only after a
// Master issued the token's keys anew in the session.
constexpr uint8_t kFirmwareRekeyReset = 144;
constexpr uint8_t kRefUnblockKey = 0x81;
constexpr uint8_t kResetToDefault = 0x03;  // P1 of a reset (no data) or a 3DES key
constexpr uint8_t kDeleteGroupP1 = 0x0C, kDeleteGroupP2 = 0xA0;

// The reference becomes two lower-case hex digits, so reference 80 with "pin." and ".value" gives
// "pin.80.value". The same scheme names the tries and the session's "verified." entries, so
// changing it would detach state already stored.
std::string RefName(const char* prefix, uint8_t reference, const char* suffix = "") {
  static const char kDigits[] = "0123456789abcdef";
  return std::string(prefix) + kDigits[reference >> 4] + kDigits[reference & 0xF] + suffix;
}

std::string ValueName(uint8_t reference) { return RefName("pin.", reference, ".value"); }
std::string TriesName(uint8_t reference) { return RefName("pin.", reference, ".tries"); }

// A missing count, or one that is not a single byte, reads as three tries. A new token therefore
// needs no set-up before its first VERIFY.
uint8_t TriesLeft(const TokenState& state, uint8_t reference) {
  auto it = state.values.find(TriesName(reference));
  return it == state.values.end() || it->second.size() != 1 ? kMaxTries : it->second[0];
}

void SetTries(TokenState& state, uint8_t reference, uint8_t tries) {
  state.values[TriesName(reference)] = {tries};
}

// Values shorter than 8 bytes are padded with FF, when set and when
// presented alike, so that the padded and the plain form are the same value.
SecretBuffer Padded(std::span<const uint8_t> value) {
  SecretBuffer out(value.data(), value.size());
  if (out.size() < kPaddedLength) {
    const size_t at = out.size();
    out.Resize(kPaddedLength);
    // A six-byte value 31 32 33 34 35 36 gets FF at offsets 6 and 7. Values of eight bytes or more
    // pass through unchanged, so eight is the shortest stored length and not a limit.
    std::fill(out.data() + at, out.data() + kPaddedLength, 0xFF);
  }
  return out;
}

// The reference's present value; a token that was never set holds its
// factory value: empty (eight FF) for the PIN and answers, the settings'
// value for the offline-unlock reference. False when that is unreadable.
bool StoredValue(const TokenState& state, uint8_t reference, RefKind kind, SecretBuffer& out) {
  // A value set on the token wins over the factory value. The caller gets a clone and can drop it
  // without touching the token's state.
  if (auto it = state.secrets.find(ValueName(reference)); it != state.secrets.end()) {
    out = it->second.Clone();
    return true;
  }
  if (kind != RefKind::OfflineUnlock) {
    out = Padded({});
    return true;
  }
  return settings::ReadBytes(kOfflineUnlockSetting, kOfflineUnlockLength, out) == 0;
}

// A stored key wins over the one in the settings. A disabled key is stored empty and fails the
// length check, so false can mean disabled as well as unreadable; GeneralAuthenticate tells the
// two apart before it calls this.
bool ManagementKey(const TokenState& state, SecretBuffer& out) {
  if (auto it = state.secrets.find("key.9b.value"); it != state.secrets.end()) {
    out = it->second.Clone();
    return out.size() == kManagementKeyLength;
  }
  return settings::ReadBytes(kManagementKeySetting, kManagementKeyLength, out) == 0;
}

uint16_t WrongValue(TokenState& state, uint8_t reference, uint8_t tries) {
  // The count stops at 0 instead of wrapping to 255. With three tries left, a wrong value stores 2
  // and returns the failure status with 2 in its low bits. An earlier verification of the same
  // reference is lost too.
  const uint8_t left = tries > 0 ? tries - 1 : 0;
  SetTries(state, reference, left);
  SetVerified(state, reference, false);
  return static_cast<uint16_t>(sw::kVerifyFailed | left);
}

// Encrypts one block with a 24-byte key, which ManagementKey has checked for length. ECB takes no
// IV, hence the null pointer. A whole block comes out of the update call, so no final call
// follows, and n confirms the eight bytes. If any step fails, the chain stops and returns false.
bool Des3Encrypt(const SecretBuffer& key, std::span<const uint8_t> block, uint8_t out[8]) {
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(),
                                                                       &EVP_CIPHER_CTX_free);
  int n = 0;
  return ctx && EVP_EncryptInit_ex(ctx.get(), EVP_des_ede3_ecb(), nullptr, key.data(), nullptr) == 1 &&
         EVP_CIPHER_CTX_set_padding(ctx.get(), 0) == 1 &&
         EVP_EncryptUpdate(ctx.get(), out, &n, block.data(), static_cast<int>(block.size())) == 1 &&
         n == 8;
}

// A7, the server's approval (GENERAL AUTHENTICATE, algorithm 0C):
// 7C{81 empty} asks for a 16-byte challenge; 7C{82 answer} answers it. An
// empty 81 or 82 beside the other is ignored. A challenge is good for one
// answer; a wrong answer drops the approval.
Reply ApprovalAuthenticate(TokenState& s, const Command& cmd) {
  if (cmd.p1 != kAlgorithmAes256) return Status(sw::kIncorrectP1P2);
  size_t pos = 0;
  Tlv outer;
  // The 7C object must fill the command data exactly; bytes after it are refused.
  if (!ReadTlv(cmd.data, pos, outer) || outer.tag != 0x7C || pos != cmd.data.size())
    return Status(sw::kWrongData);
  std::span<const uint8_t> challenge, answer;
  bool asksChallenge = false;
  // ReadTlv moves the position past each item, which is what ends the loop. If a tag is repeated
  // here, the later item replaces the earlier one.
  for (size_t at = 0; at < outer.value.size();) {
    Tlv item;
    if (!ReadTlv(outer.value, at, item)) return Status(sw::kWrongData);
    if (item.tag == 0x81) asksChallenge = true, challenge = item.value;
    else if (item.tag == 0x82) answer = item.value;
    else return Status(sw::kWrongData);
  }
  if (!challenge.empty()) return Status(sw::kWrongData);

  // An empty 82 counts as absent: 7C{81 empty, 82 empty} asks for a challenge, while 7C{82 empty}
  // alone is wrong data.
  if (answer.empty()) {
    if (!asksChallenge) return Status(sw::kWrongData);
    SecretBuffer value(kApprovalChallengeLength);
    if (SystemRandom(value.data(), value.size()) != 0) return Status(sw::kNoDiagnosis);
    Bytes inner;
    AppendTlv(inner, 0x81, value.span());
    Reply r;
    AppendTlv(r.data, 0x7C, inner);
    // The buffer is moved only after its bytes have gone into the reply. A second request replaces
    // the pending challenge, so an answer to the first one no longer fits.
    s.session.secrets["challenge.a7"] = std::move(value);
    return r;
  }
  auto it = s.session.secrets.find("challenge.a7");
  if (it == s.session.secrets.end()) return Status(sw::kWrongData);
  // The challenge leaves the session before anything can fail, so even an unreadable server key
  // uses it up and the host must ask for a new one.
  const SecretBuffer sent = std::move(it->second);
  s.session.secrets.erase(it);
  SecretBuffer serverKey;
  if (KeyModel::ServerKey(serverKey) != 0) return Status(sw::kNoDiagnosis);
  KeyModel::Block expected{};
  if (!KeyModel::ApprovalAnswer(serverKey, s.TokenId(), sent.span(), expected))
    return Status(sw::kNoDiagnosis);
  const bool right = SecretBuffer(expected.data(), expected.size()).Equals(answer);
  // This block is a plain array, not a SecretBuffer, so it is wiped by hand once compared.
  SecureWipe(expected.data(), expected.size());
  SetVerified(s, kRefApprovalKey, right);
  return Status(right ? sw::kOk : sw::kWrongData);
}

// Rights narrow from PIN to offline value. A verified answer may set a new PIN but not another
// answer, and the offline-unlock value needs the management key. The registering Master passes for
// all kinds, so callers must rule out unknown references first, as ChangeReferenceData does.
bool MayChange(const TokenState& state, RefKind kind) {
  if (FromRegisteringMaster(state)) return true;
  const bool pin = IsVerified(state, kRefPin);
  const bool key = IsVerified(state, kRefManagementKey);
  switch (kind) {
    case RefKind::Pin: return pin || AnyAnswerVerified(state) || key;
    case RefKind::Answer: return pin || key;
    case RefKind::OfflineUnlock: return key;
    case RefKind::Unknown: break;
  }
  return false;
}

bool FitsReference(RefKind kind, size_t length) {
  switch (kind) {
    // Length 0 fits a PIN or an answer; padding then stores it as eight FF, the same as the
    // factory value. The offline-unlock value must be exactly 32 bytes.
    case RefKind::Pin: return length <= kMaxPinLength;
    case RefKind::Answer: return length <= kMaxValueLength;
    case RefKind::OfflineUnlock: return length == kOfflineUnlockLength;
    case RefKind::Unknown: break;
  }
  return false;
}

// 9B with P1 03: a new 24-byte 3DES key, or no data, which disables the
// key (kept as an empty value: no authentication succeeds with it).
Reply SetManagementKey(TokenState& s, const Command& cmd) {
  if (cmd.p1 != kAlgorithm3Des) return Status(sw::kIncorrectP1P2);
  if (!HasManagementAuthority(s)) return Status(sw::kSecurityStatus);
  // The entry is stored empty rather than erased, because ManagementKey would fall back to the key
  // in the settings if it were missing.
  if (cmd.data.empty()) s.secrets["key.9b.value"] = SecretBuffer();
  else if (cmd.data.size() == kManagementKeyLength) s.secrets["key.9b.value"] = SecretBuffer(cmd.data.data(), cmd.data.size());
  else return Status(sw::kWrongData);
  return Status(sw::kOk);
}

// 81, the PIV unblocking key: P1 FF sets it, P1 03 without data resets it
// to its factory value (empty).
Reply SetUnblockKey(TokenState& s, const Command& cmd) {
  if (cmd.p1 != 0xFF && cmd.p1 != kResetToDefault) return Status(sw::kIncorrectP1P2);
  if (!HasManagementAuthority(s)) return Status(sw::kSecurityStatus);
  if (cmd.p1 == kResetToDefault) {
    if (!cmd.data.empty()) return Status(sw::kWrongData);
    // Erasing is enough for a reset, since a missing entry stands for the factory value.
    s.secrets.erase(ValueName(kRefUnblockKey));
  } else {
    if (cmd.data.empty() || cmd.data.size() > kMaxValueLength) return Status(sw::kWrongData);
    s.secrets[ValueName(kRefUnblockKey)] = Padded(cmd.data);
  }
  // Both the reset and a new value give back the full three tries.
  SetTries(s, kRefUnblockKey, kMaxTries);
  return Status(sw::kOk);
}

// P1 0C P2 A0 with a key id: drops the key held under it.
Reply DeleteGroupKey(TokenState& s, const Command& cmd) {
  if (!HasManagementAuthority(s)) return Status(sw::kSecurityStatus);
  if (cmd.data.size() != KeyModel::kKeyIdSize) return Status(sw::kWrongData);
  return Status(DropKey(s, cmd.data) ? sw::kOk : sw::kDataNotFound);
}

// An empty PIN set over a set one without the PIN, which from firmware 144
// needs the token re-keyed in this session.
bool EmptiesSetPin(const TokenState& s, std::span<const uint8_t> fresh) {
  // Any one of these lifts the restriction: older firmware, a verified PIN, or the token re-keyed
  // in this session.
  if (s.profile.firmware < kFirmwareRekeyReset || IsVerified(s, kRefPin) ||
      s.session.values.contains(kRekeyed))
    return false;
  SecretBuffer stored;
  // Both sides are compared in padded form, so no data and eight FF bytes both count as empty.
  // Emptying a PIN that is already empty is not held back.
  return Padded(fresh).Equals(Padded({}).span()) && StoredValue(s, kRefPin, RefKind::Pin, stored) &&
         !stored.Equals(Padded({}).span());
}

}  // namespace

// Both session entries must be present; the inner-channel mark alone does not give the Master's
// rights.
bool FromRegisteringMaster(const TokenState& state) {
  const auto& v = state.session.values;
  return v.contains("channel-inner") && v.contains("channel-registered");
}

bool HasManagementAuthority(const TokenState& state) {
  return IsVerified(state, kRefManagementKey) || FromRegisteringMaster(state);
}

RefKind KindOfReference(const TokenState& state, uint8_t reference) {
  const bool newer = state.profile.firmware >= 112;
  if (reference == kRefPin) return RefKind::Pin;
  // The ranges move with the firmware: A2 is an answer on firmware 144 but unknown on 100, and 82
  // the other way round. References with their own handling, such as 81, 9B and A7, come out as
  // Unknown here.
  if (reference >= (newer ? 0xA2 : 0x82) && reference <= (newer ? 0xA4 : 0x84)) return RefKind::Answer;
  if (reference == (newer ? 0xA5 : 0x85)) return RefKind::OfflineUnlock;
  return RefKind::Unknown;
}

bool IsVerified(const TokenState& state, uint8_t reference) {
  return state.session.values.count(RefName("verified.", reference)) != 0;
}

void SetVerified(TokenState& state, uint8_t reference, bool verified) {
  // The presence of the entry is the flag and its value stays empty, so clearing must erase it
  // rather than store a zero.
  if (verified) state.session.values[RefName("verified.", reference)] = {};
  else state.session.values.erase(RefName("verified.", reference));
}

bool AnyAnswerVerified(const TokenState& state) {
  // The counter runs from 80 to FF and then wraps to 0, which ends the loop. A test against FF
  // with <= would never end for this type.
  for (uint8_t r = 0x80; r != 0; ++r)
    if (KindOfReference(state, r) == RefKind::Answer && IsVerified(state, r)) return true;
  return false;
}

void ClearVerifications(TokenState& state) {
  // The approval is read before the loop, which erases it with the others, and is put back at the
  // end.
  const bool approved = IsVerified(state, kRefApprovalKey);
  auto& v = state.session.values;
  // erase returns the next valid iterator; stepping on from an erased one would be undefined.
  for (auto it = v.begin(); it != v.end();) it = it->first.starts_with("verified.") ? v.erase(it) : std::next(it);
  state.session.secrets.erase("challenge.9b");
  SetVerified(state, kRefApprovalKey, approved);
}

Reply Verify(CommandContext& ctx, const Command& cmd) {
  TokenState& s = ctx.state;
  if (cmd.p1 != 0x00) return Status(sw::kIncorrectP1P2);
  const RefKind kind = KindOfReference(s, cmd.p2);
  if (kind == RefKind::Unknown) return Status(sw::kDataNotFound);
  const uint8_t tries = TriesLeft(s, cmd.p2);
  // Empty data only asks for the state and costs no try. An empty PIN therefore cannot be
  // presented as no data; a single FF does it, since padding turns it into eight.
  if (cmd.data.empty()) {
    if (IsVerified(s, cmd.p2)) return Status(sw::kOk);
    if (tries == 0) return Status(sw::kAuthBlocked);
    return Status(static_cast<uint16_t>(sw::kVerifyFailed | tries));
  }
  if (cmd.data.size() > kMaxValueLength) return Status(sw::kWrongData);
  // The block is checked before the comparison. Three wrong values take the count through 2 and 1
  // to 0, and then even the right value is refused until a change with P1 FF sets the count back
  // to 3.
  if (tries == 0) return Status(sw::kAuthBlocked);
  SecretBuffer stored;
  if (!StoredValue(s, cmd.p2, kind, stored)) return Status(sw::kNoDiagnosis);
  if (!stored.Equals(Padded(cmd.data).span())) return Status(WrongValue(s, cmd.p2, tries));
  SetTries(s, cmd.p2, kMaxTries);
  SetVerified(s, cmd.p2, true);
  return Status(sw::kOk);
}

Reply ChangeReferenceData(CommandContext& ctx, const Command& cmd) {
  TokenState& s = ctx.state;
  // These special cases must come before KindOfReference, which knows nothing of 9B or 81 and
  // would have them answered as not found.
  if (cmd.p1 == kDeleteGroupP1 && cmd.p2 == kDeleteGroupP2) return DeleteGroupKey(s, cmd);
  if (cmd.p2 == kRefManagementKey) return SetManagementKey(s, cmd);
  if (cmd.p2 == kRefUnblockKey) return SetUnblockKey(s, cmd);
  if (IsPivKeyReference(s, cmd.p2)) return ImportPivKey(ctx, cmd);
  const RefKind kind = KindOfReference(s, cmd.p2);
  if (kind == RefKind::Unknown) return Status(sw::kDataNotFound);
  std::span<const uint8_t> fresh;
  if (cmd.p1 == 0x00) {
    // The PIN with the old value: old and new, each padded to 8 bytes.
    if (kind != RefKind::Pin) return Status(sw::kIncorrectP1P2);
    if (cmd.data.size() != 2 * kPaddedLength) return Status(sw::kWrongData);
    const uint8_t tries = TriesLeft(s, cmd.p2);
    if (tries == 0) return Status(sw::kAuthBlocked);
    SecretBuffer stored;
    if (!StoredValue(s, cmd.p2, kind, stored)) return Status(sw::kNoDiagnosis);
    const std::span<const uint8_t> data(cmd.data);
    // The host pads both halves itself, so the first eight bytes are compared as they are. A wrong
    // old PIN costs a try from the same count as VERIFY.
    if (!stored.Equals(data.first(kPaddedLength))) return Status(WrongValue(s, cmd.p2, tries));
    fresh = data.subspan(kPaddedLength);
  } else if (cmd.p1 == 0xFF) {
    // A new value without the old one.
    if (!MayChange(s, kind)) return Status(sw::kSecurityStatus);
    if (!FitsReference(kind, cmd.data.size())) return Status(sw::kWrongData);
    // This check applies to the path without the old PIN; with P1 00 the old value has already
    // been proven.
    if (kind == RefKind::Pin && EmptiesSetPin(s, cmd.data)) return Status(sw::kSecurityStatus);
    fresh = cmd.data;
  } else {
    return Status(sw::kIncorrectP1P2);
  }
  // Both paths end here. Padding changes nothing for a 32-byte offline value or the eight-byte
  // half from P1 00.
  s.secrets[ValueName(cmd.p2)] = Padded(fresh);
  SetTries(s, cmd.p2, kMaxTries);
  return Status(sw::kOk);
}

Reply GeneralAuthenticate(CommandContext& ctx, const Command& cmd) {
  TokenState& s = ctx.state;
  if (IsPivKeyReference(s, cmd.p2)) return PivAuthenticate(ctx, cmd);
  if (cmd.p2 == kRefAssociationKey) return AssociationAuthenticate(ctx, cmd);
  if (cmd.p2 == kRefApprovalKey) return ApprovalAuthenticate(s, cmd);
  if (cmd.p2 != kRefManagementKey) return Status(sw::kDataNotFound);
  if (cmd.p1 != kAlgorithm3Des) return Status(sw::kIncorrectP1P2);

  size_t pos = 0;
  Tlv outer;
  if (!ReadTlv(cmd.data, pos, outer) || outer.tag != 0x7C || pos != cmd.data.size())
    return Status(sw::kWrongData);
  // Each item sits at its tag minus 80. The optional separates a missing item from an empty one,
  // which the two steps below depend on.
  std::optional<std::span<const uint8_t>> items[3];  // 80, 81, 82
  for (size_t at = 0; at < outer.value.size();) {
    Tlv item;
    // The range tests must stand before the array access, as they keep the index within 0 to 2. A
    // repeated tag is refused.
    if (!ReadTlv(outer.value, at, item) || item.tag < 0x80 || item.tag > 0x82 || items[item.tag - 0x80])
      return Status(sw::kWrongData);
    items[item.tag - 0x80] = item.value;
  }
  const auto& [witness, challenge, response] = items;

  // First step: an empty 81 on its own asks for a challenge, which is kept in the session for the
  // answer.
  if (challenge && challenge->empty() && !witness && !response) {
    SecretBuffer value(kChallengeLength);
    if (SystemRandom(value.data(), value.size()) != 0) return Status(sw::kNoDiagnosis);
    Bytes inner;
    AppendTlv(inner, 0x81, value.span());
    Reply r;
    AppendTlv(r.data, 0x7C, inner);
    s.session.secrets["challenge.9b"] = std::move(value);
    return r;
  }
  if (response && !witness && !challenge) {
    auto it = s.session.secrets.find("challenge.9b");
    if (it == s.session.secrets.end()) return Status(sw::kWrongData);
    const SecretBuffer sent = std::move(it->second);
    s.session.secrets.erase(it);
    SecretBuffer key;
    // The disabled key is caught before ManagementKey, which would fail on its length and give a
    // different status. The challenge is already spent by then.
    if (auto it = s.secrets.find("key.9b.value"); it != s.secrets.end() && it->second.empty()) {
      SetVerified(s, kRefManagementKey, false);
      return Status(sw::kWrongData);  // disabled
    }
    if (!ManagementKey(s, key)) return Status(sw::kNoDiagnosis);
    SecretBuffer expected(kChallengeLength);
    if (!Des3Encrypt(key, sent.span(), expected.data())) return Status(sw::kNoDiagnosis);
    const bool right = expected.Equals(*response);
    // A wrong response also ends an earlier verification of the management key.
    SetVerified(s, kRefManagementKey, right);
    if (!right) return Status(sw::kWrongData);
    return Status(sw::kOk);
  }
  return Status(sw::kWrongData);
}

Reply RandomBytes(CommandContext&, const Command& cmd) {
  // P1 is the number of bytes wanted, 1 to 255; 0 is refused rather than read as 256.
  if (cmd.p1 == 0 || cmd.p2 != 0) return Status(sw::kIncorrectP1P2);
  Bytes value(cmd.p1);
  if (SystemRandom(value.data(), value.size()) != 0) return Status(sw::kNoDiagnosis);
  Reply r;
  AppendTlv(r.data, 0x54, value);
  return r;
}

Reply AuthState(CommandContext& ctx, const Command& cmd) {
  TokenState& s = ctx.state;
  if (s.profile.firmware < kFirmwareStateReset) return Status(sw::kInsNotSupported);
  if (cmd.p2 != 0x00) return Status(sw::kIncorrectP1P2);
  if (cmd.p1 == 0x00) {
    ClearVerifications(s);
    return Status(sw::kOk);
  }
  // On firmware 112 and 113 the reset works but reading gives a P1/P2 error; below 112 the whole
  // command is unsupported.
  if (cmd.p1 != 0xFF || s.profile.firmware < kFirmwareStateRead) return Status(sw::kIncorrectP1P2);
  // The bits add up: PIN and management key verified give 81, PIN and approval give 09. Nothing
  // verified still returns one byte, 00.
  uint8_t state = 0;
  if (IsVerified(s, kRefPin)) state |= 0x01;
  if (AnyAnswerVerified(s)) state |= 0x04;
  if (IsVerified(s, kRefApprovalKey)) state |= 0x08;
  for (uint8_t r = 0x80; r != 0; ++r)
    if (KindOfReference(s, r) == RefKind::OfflineUnlock && IsVerified(s, r)) state |= 0x10;
  if (IsVerified(s, kRefManagementKey)) state |= 0x80;
  Reply reply;
  reply.data = {state};
  return reply;
}

}  // namespace Norvane::TokenSim
