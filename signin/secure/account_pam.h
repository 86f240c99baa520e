// The root helper's password steps through PAM, with a service file of
// our own (pam.d/norvane-signin: pam_unix alone), so the machine's common
// stacks, our sign-in module among them, take no part. The conversation
// answers pam_unix's hidden prompts with the step's password.
#pragma once
#include <string>
#include <string_view>

#include "platform/secret_buffer.h"

namespace Norvane::signin {

inline constexpr char kSigninPamService[] = "norvane-signin";

// Whether the account is one of the local files' (/etc/passwd); an account
// from a directory is not.
bool IsLocalAccount(std::string_view user, const char* passwdFile = "/etc/passwd");

enum class PasswordCheck { Match, Mismatch, Error };
// The password against the account through the service's auth stack.
PasswordCheck CheckAccountPassword(const std::string& user, const SecretBuffer& password);

// chauthtok as root: pam_unix sets the new password without the old one,
// so callers check the old one first with CheckAccountPassword. Passwords
// holding a zero byte are refused.
bool ChangeAccountPassword(const std::string& user, const SecretBuffer& newPassword);

}  // namespace Norvane::signin
