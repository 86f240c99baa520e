// What a user or a caller proves to the token through NrUsbToken, and what
// the session keeps of it: the PIN and the security answers (cached
// encrypted for later sessions), the offline unlock within the token's
// limits, PIV GENERAL AUTHENTICATE with the server's approval, logging out,
// and two small operations that need a session: random bytes and the
// flash disk's default mode.
#include <algorithm>
#include <chrono>
#include <optional>

#include "core/token/session/nr_usb_token_impl.h"
#include "core/token/card/piv_slots.h"

namespace Norvane {
namespace {

// Key reference of the server's approval and the size of its answer.
constexpr uint8_t kRefApproval = 0xA7;
constexpr size_t kApprovalAnswerLength = 16;
// The value a reference is issued with: nothing, padded to 8 bytes.
constexpr size_t kEmptyValueLength = 8;
constexpr uint32_t kDefaultDiskMode = 1;

uint64_t SecondsSince1970() {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(now).count());
}

void ReportRetries(const TokenCard& card, int* retries) {
  if (retries != nullptr) *retries = card.retriesLeft;
}

}  // namespace

TokenResult NrUsbToken::VerifyPin(const SecretBuffer& pin, int* retries) {
  NrUsbTokenImpl& s = *impl_;
  BusyLockGuard lock(s.busyLock);
  TokenSessionGuard session(*this, 0);
  if (session.result() != kTokenOk) return session.result();

  const TokenResult r = s.card.VerifyUserPin(pin);
  if (r != kTokenOk) {
    ReportRetries(s.card, retries);
    return r;
  }
  SecretBuffer copy = pin.Clone();
  ProtectCachedSecret(true, copy, s.cachedPin);  // wipes the copy
  s.authFlags |= kSessionPin;
  return kTokenOk;
}

TokenResult NrUsbToken::ReadPinTriesLeft(int& tries) {
  NrUsbTokenImpl& s = *impl_;
  BusyLockGuard lock(s.busyLock);
  TokenSessionGuard session(*this, 0);
  if (session.result() != kTokenOk) return session.result();
  return s.card.ReadTriesLeft(kRefUserPin, tries);
}

// A token leaves the factory with the empty PIN.
TokenResult NrUsbToken::VerifyFactoryPin() { return VerifyPin(SecretBuffer{}); }

TokenResult NrUsbToken::VerifySecurityAnswer(const SecretBuffer& answer, int n, int* retries) {
  if (n < 1 || n > 3) return kTokenDataNotFound;
  NrUsbTokenImpl& s = *impl_;
  BusyLockGuard lock(s.busyLock);
  TokenSessionGuard session(*this, 0);
  if (session.result() != kTokenOk) return session.result();

  // An empty answer would be skipped by the card operation and pass
  // unchecked; the token is asked whether it holds the empty value.
  SecretBuffer presented = answer.Clone();
  if (presented.empty()) {
    presented.Resize(kEmptyValueLength);
    std::fill(presented.data(), presented.data() + presented.size(), 0xFF);
  }
  const TokenResult r =
      s.card.Verify(AnswerReference(s.card.firmwareVersion, n), presented.span());
  if (r != kTokenOk) {
    ReportRetries(s.card, retries);
    return r;
  }
  ProtectCachedSecret(true, presented, s.cachedAnswers[static_cast<size_t>(n - 1)]);
  s.authFlags |= kSessionAnswer;
  return kTokenOk;
}

TokenResult NrUsbToken::UseOfflineAccess(int mode) {
  NrUsbTokenImpl& s = *impl_;
  BusyLockGuard lock(s.busyLock);
  TokenSessionGuard session(*this, 0);
  if (session.result() != kTokenOk) return session.result();

  uint64_t deadline = 0;
  int32_t maxUses = 0;
  {
    TokenInfo info;
    GetTokenInfo(info, kInfoOffline);
    if (!info.valid) return kTokenPcscFailure;
    if (info.offlineDisabled != 0) return kTokenSecurityStatus;
    deadline = info.offlineDeadline;
    maxUses = info.offlineMaxUses;
  }

  TokenCard& card = s.card;
  std::optional<TokenResult> decided;
  {
    // Whatever it could make is what counts, so its result is not checked.
    TokenSessionGuard nested(*this, kSessionPin | kSessionAlternate | kSessionOffline);
    if ((s.authFlags & kSessionPin) == 0) {
      decided = kTokenSecurityStatus;
    } else if ((s.authFlags & kSessionOffline) != 0) {
      decided = kTokenOk;  // granted before: no further use is counted
    } else if ((s.authFlags & kSessionAlternate) != 0) {
      (void)card.WriteOfflineUseCount(0);  // the server approved this session
    } else if (SecondsSince1970() >= deadline || mode == kOfflineEnd) {
      (void)card.WriteOfflineUseCount(static_cast<uint32_t>(maxUses));
      decided = kTokenMethodBlocked;
    } else {
      // A counter that cannot be read or is another token's is no fresh
      // counter: starting it again at 0 would lift the limit.
      const int32_t count = card.ReadOfflineUseCount();
      if (count < 0 || count >= maxUses) decided = kTokenMethodBlocked;
      else if (card.WriteOfflineUseCount(static_cast<uint32_t>(count) + 1) != kTokenOk)
        decided = kTokenSecurityStatus;
    }
  }
  if (decided) return *decided;

  const TokenResult r = card.VerifyOfflineKey();
  if (r != kTokenOk) return r;
  s.offlineGranted = true;
  s.authFlags |= kSessionOffline;
  return kTokenOk;
}

TokenResult NrUsbToken::GeneralAuthenticate(uint8_t slotOrReference, uint8_t algorithm,
                                            std::vector<uint8_t>* response,
                                            std::vector<uint8_t>* challenge) {
  NrUsbTokenImpl& s = *impl_;
  BusyLockGuard lock(s.busyLock);
  TokenSessionGuard session(*this, 0);
  if (session.result() != kTokenOk) return session.result();

  TokenCard& card = s.card;
  const uint8_t reference =
      SlotKeyReference(slotOrReference, card.firmwareVersion >= kFirmwareExtendedSlots);
  const bool approvalAnswer = slotOrReference == kRefApproval && response != nullptr &&
                              response->size() == kApprovalAnswerLength;
  const TokenResult r = card.GeneralAuthenticate(algorithm, reference, response, challenge, nullptr);
  if (r != kTokenOk) return r;
  if (approvalAnswer) {
    s.altAuthSeen = true;
    s.authFlags |= kSessionAlternate;
  }
  return kTokenOk;
}

void NrUsbToken::Logout() {
  NrUsbTokenImpl& s = *impl_;
  BusyLockGuard lock(s.busyLock);
  s.ForgetCachedSecrets();
  if (s.sessionDepth == 0) (void)s.card.ResetSecurityState();
}

TokenResult NrUsbToken::GetRandom(std::span<uint8_t> buffer) {
  NrUsbTokenImpl& s = *impl_;
  BusyLockGuard lock(s.busyLock);
  TokenSessionGuard session(*this, 0);
  if (session.result() != kTokenOk) return session.result();

  std::vector<uint8_t> bytes;
  bytes.reserve(buffer.size());
  const TokenResult r = s.card.GetRandom(bytes, static_cast<uint32_t>(buffer.size()));
  if (r == kTokenOk) std::copy(bytes.begin(), bytes.end(), buffer.begin());
  SecureWipe(bytes.data(), bytes.size());
  return r;
}

TokenResult NrUsbToken::ResetMassStorageMode() { return SetMassStorageMode(kDefaultDiskMode); }

TokenResult NrUsbToken::SetMassStorageMode(uint32_t mode) {
  NrUsbTokenImpl& s = *impl_;
  BusyLockGuard lock(s.busyLock);
  TokenSessionGuard session(*this, kSessionPin | kSessionAlternate | kSessionOffline);
  if (!session.proceed()) return session.result();

  const MassStorageState state = s.card.GetMassStorageState();
  if (state.currentMode == 0) return kTokenNotSupported;
  if (state.currentMode == mode) return kTokenOk;
  return s.card.SetMassStorageMode(mode);
}

}  // namespace Norvane
