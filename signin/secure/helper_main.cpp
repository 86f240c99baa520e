// norvane-signin-helper: the root steps of norvane-signin, started by the
// elevation program (pkexec). It takes the request only from the pipe on
// its stdin, acts only for the user the elevation program names, and
// answers with one line on stdout. It has no window and no arguments.
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

#include "platform/core_dumps.h"
#include "platform/fixed_paths.h"
#include "signin/records/account_record.h"
#include "signin/secure/helper_messages.h"
#include "signin/secure/secure_account.h"

namespace Norvane::signin {
namespace {

constexpr char kNoAccount[] =
    "There was an error while getting information about this account. The operation could not complete.";

// The user the elevation program names; none when it names nobody.
std::optional<std::string> CallingUser() {
  const char* named = std::getenv("PKEXEC_UID");
  if (named == nullptr || *named < '0' || *named > '9') return std::nullopt;
  char* end = nullptr;
  errno = 0;
  const unsigned long uid = std::strtoul(named, &end, 10);
  if (errno != 0 || *end != '\0' || uid == 0 || uid > 0xFFFFFFFEul) return std::nullopt;
  struct passwd entry {};
  struct passwd* found = nullptr;
  char buffer[4096];
  if (getpwuid_r(static_cast<uid_t>(uid), &entry, buffer, sizeof buffer, &found) != 0 || found == nullptr)
    return std::nullopt;
  if (!IsAccountName(found->pw_name)) return std::nullopt;
  return std::string(found->pw_name);
}

int Helper() {
  if (getuid() != 0 || geteuid() != 0) {
    std::fputs("norvane-signin-helper: runs only as root, started through the elevation program\n", stderr);
    return 2;
  }
  UseFixedSystemPaths();
  signal(SIGPIPE, SIG_IGN);
  SecretBuffer bytes(kMaxRequestSize + 1);
  size_t size = 0;
  for (;;) {
    const ssize_t n = read(STDIN_FILENO, bytes.data() + size, bytes.size() - size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    size += static_cast<size_t>(n);
    if (size == bytes.size()) break;
  }
  HelperRequest request;
  HelperReply reply{true, ReplyIcon::Error, 0, kNoAccount};
  const std::optional<std::string> user = CallingUser();
  if (size <= kMaxRequestSize && DecodeHelperRequest({bytes.data(), size}, request)) {
    if (user) reply = RunSigninRequest(request, *user);
  } else {
    reply.text = kChangeFailedText;
  }
  const std::string line = EncodeHelperReply(reply);
  return write(STDOUT_FILENO, line.data(), line.size()) == static_cast<ssize_t>(line.size()) ? 0 : 1;
}

}  // namespace
}  // namespace Norvane::signin

int main(int argc, char**) {
  (void)Norvane::DisableCoreDumps();
  if (argc != 1) {
    std::fputs("usage: norvane-signin-helper (started by norvane-signin)\n", stderr);
    return 2;
  }
  Norvane::signin::UseProductWording();
  return Norvane::signin::Helper();
}
