// norvane-signin: secures the calling user's account with the connected
// token (`secure`) or hands it back to an ordinary password (`release`),
// from a terminal. The steps that need root run in this same program
// started as its helper (`--helper`) by the elevation program (pkexec):
// the helper takes the request only from the pipe on its stdin and acts
// only for the user the elevation program names.
#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <spawn.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "core/token/codec/text.h"
#include "core/token/session/nr_usb_token.h"
#include "platform/core_dumps.h"
#include "platform/elevation.h"
#include "platform/fixed_paths.h"
#include "platform/settings.h"
#include "signin/pam/sign_in.h"
#include "signin/records/account_record.h"
#include "signin/secure/helper_messages.h"
#include "signin/secure/secure_account.h"
#include "signin/secure/signin_form.h"
#include "signin/tiles/credential_tiles.h"

// Handed to posix_spawn, so the elevation program starts with the caller's environment.
extern char** environ;

namespace Norvane::signin {
namespace {

constexpr char kHelperSwitch[] = "--helper";
constexpr char kConnectToken[] = "Please connect a USB security token.";
constexpr char kNoAccount[] =
    "There was an error while getting information about this account. The operation could not complete.";
constexpr char kSshWarning[] =
    "Warning: this machine accepts passwords over SSH. The password the token makes is this account's password "
    "there, where it is asked without the token.";

std::string_view Label(uint32_t field) { return tiles::FieldTable()[field].label; }

// Echo off while a secret is typed on a terminal.
class HiddenInput {
 public:
  // Does nothing when stdin is not a terminal, so answers can also come from a pipe. restore_ is
  // set only once echo is really off, and the destructor then puts the saved settings back.
  HiddenInput() {
    if (isatty(STDIN_FILENO) && tcgetattr(STDIN_FILENO, &saved_) == 0) {
      struct termios quiet = saved_;
      quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
      restore_ = tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet) == 0;
    }
  }
  ~HiddenInput() {
    if (restore_) {
      tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved_);
      // The Enter that ended the secret was not echoed, so the next output would otherwise
      // continue on the prompt's line.
      std::fputs("\n", stdout);
    }
  }
  HiddenInput(const HiddenInput&) = delete;
  HiddenInput& operator=(const HiddenInput&) = delete;

 private:
  struct termios saved_ {};
  bool restore_ = false;
};

// One line from stdin, byte by byte so that no stdio buffer keeps it.
// False at the end of the input.
bool ReadLine(SecretBuffer& line) {
  // Emptied first, so that a false return does not leave the previous answer in place.
  line.Clear();
  SecretBuffer gathered(kMaxSecretField);
  size_t size = 0;
  for (;;) {
    char c = 0;
    const ssize_t n = read(STDIN_FILENO, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // Input that ends without a newline still counts as a line if it held at least one byte. A
      // read error is treated the same way.
      if (size == 0) return false;
      break;
    }
    if (c == '\n') break;
    // Bytes past kMaxSecretField are dropped but still read up to the newline; otherwise the rest
    // of a long line would be taken as the answer to the next prompt.
    if (size < gathered.size()) gathered[size++] = static_cast<uint8_t>(c);
  }
  if (size > 0 && gathered[size - 1] == '\r') --size;
  line.Assign(gathered.data(), size);
  return true;
}

bool AskSecret(std::string_view label, SecretBuffer& out) {
  std::printf("%.*s: ", static_cast<int>(label.size()), label.data());
  // The prompt has no newline, so without the flush it could stay in the stdio buffer while
  // ReadLine waits.
  std::fflush(stdout);
  HiddenInput hidden;
  return ReadLine(out);
}

void Say(std::string_view text) { std::printf("%.*s\n", static_cast<int>(text.size()), text.data()); }

// sshd's first "PasswordAuthentication" (its own default: yes), when its
// configuration is there (the SSH server is installed).
bool SshAcceptsPasswords() {
  if (access("/etc/ssh/sshd_config", R_OK) != 0) return false;
  // Only white space may come before the keyword, so a line commented out with '#' does not match.
  const std::regex line(R"(^\s*PasswordAuthentication\s+(\S+))", std::regex::icase);
  // Debian's sshd_config includes its drop-ins first, in name order.
  std::vector<std::string> files;
  // With an error code, a missing drop-in directory gives an empty loop instead of an exception.
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator("/etc/ssh/sshd_config.d", error))
    if (entry.path().extension() == ".conf") files.push_back(entry.path());
  std::sort(files.begin(), files.end());
  files.push_back("/etc/ssh/sshd_config");
  for (const std::string& path : files) {
    std::ifstream in(path);
    std::string text;
    std::smatch match;
    // The first match in file order decides: "no" in 10-keys.conf wins over a later "yes" in
    // sshd_config.
    while (std::getline(in, text))
      if (std::regex_search(text, match, line)) return match[1].str() != "no";
  }
  return true;
}

// Runs the helper through the elevation program with the request on its
// stdin; its reply, or none when it did not answer.
std::optional<HelperReply> RunHelper(const HelperRequest& request) {
  std::string elevation;
  if (settings::ReadPublicText(kElevationProgramSetting, elevation) != 0 || elevation.empty())
    elevation = std::string(kDefaultElevationProgram);
  char self[4096];
  // The helper is this same executable. readlink writes no terminator, so one byte is kept free
  // for it.
  const ssize_t selfSize = readlink("/proc/self/exe", self, sizeof self - 1);
  // posix_spawn does not search PATH, and a relative path would depend on the directory the user
  // happens to be in.
  if (elevation.front() != '/' || selfSize <= 0) return std::nullopt;
  self[selfSize] = '\0';

  int in[2], out[2];
  // Close-on-exec keeps the child from inheriting the pipe ends themselves; only the copies made
  // by dup2 survive as its stdin and stdout. If it held in[1], its own stdin would never reach the
  // end.
  if (pipe2(in, O_CLOEXEC) != 0) return std::nullopt;
  if (pipe2(out, O_CLOEXEC) != 0) {
    close(in[0]);
    close(in[1]);
    return std::nullopt;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  std::vector<char*> argv{elevation.data(), self, const_cast<char*>(kHelperSwitch), nullptr};
  pid_t pid = -1;
  const int spawned = posix_spawn(&pid, elevation.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // The parent gives up the child's ends. While it kept out[1] open, the read loop below could
  // never see the end of the reply.
  close(in[0]);
  close(out[1]);
  std::string reply;
  if (spawned == 0) {
    const SecretBuffer bytes = EncodeHelperRequest(request);
    size_t sent = 0;
    // A pipe may take only part of the bytes at a time, so writing goes on from where the last
    // call stopped.
    while (sent < bytes.size()) {
      const ssize_t n = write(in[1], bytes.data() + sent, bytes.size() - sent);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      sent += static_cast<size_t>(n);
    }
    // This close marks the end of the request. The helper reads until then before it answers, so
    // waiting for the reply first would leave both sides blocked.
    close(in[1]);
    char buffer[256];
    ssize_t n = 0;
    while ((n = read(out[0], buffer, sizeof buffer)) != 0) {
      if (n < 0 && errno == EINTR) continue;
      // Bounds what is gathered: at most 1024 + 256 bytes are kept, and DecodeHelperReply refuses
      // more than kMaxReplySize.
      if (n < 0 || reply.size() > kMaxReplySize) break;
      reply.append(buffer, static_cast<size_t>(n));
    }
    int status = 0;
    // Only reaps the child; the result is judged by the reply, not by the exit status.
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  } else {
    close(in[1]);
  }
  close(out[0]);
  return DecodeHelperReply(reply);
}

// Reads the token's details, collects the answers in the form's request and submits it until a
// reply is final. Returns 0 for a final success and 1 for everything else, including a warning or
// input that ends early.
int FrontEnd(SigninAction action) {
  TokenInfo info;
  {
    // Lives only in this block, so it is gone before the helper is started and opens the token for
    // itself.
    NrUsbToken token;
    if (token.Connect(kTokenTypeAny) == kTokenOk) token.GetTokenInfo(info, kSignInInfoFlags);
  }
  if (!info.valid) {
    Say(ApplyTokenWording(kConnectToken));
    return 1;
  }
  const tiles::ProviderMode mode =
      action == SigninAction::Secure ? tiles::ProviderMode::EnableSignIn : tiles::ProviderMode::DisableSignIn;
  Say(tiles::ModeTitle(mode));

  SigninForm form(action, RunHelper);
  // A reference into the form, so the answers stored below, and those asked again later, are what
  // Submit works with.
  HelperRequest& request = form.fields();
  request.tokenId = info.tokenId;
  SecretBuffer line;
  if (action == SigninAction::Secure) {
    if (SshAcceptsPasswords()) Say(ApplyTokenWording(kSshWarning));
    if (!info.groups.empty()) {
      std::printf("0. %s\n", kNoGroupSelected);
      // Entry 0 takes up one place of kMaxListEntries, hence i + 1. The printed number is the
      // group's index plus one.
      for (size_t i = 0; i < info.groups.size() && i + 1 < tiles::kMaxListEntries; ++i)
        std::printf("%zu. %s\n", i + 1, info.groups[i].name.c_str());
      std::printf("Group [0]: ");
      std::fflush(stdout);
      if (!ReadLine(line)) return 1;
      const std::string choice(line.view());
      char* end = nullptr;
      const unsigned long entry = choice.empty() ? 0 : std::strtoul(choice.c_str(), &end, 10);
      // end is set only when something was typed. "2x" stops at the x and is refused; "-1" wraps
      // to the largest unsigned long and fails the range test.
      if ((!choice.empty() && *end != '\0') || entry > info.groups.size()) {
        Say(kChangeFailedText);
        return 1;
      }
      request.groupEntry = static_cast<uint16_t>(entry);
    }
    if (!AskSecret(Label(4), request.oldPassword) || !AskSecret(Label(5), request.pin)) return 1;
  } else if (!AskSecret(Label(5), request.pin) || !AskSecret(Label(7), request.newPassword) ||
             !AskSecret(Label(8), request.confirmation)) {
    return 1;
  }
  for (;;) {
    const HelperReply reply = form.Submit();
    Say(reply.text);
    if (reply.finished) return reply.icon == ReplyIcon::Success ? 0 : 1;
    bool asked = true;
    switch (reply.field) {
      case kFieldOldPassword: asked = AskSecret(Label(4), request.oldPassword); break;
      case kFieldPin: asked = AskSecret(Label(5), request.pin); break;
      case kFieldNewPassword:
        asked = AskSecret(Label(7), request.newPassword) && AskSecret(Label(8), request.confirmation);
        break;
      // An unfinished reply that names no field to ask would otherwise send the same answers round
      // for ever.
      default: return 1;
    }
    if (!asked) return 1;
  }
}

// The user the elevation program names; none when it names nobody.
std::optional<std::string> CallingUser() {
  const char* named = std::getenv("PKEXEC_UID");
  // strtoul alone would also take leading spaces and a sign, so the first character has to be a
  // digit.
  if (named == nullptr || *named < '0' || *named > '9') return std::nullopt;
  char* end = nullptr;
  errno = 0;
  const unsigned long uid = std::strtoul(named, &end, 10);
  // Overflow shows only in errno, which is why it is cleared before the call. Root is refused, and
  // so is 4294967295, which as a uid_t is -1 and stands for no user.
  if (errno != 0 || *end != '\0' || uid == 0 || uid > 0xFFFFFFFEul) return std::nullopt;
  struct passwd entry {};
  struct passwd* found = nullptr;
  char buffer[4096];
  // getpwuid_r also returns 0 when there is no such user; only the null result tells.
  if (getpwuid_r(static_cast<uid_t>(uid), &entry, buffer, sizeof buffer, &found) != 0 || found == nullptr)
    return std::nullopt;
  if (!IsAccountName(found->pw_name)) return std::nullopt;
  return std::string(found->pw_name);
}

int Helper() {
  if (getuid() != 0 || geteuid() != 0) {
    std::fputs("norvane-signin: the helper runs only as root, started through the elevation program\n", stderr);
    return 2;
  }
  UseFixedSystemPaths();
  signal(SIGPIPE, SIG_IGN);
  // One byte more than the longest request, so that an overlong one shows as a size of 2069
  // instead of passing as a full 2068.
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
  // The answer that stands if the request is well formed but no calling user can be determined; a
  // malformed request replaces its text.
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

int Usage() {
  std::fputs("usage: norvane-signin secure|release\n", stderr);
  return 2;
}

}  // namespace
}  // namespace Norvane::signin

int main(int argc, char** argv) {
  using namespace Norvane::signin;
  (void)Norvane::DisableCoreDumps();
  if (argc != 2) return Usage();
  const std::string verb = argv[1];
  if (verb == kHelperSwitch) return Helper();
  if (verb == "secure") return FrontEnd(SigninAction::Secure);
  if (verb == "release") return FrontEnd(SigninAction::Release);
  return Usage();
}
