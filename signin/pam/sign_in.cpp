/*
 * Turns a typed PIN and a connected token into the account password that the PAM module hands on.
 * OpenAccountPassword drives it: record and permission first, then token selection, then
 * PinApprovalCheck, and only after that is the password opened from the record. PinApprovalCheck
 * verifies the PIN before it asks the server, so a wrong PIN ends the attempt without network
 * traffic. The token object carries its state through these steps, so their order matters; logging
 * out is left to the caller.
 */
#include "signin/pam/sign_in.h"

#include <algorithm>

#include "core/net/nrv_connection.h"
#include "core/net/proxy_info.h"
#include "core/net/server_address.h"
#include "signin/records/account_password.h"
#include "signin/records/account_record.h"

namespace Norvane::signin {
namespace {

constexpr size_t kPinCharacters = 8;

// The next code point of UTF-8 text; a byte that starts no valid sequence
// counts as one character of its own.
uint32_t NextCodePoint(const uint8_t* p, size_t size, size_t& i) {
  const uint8_t b = p[i];
  size_t n = b < 0x80 ? 0 : (b & 0xE0) == 0xC0 ? 1 : (b & 0xF0) == 0xE0 ? 2 : (b & 0xF8) == 0xF0 ? 3 : 0;
  if (b >= 0x80 && n == 0) {
    ++i;
    return b;
  }
  // The mask keeps the lead byte's payload bits: 0x1F, 0x0F or 0x07 for n of 1, 2 or 3. C3 A9
  // gives 3, then 3 << 6 | 0x29 = 0xE9.
  uint32_t cp = n == 0 ? b : b & (0x3F >> n);
  for (size_t k = 1; k <= n; ++k) {
    // A cut-off or broken sequence consumes just its lead byte, so the bytes after it are read
    // again as characters of their own.
    if (i + k >= size || (p[i + k] & 0xC0) != 0x80) {
      ++i;
      return b;
    }
    cp = cp << 6 | (p[i + k] & 0x3F);
  }
  i += n + 1;
  return cp;
}

// The approval result of the token's server for this session.
uint32_t AskServer(NrUsbToken& token, const TokenInfo& info) {
  ServerAddress address;
  // An unusable address gives the same result as an unreachable server, which still lets
  // PinApprovalCheck try offline access.
  if (!ParseServerAddress(info.vaultServer, address)) return kApprovalNotConnected;
  NrvConnection connection;
  // Direct only: proxy discovery would follow the environment of a
  // process a user partly controls.
  if (connection.OpenChannel(ProxyInfo{}, address.host, address.port, kApprovalTimeoutMs) != 0)
    return kApprovalNotConnected;
  const uint32_t approval = connection.ServerAuthenticateToken(token);
  (void)connection.Disconnect();
  return approval;
}

std::string Digit(int tries) { return std::string(1, static_cast<char>('0' + std::clamp(tries, 0, 9))); }

}  // namespace

SecretBuffer PinFromText(const SecretBuffer& text) {
  SecretBuffer pin(kPinCharacters);
  size_t n = 0;
  // NextCodePoint moves i on by at least one byte, so the loop ends. E2 82 AC is one character,
  // 0x20AC, stored as 0xAC.
  for (size_t i = 0; i < text.size() && n < kPinCharacters;)
    pin[n++] = static_cast<uint8_t>(NextCodePoint(text.data(), text.size(), i) & 0xFF);
  pin.Resize(n);
  return pin;
}

AccountResult PinApprovalCheck(NrUsbToken& token, const TokenInfo& info, uint8_t flags, const SecretBuffer* pinText,
                               int& tries) {
  if ((flags & ~kVerifyKnown) != 0) return kAccountUnsupported;
  if (pinText != nullptr) {
    const SecretBuffer pin = PinFromText(*pinText);
    const TokenResult r = token.VerifyPin(pin, &tries);
    if (r == kTokenMethodBlocked) return kAccountPinBlocked;
    if (r != kTokenOk) return kAccountWrongPin;
  }
  uint32_t approval = kApprovalNotConnected;
  if ((flags & (kVerifyServer | kVerifyServerOrOffline)) != 0) {
    approval = AskServer(token, info);
    // Zero means approved. When both server flags are set, a refusal ends here and offline access
    // is not tried.
    if ((flags & kVerifyServer) != 0 && approval != 0) return kAccountApproval;
  }
  // The token itself decides from the server's result whether offline use is allowed.
  if ((flags & kVerifyServerOrOffline) != 0 && token.UseOfflineAccess(static_cast<int>(approval)) != kTokenOk)
    return kAccountApproval;
  return kAccountOk;
}

std::string VerificationMessage(AccountResult code, std::string_view typeName, int tries) {
  const std::string name(typeName);
  switch (code) {
    case kAccountWrongPin:
      return "The " + name + " PIN you entered was incorrect. There are " + Digit(tries) + " tries remaining.";
    case kAccountPinBlocked:
      return "The " + name + " PIN has been blocked because it was entered wrong too many times.";
    case kAccountNoPermission:
      return "The " + name + " does not have permission to unlock this Windows account.";
    case kAccountApproval:
      return "There was an error while requesting remote approval from the server for this " + name +
             ". Please check your Internet connectivity and try again.";
    case kAccountUnsupported:
      return "This software does not support the type of verification required by the " + name + ".";
    default:
      return {};
  }
}

AccountResult OpenAccountPassword(NrUsbToken& token, const TokenInfo& info, std::string_view user,
                                  const SecretBuffer* pinText, SecretBuffer& password, int& tries) {
  password.Clear();
  AccountRecord record;
  // Only an absent record stops here; a stale one goes on to the later checks.
  if (AccountRecordLoad(user, record) == kRecordAbsent) return kAccountNoPermission;
  uint8_t flags = 0;
  if (!TokenMayUseAccount(record, info, &flags)) return kAccountNoPermission;
  if ((flags & kVerifyPin) != 0 && pinText == nullptr) return kAccountNoPermission;
  if (token.SelectToken(info.tokenId) != kTokenOk) return kAccountFailure;
  if (const AccountResult r = PinApprovalCheck(token, info, flags, pinText, tries); r != kAccountOk) return r;
  // Every failure to open the record's password is reported as missing permission, whatever its
  // own code.
  return OpenRecordPassword(token, user, record, password) == kAccountOk ? kAccountOk : kAccountNoPermission;
}

}  // namespace Norvane::signin
