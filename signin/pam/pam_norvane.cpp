// pam_norvane.so: token sign-in as a PAM module, placed before pam_unix.
//
// auth: for PAM_USER with a current record and a permitted token it asks
// for the PIN, runs the holder's checks and sets PAM_AUTHTOK to the
// token-made password; pam_unix (try_first_pass) checks it against shadow,
// so this module is never the only authority and the modules after it get
// the same password. No record, a stale one, no token or a token without
// permission: PAM_IGNORE or PAM_AUTHINFO_UNAVAIL, the password road as it
// was. The "refused" instance after pam_unix, reached only when pam_unix
// failed, removes (as root) a record that no longer matches.
//
// password: when an expired password must change, it supplies the old and
// the new token-made passwords (the new key set stored as pending first);
// the "refused" instance after pam_unix's success commits it.
//
// It runs inside programs a user partly controls: fixed root-owned paths
// only, nothing from the environment, no shell, no threads left behind, and
// no PIN or password in any message or log.
#include <security/pam_ext.h>
#include <security/pam_modules.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "core/token/codec/text.h"
#include "core/token/session/nr_usb_token.h"
#include "platform/fixed_paths.h"
#include "platform/secret_buffer.h"
#include "signin/pam/module_options.h"
#include "signin/pam/sign_in.h"
#include "signin/records/account_password.h"
#include "signin/records/account_record.h"
#include "signin/records/rotation.h"

namespace Norvane::signin {
namespace {

constexpr char kPinPrompt[] = "USB token PIN";
constexpr char kConnectToken[] = "Please connect a USB security token.";
constexpr char kSignInFailed[] = "There was an error while signing onto the Windows account.";
constexpr char kSuppliedKey[] = "norvane_signin_supplied";
constexpr char kPinKey[] = "norvane_signin_pin";
// The credential prompts of other programs: no "last logged on" for them.
constexpr std::string_view kPromptServices[] = {"sudo", "sudo-i", "su", "su-l", "polkit-1", "pkexec"};
// The token watch: a wait of up to 500 ms for a change, then a pause.
constexpr uint32_t kWatchWaitMs = 500;
constexpr auto kWatchPause = std::chrono::milliseconds(500);

void Prepare() {
  UseFixedSystemPaths();
  (void)SetTokenWording("Norvane", "Norvane Token");
}

void Tell(pam_handle_t* pamh, int flags, int style, const std::string& text) {
  if ((flags & PAM_SILENT) != 0 || text.empty()) return;
  if (style == PAM_ERROR_MSG) pam_error(pamh, "%s", text.c_str());
  else pam_info(pamh, "%s", text.c_str());
}

bool User(pam_handle_t* pamh, std::string& user) {
  const char* name = nullptr;
  if (pam_get_user(pamh, &name, nullptr) != PAM_SUCCESS || name == nullptr || !IsAccountName(name)) return false;
  user = name;
  return true;
}

std::string Service(pam_handle_t* pamh) {
  const void* item = nullptr;
  if (pam_get_item(pamh, PAM_SERVICE, &item) != PAM_SUCCESS || item == nullptr) return {};
  return static_cast<const char*>(item);
}

// Waits, bounded, for a token; tells the user once while none is there.
bool ConnectToken(pam_handle_t* pamh, int flags, const ModuleOptions& options, NrUsbToken& token) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(options.tokenWaitSeconds);
  int32_t counter = 0;
  bool told = false;
  for (;;) {
    if (token.Connect(kTokenTypeAny) == kTokenOk) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    if (!told) {
      Tell(pamh, flags, PAM_TEXT_INFO, ApplyTokenWording(kConnectToken));
      told = true;
    }
    if (!token.WaitForChange(counter, kWatchWaitMs)) std::this_thread::sleep_for(kWatchPause);
  }
}

bool AskPin(pam_handle_t* pamh, SecretBuffer& pin) {
  char* response = nullptr;
  if (pam_prompt(pamh, PAM_PROMPT_ECHO_OFF, &response, "%s", kPinPrompt) != PAM_SUCCESS || response == nullptr)
    return false;
  const size_t length = std::strlen(response);
  pin.Assign(response, length);
  SecureWipe(response, length);
  std::free(response);
  return true;
}

void ForgetSecret(pam_handle_t*, void* data, int) { delete static_cast<SecretBuffer*>(data); }
void ForgetMarker(pam_handle_t*, void*, int) {}

int SetToken(pam_handle_t* pamh, int item, const SecretBuffer& password) {
  SecretBuffer text(password.size() + 1);
  std::memcpy(text.data(), password.data(), password.size());
  return pam_set_item(pamh, item, text.data());
}

// The stashed PIN of this handle's sign-in, else a new prompt.
bool PinForChange(pam_handle_t* pamh, SecretBuffer& pin) {
  const void* data = nullptr;
  if (pam_get_data(pamh, kPinKey, &data) == PAM_SUCCESS && data != nullptr) {
    pin = static_cast<const SecretBuffer*>(data)->Clone();
    return true;
  }
  return AskPin(pamh, pin);
}

int AuthenticateAfterUnix(pam_handle_t* pamh) {
  std::string user;
  if (geteuid() != 0 || !User(pamh, user)) return PAM_IGNORE;
  AccountRecord record;
  const int32_t state = AccountRecordLoad(user, record);
  if (state == kRecordAbsent) return PAM_IGNORE;
  const void* supplied = nullptr;
  const bool ours = pam_get_data(pamh, kSuppliedKey, &supplied) == PAM_SUCCESS && supplied != nullptr;
  // Stale, or our password refused: the record no longer matches.
  if (state == kRecordStale || ours) {
    const int32_t r = AccountRecordDelete(user);
    pam_syslog(pamh, LOG_NOTICE, "token sign-in record of %s removed after a refused password (%d)", user.c_str(), r);
  }
  return PAM_IGNORE;
}

int Authenticate(pam_handle_t* pamh, int flags, const ModuleOptions& options) {
  // A handle may authenticate again: only this round's password counts.
  (void)pam_set_data(pamh, kSuppliedKey, nullptr, nullptr);
  (void)pam_set_data(pamh, kPinKey, nullptr, nullptr);
  std::string user;
  if (!User(pamh, user)) return PAM_IGNORE;
  AccountRecord record;
  if (AccountRecordLoad(user, record) != kRecordCurrent) return PAM_IGNORE;

  NrUsbToken token;
  if (!ConnectToken(pamh, flags, options, token)) return PAM_AUTHINFO_UNAVAIL;
  TokenInfo info;
  token.GetTokenInfo(info, kSignInInfoFlags);
  uint8_t verify = 0;
  if (!info.valid) return PAM_AUTHINFO_UNAVAIL;
  if (!TokenMayUseAccount(record, info, &verify)) {
    Tell(pamh, flags, PAM_TEXT_INFO, VerificationMessage(kAccountNoPermission, info.typeName, 0));
    return PAM_AUTHINFO_UNAVAIL;
  }
  // The flags alone never waive the PIN: this module also guards su, sudo
  // and polkit. Only a service the administrator named may go without.
  bool pinless = (verify & kVerifyPin) == 0 && options.PinlessFor(Service(pamh));
  SecretBuffer pin;
  SecretBuffer password;
  int tries = 0;
  AccountResult r = kAccountNoPermission;
  // A sign-in without PIN that fails falls back to the PIN.
  if (pinless) pinless = (r = OpenAccountPassword(token, info, user, nullptr, password, tries)) == kAccountOk;
  if (!pinless) {
    if (!AskPin(pamh, pin)) return PAM_AUTHINFO_UNAVAIL;
    r = OpenAccountPassword(token, info, user, &pin, password, tries);
  }
  token.Logout();
  if (r != kAccountOk) {
    const std::string text = VerificationMessage(r, info.typeName, tries);
    Tell(pamh, flags, PAM_ERROR_MSG, text.empty() ? kSignInFailed : text);
    pam_syslog(pamh, LOG_NOTICE, "token sign-in of %s refused (%d)", user.c_str(), r);
    return PAM_AUTH_ERR;
  }
  if (SetToken(pamh, PAM_AUTHTOK, password) != PAM_SUCCESS) return PAM_AUTHINFO_UNAVAIL;
  (void)pam_set_data(pamh, kSuppliedKey, const_cast<char*>(kSuppliedKey), ForgetMarker);
  const std::string service = Service(pamh);
  if (geteuid() == 0 && std::find(std::begin(kPromptServices), std::end(kPromptServices), service) ==
                            std::end(kPromptServices))
    (void)SetLastLoggedOnUser(user);
  // An expired password is changed next in the same handle: keep the PIN
  // for it, locked, until the handle ends.
  if (record.passwordExpired && !pinless)
    (void)pam_set_data(pamh, kPinKey, new SecretBuffer(std::move(pin)), ForgetSecret);
  return PAM_SUCCESS;
}

// Standing first in the password stack, this module must leave the new
// password where pam_unix (use_authtok) looks for it whenever it does not
// make one itself: asked the usual libpam way.
int AskNewPassword(pam_handle_t* pamh, int flags) {
  if ((flags & PAM_UPDATE_AUTHTOK) == 0) return PAM_IGNORE;
  const char* typed = nullptr;
  const int r = pam_get_authtok(pamh, PAM_AUTHTOK, &typed, nullptr);
  return r == PAM_SUCCESS ? PAM_IGNORE : r;
}

int ChangeAuthToken(pam_handle_t* pamh, int flags, const ModuleOptions& options) {
  std::string user;
  AccountRecord record;
  const bool ours = (flags & PAM_CHANGE_EXPIRED_AUTHTOK) != 0 && geteuid() == 0 && User(pamh, user) &&
                    AccountRecordLoad(user, record) == kRecordCurrent;
  if (!ours) return options.refused ? PAM_IGNORE : AskNewPassword(pamh, flags);
  if (options.refused) {
    // pam_unix changed the password: the pending key set is the account's.
    if ((flags & PAM_UPDATE_AUTHTOK) != 0 && record.hasPending) (void)CommitPendingKeySet(user);
    return PAM_IGNORE;
  }

  NrUsbToken token;
  if (!ConnectToken(pamh, flags, options, token)) return PAM_AUTHINFO_UNAVAIL;
  TokenInfo info;
  token.GetTokenInfo(info, kSignInInfoFlags);
  SecretBuffer pin;
  if (!info.valid || !TokenMayUseAccount(record, info) || !PinForChange(pamh, pin)) return PAM_AUTHINFO_UNAVAIL;
  SecretBuffer current;
  int tries = 0;
  AccountResult r = OpenAccountPassword(token, info, user, &pin, current, tries);
  if (r == kAccountOk) {
    if ((flags & PAM_PRELIM_CHECK) != 0) {
      r = SetToken(pamh, PAM_OLDAUTHTOK, current) == PAM_SUCCESS ? kAccountOk : kAccountFailure;
    } else {
      KeySet pending{};
      SecretBuffer next;
      (void)AccountRecordLoad(user, record);  // as the sign-in may have settled it
      r = BeginPasswordRotation(token, user, record, pending, next);
      if (r == kAccountOk && (SetToken(pamh, PAM_OLDAUTHTOK, current) != PAM_SUCCESS ||
                              SetToken(pamh, PAM_AUTHTOK, next) != PAM_SUCCESS))
        r = kAccountFailure;
    }
  }
  token.Logout();
  if (r != kAccountOk) {
    const std::string text = VerificationMessage(r, info.typeName, tries);
    Tell(pamh, flags, PAM_ERROR_MSG, text.empty() ? kSignInFailed : text);
    return PAM_AUTHTOK_ERR;
  }
  return PAM_SUCCESS;
}

}  // namespace
}  // namespace Norvane::signin

using namespace Norvane::signin;

extern "C" {

PAM_EXTERN int pam_sm_authenticate(pam_handle_t* pamh, int flags, int argc, const char** argv) {
  Prepare();
  const ModuleOptions options = ParseModuleOptions(argc, argv);
  for (const std::string& arg : options.unknown) pam_syslog(pamh, LOG_WARNING, "unknown argument %s", arg.c_str());
  return options.refused ? AuthenticateAfterUnix(pamh) : Authenticate(pamh, flags, options);
}

PAM_EXTERN int pam_sm_setcred(pam_handle_t*, int, int, const char**) { return PAM_IGNORE; }

PAM_EXTERN int pam_sm_chauthtok(pam_handle_t* pamh, int flags, int argc, const char** argv) {
  Prepare();
  return ChangeAuthToken(pamh, flags, ParseModuleOptions(argc, argv));
}

}  // extern "C"
