/*
 * Looks accounts up in a passwd file and runs the password check and change as PAM transactions.
 * Each transaction lives in a PamHandle, which gives libpam the Answer callback and the address of
 * the caller's password. libpam calls Answer back while pam_authenticate or pam_chauthtok runs, so
 * the password must outlive the handle. Keep stores the step's result for the destructor to pass
 * to pam_end.
 */
#include "signin/secure/account_pam.h"

#include <security/pam_appl.h>
#include <pwd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "platform/secret_buffer.h"

namespace Norvane::signin {
namespace {

// Every hidden prompt of pam_unix gets the one password of the step (the
// current one when checking; the new one, typed twice, when changing):
// libpam keeps PAM_AUTHTOK and PAM_OLDAUTHTOK for modules only. Any other
// question is refused. PAM wipes the answers it frees.
int Answer(int count, const struct pam_message** messages, struct pam_response** responses, void* data) {
  const SecretBuffer& password = *static_cast<const SecretBuffer*>(data);
  *responses = nullptr;
  // Answers are C strings, so a password of "ab", a zero byte and "cd" would reach PAM as just
  // "ab".
  if (count <= 0 || count > PAM_MAX_NUM_MSG || std::memchr(password.data(), 0, password.size()) != nullptr)
    return PAM_CONV_ERR;
  // calloc leaves each resp null, which is the answer for plain messages and what the cleanup
  // below tests for.
  auto* answers = static_cast<struct pam_response*>(std::calloc(static_cast<size_t>(count), sizeof(pam_response)));
  if (answers == nullptr) return PAM_BUF_ERR;
  for (int i = 0; i < count; ++i) {
    const int style = messages[i]->msg_style;
    if (style == PAM_TEXT_INFO || style == PAM_ERROR_MSG) continue;
    char* copy = style == PAM_PROMPT_ECHO_OFF ? static_cast<char*>(std::malloc(password.size() + 1)) : nullptr;
    // Null here means either a prompt that is not hidden or a failed allocation. The answers made
    // so far are wiped and freed here, because *responses is still null and libpam never sees
    // them.
    if (copy == nullptr) {
      for (int j = 0; j < i; ++j)
        if (answers[j].resp != nullptr) {
          SecureWipe(answers[j].resp, std::strlen(answers[j].resp));
          std::free(answers[j].resp);
        }
      std::free(answers);
      return PAM_CONV_ERR;
    }
    std::memcpy(copy, password.data(), password.size());
    copy[password.size()] = '\0';
    answers[i].resp = copy;
  }
  *responses = answers;
  return PAM_SUCCESS;
}

class PamHandle {
 public:
  // PAM's data pointer is not const, hence the cast; Answer only reads through it.
  PamHandle(const std::string& user, const SecretBuffer& answer) : conversation_{Answer, const_cast<SecretBuffer*>(&answer)} {
    if (pam_start(kSigninPamService, user.c_str(), &conversation_, &handle_) != PAM_SUCCESS) handle_ = nullptr;
  }
  ~PamHandle() {
    if (handle_ != nullptr) pam_end(handle_, last_);
  }
  // A copy would end the same PAM transaction twice.
  PamHandle(const PamHandle&) = delete;
  PamHandle& operator=(const PamHandle&) = delete;

  explicit operator bool() const { return handle_ != nullptr; }
  pam_handle_t* get() const { return handle_; }
  int Keep(int result) { return last_ = result; }

 private:
  struct pam_conv conversation_;
  pam_handle_t* handle_ = nullptr;
  int last_ = PAM_SUCCESS;
};

}  // namespace

bool IsLocalAccount(std::string_view user, const char* passwdFile) {
  std::unique_ptr<FILE, int (*)(FILE*)> file(std::fopen(passwdFile, "re"), &std::fclose);
  if (!file) return false;
  struct passwd entry {};
  struct passwd* found = nullptr;
  char buffer[4096];
  // pw_name points into buffer and holds only until the next read, so it is compared at once.
  while (fgetpwent_r(file.get(), &entry, buffer, sizeof buffer, &found) == 0 && found != nullptr)
    if (user == found->pw_name) return true;
  return false;
}

PasswordCheck CheckAccountPassword(const std::string& user, const SecretBuffer& password) {
  PamHandle pam(user, password);
  if (!pam) return PasswordCheck::Error;
  // PAM_DISALLOW_NULL_AUTHTOK keeps an account with an empty password from counting as a match.
  const int r = pam.Keep(pam_authenticate(pam.get(), PAM_SILENT | PAM_DISALLOW_NULL_AUTHTOK));
  if (r == PAM_SUCCESS) return PasswordCheck::Match;
  // Only PAM_AUTH_ERR says the password is wrong; other failures, such as an unknown user, give
  // Error.
  return r == PAM_AUTH_ERR ? PasswordCheck::Mismatch : PasswordCheck::Error;
}

bool ChangeAccountPassword(const std::string& user, const SecretBuffer& newPassword) {
  PamHandle pam(user, newPassword);
  return pam && pam.Keep(pam_chauthtok(pam.get(), PAM_SILENT)) == PAM_SUCCESS;
}

}  // namespace Norvane::signin
