// What an nrv:// link asks for: the server connection made to fit it (a
// signed-in session reused where it can be, else the web sign-in), then the
// vault, policy request, soft token, certificate request or screen.
#include <optional>

#include "core/net/server_address.h"
#include "core/net/vault_items.h"
#include "core/token/codec/text.h"
#include "platform/busy_lock.h"
#include "platform/win32_errors.h"
#include "ui/controller/configured_servers.h"
#include "ui/controller/error_reports.h"
#include "ui/controller/norvane_gui.h"
#include "ui/controller/wx_library.h"
#include "ui/frame/message_box.h"
#include "ui/links/link_dialogs.h"
#include "ui/links/link_flows.h"
#include "ui/links/link_values.h"
#include "ui/texts/texts.h"

namespace Norvane {
namespace {

constexpr int32_t kDeclined = static_cast<int32_t>(kCancelledReportNothing);
constexpr uint32_t kReuseConnectTimeoutMs = 3000;

struct CertificateQuestion {
  const char* caption;
  const char* attempt;  // follows "A remote server (host:port)"
};
constexpr CertificateQuestion kCertificateQuestions[] = {
    {"Generating PKI Certificate on USB token",
     " is attempting to generate a new RSA certificate and key pair on your USB security token."},
    {"Importing PKI Key on USB token",
     " is attempting to import an existing RSA key pair onto your USB security token."},
    {"Renewing PKI Certificate on USB token",
     " is attempting to update an existing RSA certificate on your USB security token."},
};

wxString Worded(const std::string& text) { return wxString::FromUTF8(ApplyTokenWording(text)); }

TokenInfo CachedTokenInfo(NorvaneGui& gui) {
  TokenInfo info;
  (void)gui.GetTokenInfo(info, 0);
  return info;
}

// 0, or the refusal's code once it has been explained (quiet: 50, nothing
// shown). The mask is read from the token's configuration: the session
// keeps no copy of it.
int32_t CheckFeature(NorvaneGui& gui, int32_t feature, bool quiet = false) {
  TokenInfo info;
  (void)gui.GetTokenInfo(info, kInfoOffline);
  return CheckTokenFeatures(info.offlineDisabled, info.typeName, feature, gui.ParentWindow(), quiet);
}

bool IsItemCode(std::string_view vault) { return vault.size() == kItemCodeLength && vault.front() == '1'; }

// The servers of this machine's settings, the user's vault server list and
// the token's own approval server: any other is worth a second look.
bool IsConfiguredServer(NorvaneGui& gui, std::string_view host, int32_t port) {
  TokenInfo info;
  (void)gui.GetTokenInfo(info, kInfoOffline);
  return Norvane::IsConfiguredServer(host, port, info.vaultServer);
}

std::string ServerName(const VaultUrl& link) { return link.host + ":" + std::to_string(link.port); }

// What a link would have this computer do on its server, for the question
// asked before anything connects there.
const char* ConnectionPurpose(int32_t type) {
  switch (type) {
    case VAULT_URL_MANAGEMENT:
      return " to receive a management policy for your USB token.";
    case VAULT_URL_SESSION:
      return ". A browser session will be signed in with your USB token: continue only if you started this sign-in "
             "yourself.";
    case VAULT_URL_SOFTTOKEN:
      return " to create a Norvane on this computer or set a new PIN on one.";
    case VAULT_URL_UI:
      return " to open a screen of the token administration.";
    default:
      return " to sign in with your USB token.";
  }
}

// The server a link was agreed to while its handling runs: the connection
// step of a screen or console operation inside it asks no second time.
struct AgreedServer {
  std::string host;
  int32_t port = 0;
};
thread_local const AgreedServer* t_agreed = nullptr;

class AgreedScope {
 public:
  explicit AgreedScope(const VaultUrl& link) : server_{link.host, link.port}, outer_(t_agreed) { t_agreed = &server_; }
  ~AgreedScope() { t_agreed = outer_; }
  AgreedScope(const AgreedScope&) = delete;
  AgreedScope& operator=(const AgreedScope&) = delete;

 private:
  AgreedServer server_;
  const AgreedServer* outer_;
};

bool AlreadyAgreed(const VaultUrl& link) {
  return t_agreed != nullptr && t_agreed->host == link.host && t_agreed->port == link.port;
}

// Names the server before anything connects to it or touches the token on
// its behalf; Yes only goes on. An unlisted server is named as such and No
// is the default.
bool AgreeToServer(NorvaneGui& gui, const VaultUrl& link) {
  if (AlreadyAgreed(link)) return true;
  std::string text =
      "A link is asking to connect to the server " + ServerName(link) + ConnectionPurpose(link.type);
  const bool listed = IsConfiguredServer(gui, link.host, link.port);
  if (!listed) text += " This server is not one of the servers configured on this computer.";
  text += " Would you like to continue?";
  return ShowMessageBox(gui.ParentWindow(), Worded(text), "Connecting to a Server",
                        listed ? BoxButtons::YesNo : BoxButtons::YesNoDefaultNo,
                        listed ? BoxIcon::Question : BoxIcon::Warning) == BoxAnswer::Yes;
}

// Yes only goes on; an unlisted server is named as such and No is the default.
bool AgreeToCertificateRequest(NorvaneGui& gui, const VaultUrl& link, int32_t kind) {
  const CertificateQuestion& question = kCertificateQuestions[kind];
  std::string text = "A remote server (" + ServerName(link) + ")" + question.attempt;
  const bool listed = IsConfiguredServer(gui, link.host, link.port);
  if (!listed) text += " This server is not one of the servers configured on this computer.";
  text += " Would you like to continue?";
  return ShowMessageBox(gui.ParentWindow(), Worded(text), Worded(question.caption),
                        listed ? BoxButtons::YesNo : BoxButtons::YesNoDefaultNo,
                        BoxIcon::Information) == BoxAnswer::Yes;
}

// The session the connection already has, where it fits the link: its
// result, or nothing when the link has to be signed in afresh.
std::optional<int32_t> ReuseSession(NorvaneGui& gui, const VaultUrl& link, bool quiet) {
  const SessionLoginState state = gui.LoginSnapshot();
  // Another server: the session there stays until the user agreed to
  // this one (quietly nothing is signed in here at all).
  if (link.host != state.homeHost || link.port != state.homePort) return std::nullopt;
  if (state.connected && state.loggedIn) {
    if (link.vault.empty() || link.vault == state.currentVault) return 0;
    if (const int32_t refused = CheckFeature(gui, kFeatureCloudEncryption, quiet); refused != 0) return refused;
    return static_cast<int32_t>(gui.ResolveItemCode(gui.Token(), link.vault));
  }
  // A USB token signs in through the web sign-in; a soft token's cached
  // credential may sign in again without asking.
  if (!IsNullTokenId(CachedTokenInfo(gui).tokenId)) return std::nullopt;
  {
    BusyLockGuard hold(*gui.sessionLock);
    if (!state.connected && gui.NrvConnection::Connect(link.host, link.port, kReuseConnectTimeoutMs) != ERROR_SUCCESS)
      return std::nullopt;
    if (gui.ReloginSoftToken() != ERROR_SUCCESS) return std::nullopt;
  }
  if (!link.vault.empty() && gui.ResolveItemCode(gui.Token(), link.vault) != ERROR_SUCCESS) return std::nullopt;
  return 0;
}

int32_t RunCertificateRequest(NorvaneGui& gui, const LinkDialogs& dialogs, const SessionLinkValue& session) {
  if (const int32_t refused = CheckFeature(gui, kFeatureCertificates); refused != 0) return refused;
  const int32_t result = dialogs.certificateWriter(gui, session.certificateKind, session.slot, session.code);
  (void)gui.SignOut();
  if (gui.ReportError(ApplyTokenWording("modify certificate data on USB security token"), result) != 0)
    return kDeclined;
  (void)ShowMessageBox(gui.ParentWindow(), "The RSA certificate was written successfully.",
                       Worded("USB token Certificate Modified"), BoxButtons::Ok, BoxIcon::Information);
  return 0;
}

// After the sign-in: the vault the link names, if any.
int32_t OpenLinkVault(NorvaneGui& gui, const VaultUrl& link) {
  const bool webSession = link.type == VAULT_URL_SESSION;
  if (link.vault.empty()) {
    // The web session is the browser's; the controller keeps none.
    if (webSession) (void)gui.SignOut();
    return 0;
  }
  if (!IsItemCode(link.vault)) {
    (void)ShowMessageBox(gui.ParentWindow(),
                         "The requested vault identifier could not be found. URLs that specify a vault by name "
                         "are no longer supported. Please verify that the path you are accessing uses a valid "
                         "vault identifier and try again.",
                         "Vault Not Found", BoxButtons::Ok, BoxIcon::Warning);
    return kDeclined;
  }
  if (const int32_t refused = CheckFeature(gui, kFeatureCloudEncryption); refused != 0) return refused;
  if (const uint32_t r = gui.ResolveItemCode(gui.Token(), link.vault); r != ERROR_SUCCESS) {
    (void)gui.SignOut();
    return static_cast<int32_t>(r);
  }
  if (webSession) (void)gui.SignOut();
  return 0;
}

}  // namespace

int32_t HandleUrlFlow(NorvaneGui& gui, const VaultUrl& link, bool quiet) {
  // Signed out once the user agreed: always before a link that runs
  // dialogs of its own, and before a sign-in on another server.
  bool signOutFirst = true;
  switch (link.type) {
    case VAULT_URL_NONE:
      return 0;
    case VAULT_URL_MANAGEMENT:
    case VAULT_URL_SESSION:
    case VAULT_URL_SOFTTOKEN:
    case VAULT_URL_UI:
      // Each of these runs dialogs of its own: nothing to do quietly, and
      // the session stays as it is.
      if (quiet) return static_cast<int32_t>(ERROR_NOT_CONNECTED);
      break;
    default:
      if (const std::optional<int32_t> reused = ReuseSession(gui, link, quiet)) return *reused;
      // The sign-in from here on shows dialogs.
      if (quiet) return static_cast<int32_t>(ERROR_NOT_CONNECTED);
      {
        const SessionLoginState state = gui.LoginSnapshot();
        signOutFirst = link.host != state.homeHost || link.port != state.homePort;
      }
      break;
  }

  WxLibraryReference wx;
  const LinkDialogs dialogs = CurrentLinkDialogs();
  SessionLinkValue session;
  if (link.type == VAULT_URL_SESSION) {
    // A malformed value connects nowhere and needs no question.
    if (const int32_t r = ParseSessionLinkValue(link.value, session); r != 0) return r;
  }
  // A certificate request's own question names the server.
  const bool agreed = session.certificateKind == kNoCertificateRequest
                          ? AgreeToServer(gui, link)
                          : AgreeToCertificateRequest(gui, link, session.certificateKind);
  if (!agreed) return kDeclined;
  const AgreedScope agreedScope(link);
  if (signOutFirst) (void)gui.SignOut();

  switch (link.type) {
    case VAULT_URL_MANAGEMENT:
      if (const int32_t refused = CheckFeature(gui, kFeatureModifyByOtherMaster); refused != 0) return refused;
      return dialogs.policyRequest(gui, link);
    case VAULT_URL_SOFTTOKEN:
      return dialogs.softTokenLink(gui, link);
    case VAULT_URL_UI:
      return gui.ShowScreenFromUrl(link);
    default:
      break;
  }

  if (const uint32_t r = dialogs.webSignIn(gui, link, session.id, session.code); r != 0)
    return static_cast<int32_t>(r);
  if (session.certificateKind != kNoCertificateRequest) return RunCertificateRequest(gui, dialogs, session);
  return OpenLinkVault(gui, link);
}

}  // namespace Norvane
