// TokenCard's key references: VERIFY, CHANGE REFERENCE DATA, the
// authentication state and its reset, the card-management-key
// authentication, personalisation, the offline-use counter, GENERAL
// AUTHENTICATE and random bytes from the token.
#include <algorithm>

#include "core/token/crypto/crypto.h"
#include "core/token/card/key_references.h"
#include "core/token/codec/tlv.h"
#include "core/token/card/token_card.h"
#include "core/token/card/token_settings.h"
#include "platform/settings.h"
#include "platform/system_random.h"

namespace Norvane {
namespace {

constexpr size_t kPaddedLength = 8;
constexpr size_t kChallengeLength = 8;
constexpr size_t kRandomAnswerLength = 32;
constexpr size_t kCounterLength = 32;
// The requested length travels in P1, a single byte, so 255 is the most one command can ask for;
// 256 would be cast to 0.
constexpr uint32_t kRandomChunk = 255;


// Fills the value up to `width` with FF: a 6-byte PIN becomes its six bytes and FF FF. A longer
// value is appended whole, never cut, so callers that need a fixed field must check the length
// first.
void AppendPadded(std::vector<uint8_t>& out, std::span<const uint8_t> value, size_t width) {
  out.insert(out.end(), value.begin(), value.end());
  if (value.size() < width) out.insert(out.end(), width - value.size(), 0xFF);
}

}  // namespace

// The base is one below the first answer's reference because n counts from 1: n = 1 gives A2 from
// firmware 112 on and 82 before it, n = 3 gives A4 or 84.
uint8_t AnswerReference(uint32_t firmwareVersion, int n) {
  return static_cast<uint8_t>((firmwareVersion >= kFirmwareNewReferences ? 0xA1 : 0x81) + n);
}

// The offline value takes the reference right after answer 3 in either numbering: A5 follows A4,
// 85 follows 84.
uint8_t OfflineReference(uint32_t firmwareVersion) {
  return firmwareVersion >= kFirmwareNewReferences ? 0xA5 : 0x85;
}

// Counts characters rather than bytes by skipping UTF-8 continuation bytes; the lead byte of a
// longer sequence lands in the "other" class. "Abcdefg1" passes with eight characters and three
// classes. Together with the limit of kMaxPinBytes, only a PIN of exactly 8 bytes with no
// continuation byte among them can pass.
bool PinPassesComplexity(std::span<const uint8_t> pin) {
  size_t characters = 0;
  bool lower = false, upper = false, digit = false, other = false;
  for (uint8_t b : pin) {
    if (b == 0) break;
    if ((b & 0xC0) == 0x80) continue;  // continuation of a UTF-8 sequence
    ++characters;
    if (b >= 'a' && b <= 'z') lower = true;
    else if (b >= 'A' && b <= 'Z') upper = true;
    else if (b >= '0' && b <= '9') digit = true;
    else other = true;
  }
  return characters >= 8 && int{lower} + int{upper} + int{digit} + int{other} >= 3;
}

// Presents a value padded to 8 bytes; a longer one goes out at its own length. Space is reserved
// before the first append because a growing vector would reallocate and leave a copy of the secret
// in freed memory.
TokenResult TokenCard::Verify(uint8_t reference, std::span<const uint8_t> value) {
  WipedBytes data;
  data.v.reserve(std::max(value.size(), kPaddedLength));
  AppendPadded(data.v, value, kPaddedLength);
  return SendCommand(kInsVerify, 0x00, reference, data.v, kMaxReply);
}

TokenResult TokenCard::VerifyUserPin(const SecretBuffer& pin) {
  return Verify(kRefUserPin, pin.span());
}

// Presents the given answers in order and stops at the first one that fails, returning that
// result; the answers after it are not sent. Empty answers are skipped, since Verify would
// otherwise pad them to eight FF bytes and present that as an attempt.
TokenResult TokenCard::VerifySecurityAnswers(const SecretBuffer& answer1,
                                             const SecretBuffer& answer2,
                                             const SecretBuffer& answer3) {
  const SecretBuffer* answers[] = {&answer1, &answer2, &answer3};
  for (int i = 1; i <= 3; ++i) {
    const SecretBuffer& a = *answers[i - 1];
    if (a.empty()) continue;
    const TokenResult r = Verify(AnswerReference(firmwareVersion, i), a.span());
    if (r != kTokenOk) return r;
  }
  return kTokenOk;
}

// The value comes from the settings, not from the user. When it cannot be read, no VERIFY is sent.
TokenResult TokenCard::VerifyOfflineKey() {
  SecretBuffer value;
  if (settings::ReadBytes(kOfflineUnlockSetting, kOfflineUnlockLength, value) != 0)
    return kTokenWrongData;
  return Verify(OfflineReference(firmwareVersion), value.span());
}

bool TokenCard::IsVerified(uint8_t reference) {
  std::vector<uint8_t> none;
  const TokenResult r = SendCommand(kInsVerify, 0x00, reference, none, kMaxReply);
  return r == kTokenOk || (r == kTokenVerifyFailed && retriesLeft > 0);
}

// A VERIFY without data asks for the state and presents nothing, so asking does not use up a try.
// Success carries no count, so the full limit is reported; a blocked reference counts as 0 tries.
// On any other result `tries` is left untouched.
TokenResult TokenCard::ReadTriesLeft(uint8_t reference, int& tries) {
  std::vector<uint8_t> none;
  const TokenResult r = SendCommand(kInsVerify, 0x00, reference, none, kMaxReply);
  if (r == kTokenOk) tries = kPinTryLimit;
  else if (r == kTokenVerifyFailed) tries = retriesLeft;
  else if (r == kTokenMethodBlocked) tries = 0;
  else return r;
  return kTokenOk;
}

// Asks for the state byte in one command where the firmware has it. Older firmware, a failed
// command or a reply that is not one byte leads to the fallback, which builds the byte from one
// empty VERIFY per reference: PIN and one answer verified give 0x01 | 0x04 = 0x05. The fallback
// cannot report kAuthAlternate or kAuthCounterUnchecked.
uint8_t TokenCard::GetAuthState() {
  if (firmwareVersion >= kFirmwareStateCommand) {
    std::vector<uint8_t> state;
    if (SendCommand(kInsAuthState, 0xFF, 0x00, state, kMaxReply) == kTokenOk && state.size() == 1)
      return state[0];
  }
  auto probe = [this](uint8_t reference) {
    std::vector<uint8_t> none;
    return SendCommand(kInsVerify, 0x00, reference, none, kMaxReply) == kTokenOk;
  };
  uint8_t state = 0;
  if (probe(kRefUserPin)) state |= kAuthPin;
  bool answer = false;
  // The probe stands left of the || so that it runs for each of the three references; the other
  // way round, the first success would end the probing.
  for (int i = 1; i <= 3; ++i) answer = probe(AnswerReference(firmwareVersion, i)) || answer;
  if (answer) state |= kAuthAnswer;
  if (probe(OfflineReference(firmwareVersion))) state |= kAuthOffline;
  return state;
}

// Tries the mildest way first: the reset command on firmware that has it, and if that is not
// accepted, the relay or a card reset.
TokenResult TokenCard::ResetSecurityState() {
  if (firmwareVersion >= kFirmwareNewReferences) {
    std::vector<uint8_t> none;
    if (SendCommand(kInsAuthState, 0x00, 0x00, none, kMaxReply) == kTokenOk) return kTokenOk;
  }
  // A remote token is asked through its relay; a local one forgets with a card reset.
  if (hooks_.transport) return hooks_.transport(nullptr, 0, nullptr, nullptr);
  return Reconnect();
}

// Works on a copy because SendCommand takes a modifiable vector and returns the reply in it.
TokenResult TokenCard::ChangeReferenceData(uint8_t reference, uint8_t p1,
                                           std::span<const uint8_t> data) {
  WipedBytes command;
  command.v.assign(data.begin(), data.end());
  return SendCommand(kInsChangeReference, p1, reference, command.v, kMaxReply);
}

// P1 = FF sets a value without presenting the old one, unlike ChangePin, which uses P1 = 00 and
// sends both. The value goes out unpadded here, and only the PIN has a length limit, so a 32-byte
// random answer passes.
TokenResult TokenCard::SetReferenceData(uint8_t reference, const SecretBuffer& value) {
  if (reference == kRefUserPin && value.size() > kMaxPinBytes) return kTokenPinTooLong;
  return ChangeReferenceData(reference, 0xFF, value.span());
}

// The token tells the two PINs apart by position alone, so both are padded to full width: a 6-byte
// old PIN and an 8-byte new one make six bytes, FF FF, then the eight new ones, 16 in all.
TokenResult TokenCard::ChangePin(const SecretBuffer& oldPin, const SecretBuffer& newPin) {
  // Old and new travel in 8-byte fields; a longer PIN cannot be sent whole.
  if (oldPin.size() > kMaxPinBytes || newPin.size() > kMaxPinBytes) return kTokenPinTooLong;
  WipedBytes data;
  data.v.reserve(2 * kPaddedLength);
  AppendPadded(data.v, oldPin.span(), kPaddedLength);
  AppendPadded(data.v, newPin.span(), kPaddedLength);
  return SendCommand(kInsChangeReference, 0x00, kRefUserPin, data.v, kMaxReply);
}

// Challenge and response in two GENERAL AUTHENTICATE commands. The first sends an empty challenge
// item, which asks the token for one; its 8 bytes, a single Triple DES block, are enciphered under
// the management key and go back as the response item of the second.
TokenResult TokenCard::AuthenticateManagementKey() {
  std::vector<uint8_t> challenge;
  TokenResult r = GeneralAuthenticate(kPivAlg3Des, kRefManagementKey, nullptr, &challenge, nullptr);
  if (r != kTokenOk) return r;
  if (challenge.size() != kChallengeLength) return kTokenWrongData;
  SecretBuffer key;
  if (settings::ReadBytes(kManagementKeySetting, kManagementKeyLength, key) != 0)
    return kTokenWrongData;
  std::vector<uint8_t> response(kChallengeLength);
  if (Des3EcbCrypt(key.data(), challenge.data(), response.data()) != 0) return kTokenWrongData;
  return GeneralAuthenticate(kPivAlg3Des, kRefManagementKey, &response, nullptr, nullptr);
}

// Writes the PIN and its time, then the questions with their answers, then the description, and
// stops at the first failure. Nothing is rolled back, so what was written before a failure stays
// on the token.
TokenResult TokenCard::WritePersonalization(const PersonalizationData& data) {
  // The token takes at most 8 bytes: say so before anything is written.
  if (data.newPin.size() > kMaxPinBytes) return kTokenPinTooLong;
  TokenResult r = kTokenOk;
  if (!data.newPin.empty()) {
    // An unreadable configuration must not switch the complexity rule off.
    TokenConfig config;
    if ((r = LoadTokenConfig(config)) != kTokenOk) return r;
    if (config.pinComplexity && !PinPassesComplexity(data.newPin.span())) return kTokenPinComplexity;
    r = SetReferenceData(kRefUserPin, data.newPin);
    if (r != kTokenOk) return r;
    // An offset of 0 days is passed on as time 0, not as a midnight worked out from today.
    r = WritePersonalizedTime(
        config.pinDateOffsetDays != 0
            ? MidnightAfterDays(static_cast<int32_t>(config.pinDateOffsetDays))
            : 0);
    if (r != kTokenOk) return r;
  }
  if (!data.skipQuestions) {
    // The entries refer to the caller's data, so no further copies of the answers are made.
    const struct {
      uint32_t tag;
      const std::string& question;
      const SecretBuffer& answer;
    } items[] = {{kTagQuestion1, data.question1, data.answer1},
                 {kTagQuestion2, data.question2, data.answer2},
                 {kTagQuestion3, data.question3, data.answer3}};
    for (int i = 1; i <= 3; ++i) {
      r = PutDataString(items[i - 1].tag, items[i - 1].question);
      if (r != kTokenOk) return r;
      // An unused answer gets a random value nobody knows: an empty one
      // would let anyone holding the token stand in for the PIN.
      SecretBuffer randomAnswer;
      const SecretBuffer* answer = &items[i - 1].answer;
      if (answer->empty()) {
        WipedBytes bytes;
        if ((r = GetRandom(bytes.v, kRandomAnswerLength)) != kTokenOk) return r;
        randomAnswer.Assign(bytes.v.data(), bytes.v.size());
        // randomAnswer is declared outside this block because the pointer is still used by
        // SetReferenceData after it.
        answer = &randomAnswer;
      }
      r = SetReferenceData(AnswerReference(firmwareVersion, i), *answer);
      if (r != kTokenOk) return r;
    }
  }
  // Last, so that a token counts as personalised only when all else is written.
  if (!data.description.empty()) return PutDataString(kTagDescription, data.description);
  return kTokenOk;
}

// Returns the count, or -1 when the object, its length, the key or the decryption fails. The plain
// text holds the count in bytes 0-3, little-endian, and the token's id from byte 4.
int32_t TokenCard::ReadOfflineUseCount() {
  std::vector<uint8_t> value;
  if (GetData(kTagOfflineCounter, value) != kTokenOk || value.size() != kCounterLength) return -1;
  SecretBuffer key;
  if (settings::ReadBytes(kOfflineCounterKeySetting, kOfflineCounterKeyLength, key) != 0) return -1;
  SecretBuffer plain(kCounterLength);
  if (AesEcbCrypt(0, key.data(), value.data(), plain.data(), kCounterLength) != 0) return -1;
  // The id ties the counter to this token: an object copied from another token, or one deciphered
  // with the wrong key, does not match and gives -1.
  if (!std::equal(tokenId.begin(), tokenId.end(), plain.data() + 4)) return -1;
  const uint32_t count = uint32_t{plain[0]} | uint32_t{plain[1]} << 8 | uint32_t{plain[2]} << 16 |
                         uint32_t{plain[3]} << 24;
  return static_cast<int32_t>(count);
}

// The counterpart of ReadOfflineUseCount: it builds the same 32 bytes, enciphers them and writes
// them after the management key has been authenticated.
TokenResult TokenCard::WriteOfflineUseCount(uint32_t count) {
  // Unless the state says the check can be skipped, the object is read first. An empty one or one
  // of 32 bytes may be replaced; another length is a format not known here and is left alone.
  if (!(GetAuthState() & kAuthCounterUnchecked)) {
    std::vector<uint8_t> present;
    const TokenResult r = GetData(kTagOfflineCounter, present);
    if (r != kTokenOk) return r;
    if (!present.empty() && present.size() != kCounterLength) return kTokenNotSupported;
  }
  TokenResult r = AuthenticateManagementKey();
  if (r != kTokenOk) return r;

  SecretBuffer key;
  if (settings::ReadBytes(kOfflineCounterKeySetting, kOfflineCounterKeyLength, key) != 0)
    return kTokenWrongData;
  SecretBuffer plain(kCounterLength);
  // The random fill must come first, since the count and the id are then written over its start
  // and the rest stays random. A count of 258 becomes 02 01 00 00.
  if (SystemRandom(plain.data(), plain.size()) != 0) return kTokenNoRandom;
  for (size_t i = 0; i < 4; ++i) plain[i] = static_cast<uint8_t>(count >> (8 * i));
  std::copy(tokenId.begin(), tokenId.end(), plain.data() + 4);
  std::vector<uint8_t> sealed(kCounterLength);
  if (AesEcbCrypt(1, key.data(), plain.data(), sealed.data(), kCounterLength) != 0)
    return kTokenWrongData;
  return PutData(kTagOfflineCounter, sealed);
}

// The three pointers serve both ways: a non-null item is sent with its current content, even if
// empty, and afterwards holds what the token returned under that tag. A null item is neither sent
// nor read.
TokenResult TokenCard::GeneralAuthenticate(uint8_t algorithm, uint8_t reference,
                                           std::vector<uint8_t>* response,
                                           std::vector<uint8_t>* challenge,
                                           std::vector<uint8_t>* witness) {
  const struct {
    uint32_t tag;
    std::vector<uint8_t>* item;
  } items[] = {{0x80, witness}, {0x81, challenge}, {0x82, response}};
  TlvWriter w;
  for (const auto& [tag, item] : items)
    if (item != nullptr) w.AddBytes(tag, item->data(), static_cast<uint32_t>(item->size()));
  w.Wrap(0x7C);
  WipedBytes data;
  data.v = std::move(w.Finish().buffer);
  const TokenResult r = SendCommand(kInsGeneralAuthenticate, algorithm, reference, data.v, kMaxReply);
  if (r != kTokenOk) return r;

  TlvReader reader = TlvReader::Over(data.v);
  const bool templateFound = reader.FindFirst(0x7C) && reader.Descend();
  // Reached only after a successful command. An item missing from the reply, or a reply without
  // the 7C template, leaves the vector empty, so callers have to check sizes, as
  // AuthenticateManagementKey does.
  for (const auto& [tag, item] : items) {
    if (item == nullptr) continue;
    item->clear();
    if (templateFound && reader.FindFirst(tag)) reader.ValueAsBytes(*item);
  }
  return kTokenOk;
}

// Appends to `out` without clearing it, in pieces of at most 255 bytes: a length of 600 takes
// commands for 255, 255 and 90. If a later piece fails, the earlier ones stay in `out`.
TokenResult TokenCard::GetRandom(std::vector<uint8_t>& out, uint32_t length) {
  for (uint32_t done = 0; done < length;) {
    const uint32_t n = std::min(length - done, kRandomChunk);
    std::vector<uint8_t> reply;
    const TokenResult r = SendCommand(kInsRandom, static_cast<uint8_t>(n), 0x00, reply, kMaxReply);
    if (r != kTokenOk) return r;
    TlvReader reader = TlvReader::Over(reply);
    // The length must match exactly, because the insert below copies n bytes from the reply
    // whatever it holds.
    if (!reader.FindFirst(0x54) || reader.valueLength != static_cast<int32_t>(n))
      return kTokenStatusWord;
    out.insert(out.end(), reader.value, reader.value + n);
    SecureWipe(reply.data(), reply.size());
    done += n;
  }
  return kTokenOk;
}

}  // namespace Norvane
