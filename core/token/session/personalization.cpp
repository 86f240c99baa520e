// Personalisation of the session's token (PIN, description, contact texts
// and security questions, or only a PIN change), PIV slot keys on it, and
// whether another connected token is registered to it as its Master.
#include <algorithm>
#include <chrono>

#include "core/token/session/nr_usb_token_impl.h"
#include "core/token/session/personalize_request.h"

namespace Norvane {
namespace {

// Shortest PIN and shortest answer, in characters.
constexpr size_t kMinPinCharacters = 4;
constexpr size_t kMinAnswerCharacters = 4;
constexpr uint8_t kLoadChain = 1;           // P1 of PutGroupKey: the record becomes the chain key

constexpr char kStatusUnknown[] = "N/A";
constexpr char kStatusGrandMaster[] = "Not registered";
constexpr char kStatusRegisteredOpen[] = "Currently registered (";
constexpr char kStatusRegisteredClose[] = ")";
constexpr char kStatusUnregistered[] = "Not yet registered";

uint64_t SecondsSince1970() {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(now).count());
}

size_t Characters(const SecretBuffer& text) { return Utf8CharacterCount(text.span()); }

TokenId IdOfRecord(const KeyRecordBytes& record) {
  TokenId id;
  std::copy_n(record.begin(), id.size(), id.begin());
  return id;
}

std::string RegistrationText(const TokenInfo& target) {
  if (target.type == kTokenTypeGrandMaster) return kStatusGrandMaster;
  if (target.registered) return kStatusRegisteredOpen + target.masterName + kStatusRegisteredClose;
  return kStatusUnregistered;
}

}  // namespace

bool PersonalizeRequestAllowed(const PersonalizeRequest& request, bool personalized) {
  if (!personalized && (request.name.empty() || request.pin.empty())) return false;
  if (!request.pin.empty() && Characters(request.pin) < kMinPinCharacters) return false;
  const struct {
    const std::string& question;
    const SecretBuffer& answer;
  } pairs[] = {{request.question1, request.answer1},
               {request.question2, request.answer2},
               {request.question3, request.answer3}};
  // A question needs an answer that cannot be guessed from the empty value.
  return std::none_of(std::begin(pairs), std::end(pairs), [](const auto& p) {
    return (!p.question.empty() || !p.answer.empty()) && Characters(p.answer) < kMinAnswerCharacters;
  });
}

TokenResult NrUsbToken::Personalize(const PersonalizeRequest& request) {
  NrUsbTokenImpl& s = *impl_;
  BusyLockGuard lock(s.busyLock);
  const bool pinChangeOnly = request.name.empty() && request.question1.empty() &&
                             request.question2.empty() && request.question3.empty();
  // The card refuses the writes that the missing authentications forbid. A
  // PIN change asks for no answer: a token personalised without answers
  // holds a random one, and presenting the built-in answer there would
  // only spend a try and forget the verified PIN.
  TokenSessionGuard session(*this, kSessionPin | kSessionAlternate | kSessionOffline |
                                       (pinChangeOnly ? 0 : kSessionAnswer));
  if (!session.proceed()) return session.result();

  TokenInfo info;
  GetTokenInfo(info, kInfoIdentity | kInfoDescription | kInfoQuestions);
  if (info.type == kTokenTypeServer || !info.valid) return kTokenPcscFailure;
  const bool personalized = info.personalized;
  if (!PersonalizeRequestAllowed(request, personalized)) return kTokenWrongData;
  // Changing to no PIN at all would leave the token open to anyone.
  if (pinChangeOnly && request.pin.empty()) return kTokenWrongData;

  // A token not yet personalised still holds the empty values.
  if ((s.authFlags & kSessionPin) == 0) {
    if (personalized) return kTokenSecurityStatus;
    const TokenResult r = VerifyFactoryPin();
    if (r != kTokenOk) return r;
  }
  if (!pinChangeOnly && (s.authFlags & kSessionAnswer) == 0) {
    if (personalized) return kTokenSecurityStatus;
    const TokenResult r = VerifySecurityAnswer(SecretBuffer{}, 1);
    if (r != kTokenOk) return r;
  }

  TokenCard& card = s.card;
  TokenResult r;
  if (pinChangeOnly) {
    SecretBuffer current;
    ProtectCachedSecret(false, current, s.cachedPin);
    r = card.ChangePin(current, request.pin);
    current.Clear();
    if (r != kTokenOk) return r;
    // Later sessions verify the new PIN, not the one it replaced.
    SecretBuffer fresh = request.pin.Clone();
    ProtectCachedSecret(true, fresh, s.cachedPin);
    return card.WritePersonalizedTime(SecondsSince1970());
  }

  const bool noAnswers = request.answer1.empty() && request.answer2.empty() && request.answer3.empty();
  PersonalizationData data;
  data.skipQuestions = false;
  data.newPin = request.pin.Clone();
  data.description = request.name;
  data.question1 = noAnswers ? std::string(kNoQuestionsText) : request.question1;
  data.answer1 = request.answer1.Clone();
  data.question2 = request.question2;
  data.answer2 = request.answer2.Clone();
  data.question3 = request.question3;
  data.answer3 = request.answer3.Clone();
  // Without answers, answer 1 keeps the random value written here: an
  // empty answer would let anyone holding the token stand in for the PIN.
  if ((r = card.WritePersonalization(data)) != kTokenOk) return r;
  if ((r = card.WritePersonalizedTime(SecondsSince1970())) != kTokenOk) return r;
  // The list also holds group names: write it back only when it was read.
  GroupList contacts;
  if ((r = card.LoadGroupList(true, contacts)) != kTokenOk) return r;
  contacts.email = request.email;
  contacts.phone = request.phone;
  if ((r = card.WriteGroupList(contacts, true, false)) != kTokenOk) return r;
  // What follows asks for the new PIN.
  Logout();
  return kTokenOk;
}

TokenResult NrUsbToken::WriteContactTexts(const std::string& email, const std::string& phone) {
  NrUsbTokenImpl& s = *impl_;
  BusyLockGuard lock(s.busyLock);
  TokenSessionGuard session(*this, kSessionPin);
  if (session.result() != kTokenOk) return session.result();
  // The list also holds group names: write it back only when it was read.
  GroupList contacts;
  TokenResult r = s.card.LoadGroupList(true, contacts);
  if (r != kTokenOk) return r;
  contacts.email = email;
  contacts.phone = phone;
  return s.card.WriteGroupList(contacts, true, false);
}

TokenResult NrUsbToken::InstallSlotKey(SlotKeyRequest& request) {
  BusyLockGuard lock(impl_->busyLock);
  TokenSessionGuard session(*this, kSessionPin | kSessionManagementKey);
  if (session.result() != kTokenOk) return session.result();
  return impl_->card.InstallSlotKey(request);
}

TokenResult NrUsbToken::GetRegistrationStatus(NrUsbToken& target, std::string* statusText) {
  if (statusText != nullptr) *statusText = kStatusUnknown;
  NrUsbTokenImpl& master = *impl_;
  NrUsbTokenImpl& other = *target.impl_;
  // One token on two handles would wait for its own transaction.
  if (&master == &other || master.tokenId == other.tokenId) return kTokenPcscFailure;

  TokenInfo info;
  target.GetTokenInfo(info, kInfoIdentity | kInfoRegistration);
  if (!info.valid) return kTokenPcscFailure;

  BusyLockGuard lock(master.busyLock);
  if (master.card.ConnectToken(kTokenTypeAny, master.tokenId, false) != kTokenOk ||
      other.card.ConnectToken(kTokenTypeAny, other.tokenId, false) != kTokenOk)
    return kTokenPcscFailure;
  TokenSessionGuard session(*this, master.typeCode);
  if (session.result() != kTokenOk) return session.result();
  if (!IsMasterRole(master.card.tokenId[0])) return kTokenPcscFailure;

  const TokenResult result = other.card.CheckRegistration(master.card);
  if (statusText != nullptr) *statusText = RegistrationText(info);
  return result;
}

TokenResult TokenCard::CheckRegistration(TokenCard& master) {
  CardTransactionGuard masterHold(master);
  if (masterHold.result() != kTokenOk) return masterHold.result();
  const TokenConfig config = ReadTokenConfig();
  // A Master above the registering one reaches the token's records through
  // the registering Master's own record.
  TokenResult r;
  if (IdOfRecord(config.keyRecord1) == *master.GetMasterId() &&
      (r = master.PutGroupKey(config.keyRecord1, kLoadChain)) != kTokenOk)
    return r;
  if ((r = master.PutGroupKey(config.keyRecord3, kLoadChain)) != kTokenOk) return r;

  CardTransactionGuard relay(*this, &master, true);
  if (relay.result() != kTokenOk) return relay.result();
  return OpenRelayedChannel(master, kRegisteredChannel) == kTokenOk ? kTokenOk
                                                                         : kTokenNotRegistered;
}

}  // namespace Norvane
