// The arguments of pam_norvane.so in a PAM stack line. None of them holds
// the text "end": pam-auth-update would turn it into a jump count and break
// every user's stack.
//   pinless=<service>[,<service>...]  services (greeters only) that may sign
//                                     in without a PIN when the token's
//                                     flags ask for none; default none
//   token_wait=<seconds>              how long to wait for a token (0-120,
//                                     default 30)
//   refused                           the instance after pam_unix: reached
//                                     when pam_unix refused, it removes a
//                                     record that no longer matches; in the
//                                     password stack it commits a rotation
#pragma once
#include <string>
#include <string_view>
#include <vector>

namespace Norvane::signin {

inline constexpr int kDefaultTokenWaitSeconds = 30;
inline constexpr int kMaxTokenWaitSeconds = 120;

struct ModuleOptions {
  bool refused = false;
  std::vector<std::string> pinlessServices;
  int tokenWaitSeconds = kDefaultTokenWaitSeconds;
  // Arguments not understood (reported to the system log, otherwise ignored).
  std::vector<std::string> unknown;

  bool PinlessFor(std::string_view service) const;
};

ModuleOptions ParseModuleOptions(int argc, const char* const* argv);

}  // namespace Norvane::signin
