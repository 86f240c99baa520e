// Token sessions on NrUsbToken: binding to a token, nested sessions under
// the BusyLock inside one PC/SC transaction and one secure channel, the
// cached secrets, token lists and reader-change detection.
#include <algorithm>
#include <array>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <thread>

#include <PCSC/winscard.h>

#include "core/token/crypto/crypto.h"
#include "core/token/session/nr_usb_token_impl.h"
#include "core/token/codec/text.h"
#include "platform/settings.h"
#include "platform/system_random.h"

namespace Norvane {

// Reader entry 0 is PC/SC's pseudo-reader that reports readers coming and
// going; entries 1-10 are the readers.
struct ChangeWatch {
  static constexpr size_t kMaxStates = 11;
  SCARDCONTEXT context = 0;
  std::array<SCARD_READERSTATE, kMaxStates> readerStates{};
  uint32_t stateCount = 1;
  std::array<char, 512> readerNames{};
  int32_t changeCounter = 1;
};

namespace {

constexpr size_t kBuiltInValueLength = 8;
// The channel every session runs in.
constexpr size_t kCacheKeyLength = 32;
constexpr size_t kCounterBlockLength = 16;
constexpr char kPnpReader[] = "\\\\?PnP?\\Notification";
constexpr uint32_t kNoContextPause = 1000;

// The key of the cached secrets: they never leave the process, so a fresh
// random key per process serves. Null while the system random source
// fails (nothing is cached then); the next use tries again.
const SecretBuffer* CacheKey() {
  static std::mutex mutex;
  static SecretBuffer key;
  std::lock_guard lock(mutex);
  if (key.empty()) {
    InitCryptoLibrary();
    SecretBuffer k(kCacheKeyLength);
    if (SystemRandom(k.data(), k.size()) != 0) return nullptr;
    key = std::move(k);
  }
  return &key;
}

// Sort key of a list entry: role byte above the serial.
uint64_t ListKey(const TokenListEntry& e) {
  uint64_t key = e.tokenId[0];
  for (size_t i = 1; i < e.tokenId.size(); ++i) key = key << 8 | e.tokenId[i];
  return key;
}

void ZeroId(TokenId& id) { id.fill(0x00); }

// Empties the watch's reader list and fills it again with every reader
// (at most ten), their present states taken as the ones last seen.
void RebuildReaderStates(ChangeWatch& w) {
  w.readerStates = {};
  w.readerStates[0].szReader = kPnpReader;
  w.stateCount = 1;
  DWORD length = static_cast<DWORD>(w.readerNames.size());
  if (SCardListReaders(w.context, nullptr, w.readerNames.data(), &length) == SCARD_S_SUCCESS) {
    const char* end = w.readerNames.data() + std::min<size_t>(length, w.readerNames.size());
    for (const char* p = w.readerNames.data();
         p < end && *p != '\0' && w.stateCount < ChangeWatch::kMaxStates;
         p += std::strlen(p) + 1) {
      w.readerStates[w.stateCount].szReader = p;
      w.readerStates[w.stateCount].dwCurrentState = SCARD_STATE_UNAWARE;
      ++w.stateCount;
    }
  }
  if (SCardGetStatusChange(w.context, 0, w.readerStates.data(), w.stateCount) == SCARD_S_SUCCESS) {
    for (uint32_t i = 0; i < w.stateCount; ++i)
      w.readerStates[i].dwCurrentState = w.readerStates[i].dwEventState;
  }
}


// Whether the card turned the secret down, as opposed to a transport or
// card failure that says nothing about it.
bool SecretRefused(TokenResult r) {
  return r == kTokenVerifyFailed || r == kTokenMethodBlocked || r == kTokenWrongData ||
         r == kTokenPinTooLong;
}

// The session's PIN: the server token's built-in one, else the cached one
// (3 without). A refused PIN forgets the cached secrets; a failure on the
// way (card in use, reader gone) keeps them.
TokenResult VerifySessionPin(NrUsbTokenImpl& s) {
  TokenCard& card = s.card;
  TokenResult r;
  if (card.tokenId[0] == kRoleServer) {
    SecretBuffer pin;
    r = settings::ReadBytes(kServerPinSetting, kBuiltInValueLength, pin) == 0
            ? card.Verify(kRefUserPin, pin.span())
            : kTokenWrongData;
  } else {
    if (s.cachedPin.empty()) return kTokenSecurityStatus;
    SecretBuffer pin;
    ProtectCachedSecret(false, pin, s.cachedPin);
    r = card.VerifyUserPin(pin);
  }
  if (SecretRefused(r)) s.ForgetCachedSecrets();
  return r;
}

// The session's security answer: the cached one, else the built-in answer,
// which opens only a token without questions (3 otherwise). A refused
// answer forgets the cached secrets; other failures keep them.
TokenResult VerifySessionAnswer(NrUsbToken& token, NrUsbTokenImpl& s) {
  TokenCard& card = s.card;
  const auto cached = std::find_if(s.cachedAnswers.begin(), s.cachedAnswers.end(),
                                   [](const SecretBuffer& a) { return !a.empty(); });
  TokenResult r;
  if (cached != s.cachedAnswers.end()) {
    // Each answer is verified in its own position.
    std::array<SecretBuffer, 3> answers;
    const auto n = static_cast<size_t>(cached - s.cachedAnswers.begin());
    ProtectCachedSecret(false, answers[n], *cached);
    r = card.VerifySecurityAnswers(answers[0], answers[1], answers[2]);
  } else {
    TokenInfo info;
    token.GetTokenInfo(info, kInfoDescription | kInfoQuestions);
    const bool anyQuestion = std::any_of(info.questions.begin(), info.questions.end(),
                                         [](const std::string& q) { return !q.empty(); });
    if (!info.valid || (info.personalized && info.noQuestions) || anyQuestion)
      return kTokenSecurityStatus;
    SecretBuffer answer;
    if (settings::ReadBytes(kDefaultAnswerSetting, kBuiltInValueLength, answer) != 0) {
      r = kTokenWrongData;
    } else {
      const SecretBuffer none;
      r = card.VerifySecurityAnswers(answer, none, none);
      if (r == kTokenOk) ProtectCachedSecret(true, answer, s.cachedAnswers[0]);
    }
  }
  if (SecretRefused(r)) s.ForgetCachedSecrets();
  return r;
}

}  // namespace

// --- cached secrets -----------------------------------------------------------

void ProtectCachedSecret(bool encrypt, SecretBuffer& text, SecretBuffer& cached) {
  SecretBuffer& from = encrypt ? text : cached;
  SecretBuffer& to = encrypt ? cached : text;
  to.Clear();
  const SecretBuffer* cacheKey = CacheKey();
  if (from.empty() || cacheKey == nullptr || (!encrypt && from.size() <= kCounterBlockLength)) {
    if (encrypt) text.Clear();
    return;
  }
  // Every cached secret has its own random counter block, kept in front of
  // its ciphertext: under one key, two secrets must never share keystream.
  const SecretBuffer& key = *cacheKey;
  uint8_t counter[kCounterBlockLength];
  if (encrypt) {
    if (SystemRandom(counter, sizeof(counter)) != 0) {
      text.Clear();
      return;
    }
  } else {
    std::memcpy(counter, from.data(), sizeof(counter));
  }
  const size_t head = encrypt ? 0 : kCounterBlockLength;
  const size_t length = from.size() - head;
  SecretBuffer out(length + (encrypt ? kCounterBlockLength : 0));
  uint8_t* const body = out.data() + (encrypt ? kCounterBlockLength : 0);
  if (encrypt) std::memcpy(out.data(), counter, sizeof(counter));
  const int r = AesCtrCrypt(encrypt ? 1 : 0, key.data(), counter, from.data() + head, body,
                            static_cast<uint32_t>(length));
  SecureWipe(counter, sizeof(counter));
  if (r == 0) to = std::move(out);
  if (encrypt) text.Clear();
}

// --- NrUsbTokenImpl -----------------------------------------------------------

NrUsbTokenImpl::NrUsbTokenImpl() = default;

NrUsbTokenImpl::~NrUsbTokenImpl() = default;  // the card empties its cache and disconnects

void NrUsbTokenImpl::ForgetCachedSecrets() {
  cachedPin.Clear();
  for (SecretBuffer& a : cachedAnswers) a.Clear();
  authFlags = 0;
  offlineGranted = false;
  altAuthSeen = false;
}

// --- guards -------------------------------------------------------------------

TokenSessionGuard::TokenSessionGuard(NrUsbToken& token, int flags)
    : token_(&token), result_(token.BeginSession(flags)) {
  proceed_ = result_ == kTokenOk || result_ == kTokenSecurityStatus || result_ == kTokenVerifyFailed;
}

TokenSessionGuard::~TokenSessionGuard() { (void)ReleaseLocked(); }

TokenResult TokenSessionGuard::ReleaseLocked() {
  if (token_ == nullptr) return kTokenOk;
  NrUsbToken* token = token_;
  token_ = nullptr;
  return token->EndSession();  // takes the token's lock
}

// --- NrUsbToken -----------------------------------------------------------------

NrUsbToken::NrUsbToken() : impl_(std::make_unique<NrUsbTokenImpl>()) {}

NrUsbToken::~NrUsbToken() {
  if (impl_->sessionDepth > 0) {
    impl_->sessionDepth = 1;
    (void)EndSession();
  }
  if (impl_->changeWatch && impl_->changeWatch->context != 0)
    SCardReleaseContext(impl_->changeWatch->context);
  impl_.reset();
}

TokenResult NrUsbToken::BeginSession(int flags) {
  NrUsbTokenImpl& s = *impl_;
  BusyLockGuard lock(s.busyLock);
  TokenCard& card = s.card;

  if (s.sessionDepth == 0) {
    if (IsNullTokenId(s.tokenId)) return kTokenPcscFailure;
    const TokenResult r = card.ConnectToken(kTokenTypeAny, s.tokenId, false);
    if (r != kTokenOk) return r;
  }
  if (s.sessionDepth++ == 0) {
    // From here on the caller's EndSession undoes what was begun.
    TokenResult r = card.BeginTransaction();
    if (r == kTokenOk) r = card.OpenSecureChannel(nullptr, kSessionChannel);
    if (r != kTokenOk) return r;
  }

  auto wanted = [&](int flag) { return (flags & flag) != 0 && (s.authFlags & flag) == 0; };
  TokenResult remembered = kTokenOk;

  if (wanted(kSessionAlternate) && s.altAuthSeen && (card.GetAuthState() & kAuthAlternate) != 0)
    s.authFlags |= kSessionAlternate;

  if (wanted(kSessionPin)) {
    const TokenResult r = VerifySessionPin(s);
    if (r != kTokenOk) return r;
    s.authFlags |= kSessionPin;
  }

  if (wanted(kSessionOffline) && s.offlineGranted) {
    const TokenResult r = card.VerifyOfflineKey();
    if (r == kTokenOk) s.authFlags |= kSessionOffline;
    else remembered = r;
  }

  if (wanted(kSessionAnswer)) {
    const TokenResult r = VerifySessionAnswer(*this, s);
    if (r != kTokenOk) return r;
    s.authFlags |= kSessionAnswer;
    remembered = kTokenOk;
  }

  if (wanted(kSessionManagementKey)) {
    const TokenResult r = card.AuthenticateManagementKey();
    if (r != kTokenOk) return r;
    s.authFlags |= kSessionManagementKey;
    remembered = kTokenOk;
  } else if (remembered != kTokenOk) {
    return remembered;
  }

  return (s.authFlags & flags) == flags ? kTokenOk : kTokenSecurityStatus;
}

TokenResult NrUsbToken::UpdateGroupNames(const std::vector<GroupEntry>& edited) {
  NrUsbTokenImpl& s = *impl_;
  BusyLockGuard lock(s.busyLock);
  if (s.sessionDepth == 0) return kTokenPcscFailure;
  // Group names are the Master's to change: only with its PIN and answers
  // verified in this session, whatever a nested level's result said.
  constexpr int kNeeded = kSessionPin | kSessionAnswer;
  if ((s.authFlags & kNeeded) != kNeeded) return kTokenSecurityStatus;
  return s.card.UpdateGroupNames(edited);
}

uint8_t NrUsbToken::LastRetriesLeft() const { return impl_->card.retriesLeft; }

TokenResult NrUsbToken::EndSession() {
  NrUsbTokenImpl& s = *impl_;
  BusyLockGuard lock(s.busyLock);
  if (s.sessionDepth == 0) return kTokenOk;
  if (--s.sessionDepth > 0) return s.sessionDepth;

  TokenCard& card = s.card;
  // PINs verified here must not stay verified for the next process: when
  // the card does not reset its security state, the card itself is reset.
  const bool stateReset = card.ResetSecurityState() == kTokenOk;
  s.authFlags = 0;
  if (card.channelMode != 0) card.CloseSecureChannel();
  card.channelMode = 0;
  card.ClearDataObjectCache();
  (void)card.EndTransaction();
  // The card is left to others; the next session searches the readers again.
  return card.Disconnect(!stateReset);
}

TokenResult NrUsbToken::Connect(TokenType filter) {
  NrUsbTokenImpl& s = *impl_;
  std::vector<TokenListEntry> list;
  {
    BusyLockGuard lock(s.busyLock);
    if (s.sessionDepth > 0) return kTokenInUse;
    ReadConnectedTokens(list, s.card, filter);
    if (!list.empty() && list.front().tokenId == s.card.tokenId) {
      RefreshState();
      return kTokenOk;
    }
  }
  for (const TokenListEntry& e : list)
    if (SelectToken(e.tokenId) == kTokenOk) return kTokenOk;

  BusyLockGuard lock(s.busyLock);
  ZeroId(s.tokenId);
  ZeroId(s.masterId);
  return kTokenNoneConnected;
}

TokenResult NrUsbToken::SelectToken(const TokenId& id) {
  NrUsbTokenImpl& s = *impl_;
  BusyLockGuard lock(s.busyLock);
  if (id == s.tokenId) return kTokenOk;
  if (s.sessionDepth > 0) return kTokenInUse;
  const TokenResult r = s.card.ConnectToken(kTokenTypeAny, id, false);
  if (r == kTokenOk) {
    RefreshState();
    return kTokenOk;
  }
  s.typeCode = 0;
  s.typeFlags = 0;
  ZeroId(s.tokenId);
  ZeroId(s.masterId);
  return r;
}

void NrUsbToken::RefreshState() {
  NrUsbTokenImpl& s = *impl_;
  BusyLockGuard lock(s.busyLock);
  TokenCard& card = s.card;
  // The identity comes from the SELECT just made; the card reads below
  // fall back to their defaults when the transaction cannot be had.
  CardTransactionGuard transaction(card);
  s.tokenId = card.tokenId;
  s.masterId = *card.GetMasterId();
  s.firmwareVersion = static_cast<uint8_t>(card.firmwareVersion);
  s.brandModel = card.model == 1;
  std::string name;
  card.ReadTypeName(s.typeFlags, s.typeCode, name);
  s.typeName = ApplyTokenWording(std::move(name));

  s.ForgetCachedSecrets();
  if (transaction.result() == kTokenOk && s.sessionDepth == 0) (void)card.ResetSecurityState();
}

TokenResult NrUsbToken::TransmitApdu(const uint8_t* command, uint32_t commandLength,
                                     uint8_t* reply, uint32_t* replyLength) {
  NrUsbTokenImpl& s = *impl_;
  BusyLockGuard lock(s.busyLock);
  if (s.sessionDepth == 0) return kTokenPcscFailure;
  if (command != nullptr && reply != nullptr && replyLength != nullptr)
    return s.card.Transmit(command, commandLength, reply, *replyLength);
  (void)s.card.ResetSecurityState();
  return kTokenOk;
}

bool NrUsbToken::WaitForChange(int32_t& counter, uint32_t timeoutMs) {
  NrUsbTokenImpl& s = *impl_;
  BusyLockGuard lock(s.busyLock);  // for the whole wait
  if (!s.changeWatch) s.changeWatch = std::make_unique<ChangeWatch>();
  ChangeWatch& w = *s.changeWatch;

  const int32_t seen = counter;
  counter = w.changeCounter;
  const bool result = seen != w.changeCounter;

  if (w.context == 0) {
    SCARDCONTEXT context = 0;
    if (SCardEstablishContext(SCARD_SCOPE_USER, nullptr, nullptr, &context) != SCARD_S_SUCCESS) {
      std::this_thread::sleep_for(
          std::chrono::milliseconds(std::min(timeoutMs, kNoContextPause)));
      return result;
    }
    w.context = context;
    // PC/SC reports readers coming and going only while a wait runs, so a
    // fresh watch reads the reader list at once; that counts as a change.
    RebuildReaderStates(w);
    counter = ++w.changeCounter;
    return true;
  }
  if (result) return true;

  w.readerStates[0].szReader = kPnpReader;
  const LONG r = SCardGetStatusChange(w.context, timeoutMs, w.readerStates.data(), w.stateCount);
  if (r == SCARD_E_TIMEOUT) return result;
  if (r != SCARD_S_SUCCESS) {
    SCardReleaseContext(w.context);
    w.context = 0;
    w.stateCount = 1;
    counter = ++w.changeCounter;
    return true;
  }

  bool changed = (w.readerStates[0].dwEventState & SCARD_STATE_CHANGED) != 0;
  for (uint32_t i = 1; i < w.stateCount; ++i) {
    const SCARD_READERSTATE& e = w.readerStates[i];
    if (((e.dwCurrentState ^ e.dwEventState) & SCARD_STATE_PRESENT) != 0) changed = true;
  }
  RebuildReaderStates(w);
  if (changed) {
    counter = ++w.changeCounter;
    return true;
  }
  return result;
}

// --- token lists ----------------------------------------------------------------

bool AddTokenListEntry(TokenCard& card, TokenType filter, std::vector<TokenListEntry>& list) {
  const TokenType type = TokenTypeOfRole(card.tokenId[0]);
  if (!TokenTypeMatches(type, filter)) return false;
  // Server tokens serve the server's own work and are listed only for it.
  if (card.tokenId[0] == kRoleServer && filter != kTokenTypeServer) return false;
  list.push_back({type, card.tokenId, static_cast<uint8_t>(card.firmwareVersion)});
  return true;
}

void ReadConnectedTokens(std::vector<TokenListEntry>& list, TokenCard& card, TokenType filter) {
  list.clear();
  std::optional<unsigned> first;
  for (unsigned index = 1; card.ReadConnectedToken(index, false) == kTokenOk; ++index) {
    if (!first) first = index;
    AddTokenListEntry(card, filter, list);
  }
  // The scan ends on the first token by position, which also picks up the
  // one in reader 0.
  unsigned index = 0;
  if (card.ReadConnectedToken(index, false) == kTokenOk && (!first || index != *first))
    AddTokenListEntry(card, filter, list);
  std::stable_sort(list.begin(), list.end(), [](const TokenListEntry& a, const TokenListEntry& b) {
    return ListKey(a) > ListKey(b);
  });
}

std::vector<TokenListEntry> ListConnectedTokens(TokenType filter) {
  std::vector<TokenListEntry> list;
  TokenCard card;
  ReadConnectedTokens(list, card, filter);
  return list;  // the card is emptied, let go and released with it
}

}  // namespace Norvane
