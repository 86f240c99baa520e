/*
 * Asks xdg-mime for a scheme's default handler and compares its answer with a desktop entry name.
 * UrlSchemeHandledBy checks the scheme before XdgMimeAnswer starts the program, reads its output
 * through a pipe and waits for it to end. A failure gives an empty answer, which equals no entry
 * name, as empty ones are refused beforehand.
 */
#include "platform/url_protocol.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <string>
#include <vector>

extern char** environ;

namespace Norvane {
namespace {

// A handler's name is one short line; more is not an answer.
constexpr size_t kMaxAnswer = 4096;

bool PlainScheme(std::string_view scheme) {
  if (scheme.empty() || std::isalpha(static_cast<unsigned char>(scheme[0])) == 0) return false;
  for (char c : scheme)
    if (std::isalnum(static_cast<unsigned char>(c)) == 0 && c != '+' && c != '-' && c != '.') return false;
  return true;
}

}  // namespace

std::string XdgMimeAnswer(const std::vector<std::string>& queryArgs) {
  std::vector<std::string> args{"xdg-mime"};
  args.insert(args.end(), queryArgs.begin(), queryArgs.end());
  std::vector<char*> argv;
  // These pointers go into the strings of `args`, which must not change or grow until the spawn is
  // done.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  int pipeFds[2];
  if (pipe2(pipeFds, O_CLOEXEC) != 0) return {};
  posix_spawn_file_actions_t actions;
  if (posix_spawn_file_actions_init(&actions) != 0) {
    close(pipeFds[0]);
    close(pipeFds[1]);
    return {};
  }
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  // The copy on standard output stays open across exec, though the pipe's own ends are
  // close-on-exec.
  posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDOUT_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  pid_t pid = 0;
  const int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // While this process held a write end, the read loop would never see the end of the output.
  close(pipeFds[1]);
  std::string answer;
  if (rc == 0) {
    char buffer[512];
    for (;;) {
      const ssize_t n = read(pipeFds[0], buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      // Output past the limit is still read but dropped, so the child cannot stall on a full pipe.
      if (answer.size() < kMaxAnswer) answer.append(buffer, static_cast<size_t>(n));
    }
  }
  close(pipeFds[0]);
  if (rc != 0) return {};
  int status = 0;
  // Reaps the child, trying again when a signal interrupts the wait.
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return {};
  answer = answer.substr(0, answer.find('\n'));
  while (!answer.empty() && std::isspace(static_cast<unsigned char>(answer.back())) != 0) answer.pop_back();
  return answer;
}

bool UrlSchemeHandledBy(std::string_view scheme, std::string_view desktopEntry) {
  if (!PlainScheme(scheme) || desktopEntry.empty()) return false;
  return XdgMimeAnswer({"query", "default", "x-scheme-handler/" + std::string(scheme)}) == desktopEntry;
}

}  // namespace Norvane
