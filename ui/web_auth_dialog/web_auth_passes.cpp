// The worker passes of the sign-in: they touch the dialog's plain fields,
// the controller's token session and its connection, never a window.
#include <memory>

#include "core/net/server_address.h"
#include "core/token/codec/text.h"
#include "platform/busy_lock.h"
#include "ui/portal/account_form.h"
#include "ui/policy/policy_values.h"
#include "ui/soft_token_chooser/soft_token_chooser.h"
#include "ui/soft_token_dialog/soft_token_query.h"
#include "ui/texts/texts.h"
#include "ui/usb_token_dialog/usb_token_query.h"
#include "ui/web_auth_dialog/web_auth_dialog.h"

namespace Norvane {
namespace {

constexpr uint32_t kRefreshTimeoutMs = 2000;
constexpr uint32_t kSignInTimeoutMs = 8000;
constexpr uint32_t kOwnServerTimeoutMs = 100000;
constexpr uint32_t kUnreachable = 1460;
constexpr uint32_t kNoServerCheck = 50;
constexpr int kLookFlags = kInfoDescription | 0x01;
constexpr int kRefreshFlags = kInfoOffline | kInfoDescription | 0x01;
constexpr uint8_t kTypeServerApproval = 0x08;
constexpr uint8_t kTypeOffline = 0x10;
constexpr uint8_t kTypeQuestions = 0x04;
constexpr uint8_t kFirmwareServerCheck = 113;

// A value-initialised id stands for "no token" throughout these passes.
bool IsNull(const TokenId& id) { return id == TokenId{}; }

}  // namespace

// Runs the one pass that phase_ selects. An old server message is dropped and both results are
// zeroed first, so whatever is read afterwards belongs to this pass. A phase without a case leaves
// both at 0.
void CWebAuthDlg::SignInThread() {
  (void)serverMessage_.Take();
  verifyResult_ = 0;
  loginResult_ = 0;
  switch (phase_) {
    case kPhaseLook:
      LookPass();
      break;
    case kPhaseRefresh:
      loginResult_ = ConnectAndRefresh(kRefreshTimeoutMs);
      break;
    case kPhaseUsbSignIn:
      UsbSignInPass();
      break;
    case kPhaseSoftSignIn:
      SoftSignInPass();
      break;
    default:
      break;
  }
}

void CWebAuthDlg::LookPass() {
  // A stored soft token is looked up only while none is chosen, so a choice already made is not
  // overwritten by the first entry of the list.
  if (!url_.hardwareSession && IsNull(softToken_.tokenId)) {
    const auto stored = gui_.Connection().ListSoftTokens(url_.host, url_.port);
    if (!stored.empty()) {
      softToken_ = stored.front();
      firstPass_ = true;
    }
  }
  if (url_.softSession) return;
  NrUsbToken& token = gui_.Token();
  if (!token.WaitForChange(changeCounter_, 0)) return;
  TokenInfo info;
  // When the connect fails, info keeps its defaults and still goes through the comparison below,
  // which is how a token that has gone replaces the old record.
  if (token.Connect(kTokenTypeAny) == kTokenOk) token.GetTokenInfo(info, kLookFlags);
  // The same token seen again keeps its record, including details read by a refresh that this
  // shorter look does not ask for. For a different one, clearing lastTokenId_ makes
  // ConnectAndRefresh do its per-token work again.
  if (info.valid != tokenInfo_.valid || info.tokenId != tokenInfo_.tokenId) {
    firstPass_ = true;
    lastTokenId_ = TokenId{};
    tokenInfo_ = std::move(info);
  }
}

// Returns only the connection's error. Trouble while refreshing the token or asking its own server
// does not show here; the latter is left in serverAuthResult_. The costly work runs once per token
// id, remembered in lastTokenId_, which the USB and soft branches share.
uint32_t CWebAuthDlg::ConnectAndRefresh(uint32_t timeoutMs) {
  NrvConnection& connection = gui_.Connection();
  const SessionLoginState& login = connection.session->login;
  if (!(login.connected && login.homeHost == url_.host && login.homePort == url_.port)) {
    // The lock covers just this block, because ReceiveManagementChanges further down takes it
    // itself.
    BusyLockGuard hold(*connection.sessionLock);
    const uint32_t result = connection.Connect(url_.host, url_.port, timeoutMs);
    if (result != 0) return result;
  }
  if (tokenInfo_.valid && passStep_ == kStepUsbPin) {
    if (tokenInfo_.tokenId == lastTokenId_) return 0;
    lastTokenId_ = tokenInfo_.tokenId;
    (void)connection.ReceiveManagementChanges(gui_.Token());  // takes the lock itself
    int flags = kRefreshFlags | (identityText_.empty() ? 0 : kInfoGroups);
    // The type code tested here comes from the previous read, since the flags must be settled
    // before the token is read again.
    if (FindPolicyNumber(kPolicyPinMaxAge) || (tokenInfo_.typeCode & kTypeQuestions)) flags |= kInfoQuestions;
    TokenInfo info;
    gui_.Token().GetTokenInfo(info, flags);
    tokenInfo_ = std::move(info);
    // A named identity adds its group's flag to the type code. For example, 0x01 with a group flag
    // of 0x08 becomes 0x09, and the token now needs server approval. This must precede
    // AuthenticateWithOwnServer, which tests those bits.
    if (!identityText_.empty()) {
      const TokenId identity = ParseTokenId(identityText_);
      for (const auto& group : tokenInfo_.groups) {
        if (group.id == identity) tokenInfo_.typeCode |= group.flag;
      }
      for (const auto& group : tokenInfo_.unnamedGroups) {
        if (group.id == identity) tokenInfo_.typeCode |= group.flag;
      }
    }
    AuthenticateWithOwnServer();
    return 0;
  }
  if (IsNull(softToken_.tokenId) || passStep_ != kStepSoftPin) {
    softPortalReply_ = PortalFields();
  } else if (softToken_.tokenId != lastTokenId_) {
    lastTokenId_ = softToken_.tokenId;
    // The portal is asked only about tokens of the default vault server; others get an empty
    // reply.
    softPortalReply_ = IsDefaultVaultServer(softToken_.serverHost)
                           ? QuerySoftToken(PortalTokenIdText(softToken_.tokenId), "", false)
                           : PortalFields();
  }
  return 0;
}

// A token that needs its server's approval is authenticated by the server
// its configuration names.
void CWebAuthDlg::AuthenticateWithOwnServer() {
  // This value stays when no check is made: neither bit is set, or the firmware is too old.
  // Version 113 stops here, 114 goes on.
  serverAuthResult_ = kNoServerCheck;
  if ((tokenInfo_.typeCode & (kTypeServerApproval | kTypeOffline)) == 0 ||
      tokenInfo_.firmwareVersion <= kFirmwareServerCheck) {
    return;
  }
  ServerAddress own;
  if (!ParseServerAddress(tokenInfo_.vaultServer, own)) {
    serverAuthResult_ = kUnreachable;
    return;
  }
  NrvConnection* connection = &gui_.Connection();
  std::unique_ptr<NrvConnection> temporary;
  // The same server: the host of equal length and equal ignoring case.
  const bool sameServer = own.host.size() == url_.host.size() &&
                          CompareTextNoCase(Utf8ToWide(own.host), Utf8ToWide(url_.host)) == 0 &&
                          own.port == url_.port;
  if (!sameServer) {
    // A token from another server gets a short-lived connection, so the controller's own stays
    // with the link's server. It borrows the dialog's cancel check by address and is gone when
    // this method returns.
    temporary = std::make_unique<NrvConnection>();
    temporary->cancelCheck = &cancelCheck_;
    connection = temporary.get();
  }
  if (!connection->session->login.connected) {
    BusyLockGuard hold(*connection->sessionLock);
    if (connection->Connect(own.host, own.port, kOwnServerTimeoutMs) != 0) {
      serverAuthResult_ = kUnreachable;
      return;
    }
  }
  serverAuthResult_ = connection->ServerAuthenticateToken(gui_.Token());
  if (serverAuthResult_ == 0) tokenInfo_.authFlags |= kSessionAlternate;
  if (temporary) {
    BusyLockGuard hold(*temporary->sessionLock);
    (void)temporary->Disconnect();
  }
}

// The connection is made before the PIN is tried, so an unreachable server costs no PIN try.
// verifyResult_ then carries the token's side and loginResult_ the server's; a sign-in needs both
// to be zero or OK.
void CWebAuthDlg::UsbSignInPass() {
  loginResult_ = ConnectAndRefresh(kSignInTimeoutMs);
  if (loginResult_ != 0) return;
  NrUsbToken& token = gui_.Token();
  (void)token.BeginSession(0);  // opened or not, the PIN check reports the card's answer
  usbPortalReply_ = PortalFields();
  retriesLeft_ = -1;
  verifyResult_ = token.VerifyPin(pin_, &retriesLeft_);
  if (verifyResult_ == kTokenOk) {
    // serverAuthResult_ may date from an earlier pass, because ConnectAndRefresh skips the server
    // step for a token id it has already handled.
    if (tokenInfo_.typeCode & kTypeOffline) verifyResult_ = token.UseOfflineAccess(static_cast<int>(serverAuthResult_));
    if (verifyResult_ == kTokenOk) {
      // A correct PIN is not enough for a token that needs approval. With firmware 113, for
      // instance, the server result is still 50, so the outcome is 3 and no login is sent.
      if ((tokenInfo_.typeCode & kTypeServerApproval) && serverAuthResult_ != 0) {
        verifyResult_ = 3;
      } else {
        TokenId identity{};
        const bool haveIdentity = !identityText_.empty();
        if (haveIdentity) identity = ParseTokenId(identityText_);
        loginResult_ = gui_.Connection().LoginTokenLocked(token, haveIdentity ? &identity : nullptr, sessionCode_);
        if (loginResult_ == 0) usbPortalReply_ = QueryUsbToken(tokenInfo_.tokenId);
      }
    }
  }
  (void)token.EndSession();
}

void CWebAuthDlg::SoftSignInPass() {
  loginResult_ = ConnectAndRefresh(kSignInTimeoutMs);
  // When the portal asks for verification, the pass ends with loginResult_ still 0. Zero alone
  // therefore does not show that a login took place; softPortalReply_ has to be looked at too.
  if (loginResult_ != 0 || PortalAsksForVerification(softPortalReply_, true)) return;
  NrvConnection& connection = gui_.Connection();
  {
    BusyLockGuard hold(*connection.sessionLock);
    loginResult_ = connection.LoginSoftToken(softToken_.tokenId, pin_, sessionCode_);
  }
  // Reached with the session lock released, and only after a successful login; a failed one leaves
  // the token selection untouched.
  if (loginResult_ == 0) (void)gui_.Token().SelectToken(TokenId{});
}

}  // namespace Norvane
