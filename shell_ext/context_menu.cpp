/*
 * Maps a selection of paths to menu commands, and a command to the argument vector that starts the
 * client. The choice goes by the number of paths and the suffix of a lone one, with a container's
 * lock state deciding between Unlock and Lock. Nothing is kept between calls, and ClientArguments
 * takes the command as given.
 */
#include "shell_ext/context_menu.h"

#include "client/program/install_path.h"
#include "platform/shared_file.h"
#include "platform/win32_errors.h"

namespace Norvane {
namespace {

constexpr std::string_view kClientProgramName = "norvane";

// The last four characters, upper-cased, of a path longer than four.
std::string Suffix(const std::string& path) {
  // A bare ".nrv" yields an empty suffix and so counts as an ordinary file, while "a.nrv" yields
  // ".NRV".
  if (path.size() <= 4) return {};
  std::string s = path.substr(path.size() - 4);
  for (char& c : s)
    if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
  return s;
}

}  // namespace

bool CommandOfLetter(char letter, MenuCommand& command) {
  if (letter >= 'a' && letter <= 'z') letter = char(letter - 'a' + 'A');
  for (uint32_t i = 0; i < kMenuCommandCount; ++i) {
    if (kMenuCommands[i].letter == letter) {
      command = MenuCommand(i);
      return true;
    }
  }
  return false;
}

bool ContainerInUse(const std::string& path) {
  // Any other result, such as that for a missing file, reads as not in use, and the menu then
  // offers Unlock.
  return ProbeShareLock(path, FileAccess::ReadWrite, kShareRead) == ERROR_SHARING_VIOLATION;
}

std::vector<MenuCommand> ChooseMenuCommands(const std::vector<std::string>& paths, MenuKind kind) {
  if (kind == MenuKind::DefaultOnly || paths.empty()) return {};
  const bool verbs = kind == MenuKind::VerbsOnly;
  if (paths.size() == 1) {
    const std::string suffix = Suffix(paths[0]);
    if (suffix == ".NRV") {
      const MenuCommand drive = ContainerInUse(paths[0]) ? MenuCommand::Lock : MenuCommand::Unlock;
      if (verbs) return {drive};
      return {MenuCommand::Decrypt, drive};
    }
    if (suffix == ".LNK") return {};
  }
  if (verbs) return {};
  return {MenuCommand::Encrypt};
}

// No separator is added here, so the install path must end in one.
std::string ClientProgram() { return ReadInstallPath() + std::string(kClientProgramName); }

std::vector<std::string> ClientArguments(MenuCommand command, const std::vector<std::string>& paths) {
  std::vector<std::string> argv{ClientProgram(), std::string("/S") + InfoOf(command).letter};
  argv.insert(argv.end(), paths.begin(), paths.end());
  return argv;
}

}  // namespace Norvane
