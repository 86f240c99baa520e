// norvane-signin: secures the calling user's account with the connected
// token (`secure`) or hands it back to an ordinary password (`release`),
// in a window when a display is there, else from the terminal. Both run
// the same form; its root steps run in norvane-signin-helper, started
// beside this program through the elevation program (pkexec) with the
// request on a pipe.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>
#include <wx/dialog.h>
#include <wx/string.h>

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
#include "platform/settings.h"
#include "signin/pam/sign_in.h"
#include "signin/program/signin_dialog.h"
#include "signin/secure/helper_messages.h"
#include "signin/secure/secure_account.h"
#include "signin/secure/signin_form.h"
#include "signin/tiles/credential_tiles.h"
#include "ui/frame/dialog_module.h"
#include "ui/frame/message_box.h"

extern char** environ;

namespace Norvane::signin {
namespace {

constexpr char kHelperProgram[] = "norvane-signin-helper";
constexpr char kConnectToken[] = "Please connect a USB security token.";
constexpr char kSshWarning[] =
    "Warning: this machine accepts passwords over SSH. The password the token makes is this account's password "
    "there, where it is asked without the token.";

std::string_view Label(uint32_t field) { return tiles::FieldTable()[field].label; }

// Echo off while a secret is typed on a terminal.
class HiddenInput {
 public:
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
  line.Clear();
  SecretBuffer gathered(kMaxSecretField);
  size_t size = 0;
  for (;;) {
    char c = 0;
    const ssize_t n = read(STDIN_FILENO, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (size == 0) return false;
      break;
    }
    if (c == '\n') break;
    if (size < gathered.size()) gathered[size++] = static_cast<uint8_t>(c);
  }
  if (size > 0 && gathered[size - 1] == '\r') --size;
  line.Assign(gathered.data(), size);
  return true;
}

bool AskSecret(std::string_view label, SecretBuffer& out) {
  std::printf("%.*s: ", static_cast<int>(label.size()), label.data());
  std::fflush(stdout);
  HiddenInput hidden;
  return ReadLine(out);
}

void Say(std::string_view text) { std::printf("%.*s\n", static_cast<int>(text.size()), text.data()); }

// sshd's first "PasswordAuthentication" (its own default: yes), when its
// configuration is there (the SSH server is installed).
bool SshAcceptsPasswords() {
  if (access("/etc/ssh/sshd_config", R_OK) != 0) return false;
  const std::regex line(R"(^\s*PasswordAuthentication\s+(\S+))", std::regex::icase);
  // Debian's sshd_config includes its drop-ins first, in name order.
  std::vector<std::string> files;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator("/etc/ssh/sshd_config.d", error))
    if (entry.path().extension() == ".conf") files.push_back(entry.path());
  std::sort(files.begin(), files.end());
  files.push_back("/etc/ssh/sshd_config");
  for (const std::string& path : files) {
    std::ifstream in(path);
    std::string text;
    std::smatch match;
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
  // The helper beside this program: the elevation policy names its path.
  char self[4096];
  const ssize_t selfSize = readlink("/proc/self/exe", self, sizeof self - 1);
  if (elevation.front() != '/' || selfSize <= 0) return std::nullopt;
  std::string helper(self, static_cast<size_t>(selfSize));
  helper = helper.substr(0, helper.rfind('/') + 1) + kHelperProgram;

  int in[2], out[2];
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
  std::vector<char*> argv{elevation.data(), helper.data(), nullptr};
  // The child gets the pipe's signal back (this program ignores it).
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF);
  pid_t pid = -1;
  const int spawned = posix_spawn(&pid, elevation.c_str(), &actions, &attributes, argv.data(), environ);
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  close(in[0]);
  close(out[1]);
  std::string reply;
  if (spawned == 0) {
    const SecretBuffer bytes = EncodeHelperRequest(request);
    size_t sent = 0;
    while (sent < bytes.size()) {
      const ssize_t n = write(in[1], bytes.data() + sent, bytes.size() - sent);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      sent += static_cast<size_t>(n);
    }
    close(in[1]);
    char buffer[256];
    ssize_t n = 0;
    while ((n = read(out[0], buffer, sizeof buffer)) != 0) {
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 || reply.size() > kMaxReplySize) break;
      reply.append(buffer, static_cast<size_t>(n));
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  } else {
    close(in[1]);
  }
  close(out[0]);
  return DecodeHelperReply(reply);
}

// What both faces of the form show: the token, its groups, the warning.
struct FormStart {
  TokenInfo info;
  tiles::ProviderMode mode = tiles::ProviderMode::EnableSignIn;
  std::vector<std::string> groups;  // secure: "No Group Selected" first
  std::string warning;
};

FormStart Prepare(SigninAction action) {
  FormStart start;
  {
    NrUsbToken token;
    if (token.Connect(kTokenTypeAny) == kTokenOk) token.GetTokenInfo(start.info, kSignInInfoFlags);
  }
  start.mode = action == SigninAction::Secure ? tiles::ProviderMode::EnableSignIn : tiles::ProviderMode::DisableSignIn;
  if (action == SigninAction::Secure) {
    tiles::AccountSources sources;
    sources.mode = start.mode;
    sources.token = start.info;
    start.groups = tiles::BuildAccountList(sources);
    if (SshAcceptsPasswords()) start.warning = ApplyTokenWording(kSshWarning);
  }
  return start;
}

int TerminalFrontEnd(SigninAction action, const FormStart& start) {
  if (!start.info.valid) {
    Say(ApplyTokenWording(kConnectToken));
    return 1;
  }
  Say(tiles::ModeTitle(start.mode));

  SigninForm form(action, RunHelper);
  HelperRequest& request = form.fields();
  request.tokenId = start.info.tokenId;
  SecretBuffer line;
  if (action == SigninAction::Secure) {
    if (!start.warning.empty()) Say(start.warning);
    if (start.groups.size() > 1) {
      for (size_t i = 0; i < start.groups.size(); ++i) std::printf("%zu. %s\n", i, start.groups[i].c_str());
      std::printf("Group [0]: ");
      std::fflush(stdout);
      if (!ReadLine(line)) return 1;
      const std::string choice(line.view());
      char* end = nullptr;
      const unsigned long entry = choice.empty() ? 0 : std::strtoul(choice.c_str(), &end, 10);
      if ((!choice.empty() && *end != '\0') || entry >= start.groups.size()) {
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
      default: return 1;
    }
    if (!asked) return 1;
  }
}

int WindowFrontEnd(SigninAction action, const FormStart& start) {
  const wxString caption = wxString::FromUTF8(tiles::ModeTitle(start.mode));
  if (!start.info.valid) {
    (void)ShowMessageBox(nullptr, wxString::FromUTF8(ApplyTokenWording(kConnectToken)), caption, BoxButtons::Ok,
                         BoxIcon::Warning);
    return 1;
  }
  SigninForm form(action, RunHelper);
  form.fields().tokenId = start.info.tokenId;
  const SigninView view{tiles::ModeTitle(tiles::ProviderMode::Logon), tiles::ModeTitle(start.mode),
                        start.info.statusText, start.groups, start.warning};
  SigninDialog dialog(nullptr, form, view);
  return dialog.ShowModal() == wxID_OK ? 0 : 1;
}

bool DisplayThere() {
  for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY"})
    if (const char* value = std::getenv(name); value != nullptr && *value != '\0') return true;
  return false;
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
  // An elevation program that ends before it takes the request (the user
  // declined) must not end this program with the pipe's signal.
  signal(SIGPIPE, SIG_IGN);
  UseProductWording();
  if (argc != 2) return Usage();
  const std::string verb = argv[1];
  SigninAction action;
  if (verb == "secure") {
    action = SigninAction::Secure;
  } else if (verb == "release") {
    action = SigninAction::Release;
  } else {
    return Usage();
  }
  const FormStart start = Prepare(action);
  if (DisplayThere() && Norvane::CNrDialogModule::Start()) {
    const int code = WindowFrontEnd(action, start);
    Norvane::CNrDialogModule::Stop();
    return code;
  }
  return TerminalFrontEnd(action, start);
}
