// The file managers' menu for files and secure-drive containers: which of
// the four commands a selection gets, and the client program's command
// line that carries one out. The file managers' faces (the Nautilus
// extension, the Nemo actions and Dolphin's service menu, through
// norvane-menu-action) and the Windows-shaped adapter all stand on these.
#pragma once
#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace Norvane {

// The command offsets of the menu, in their fixed order.
enum class MenuCommand : uint32_t { Encrypt = 0, Decrypt = 1, Unlock = 2, Lock = 3 };
inline constexpr uint32_t kMenuCommandCount = 4;

struct MenuCommandInfo {
  std::string_view name;  // a stable name for the item (no user text)
  std::string_view text;
  std::string_view help;
  char letter;  // the client's switch after S
};

inline constexpr std::array<MenuCommandInfo, kMenuCommandCount> kMenuCommands = {{
    {"Encrypt", "Encrypt with Norvane", "Encrypt this file(s) using your Norvane.", 'E'},
    {"Decrypt", "Decrypt file contents", "Decrypt this file's contents using your Norvane.", 'D'},
    {"Unlock", "Unlock Secure Drive", "Use your Norvane to unlock this Secure Drive.", 'U'},
    {"Lock", "Lock Secure Drive", "Lock this Secure Drive right now.", 'L'},
}};

inline const MenuCommandInfo& InfoOf(MenuCommand command) { return kMenuCommands[uint32_t(command)]; }
// The command of a switch letter (either case); false for any other.
[[nodiscard]] bool CommandOfLetter(char letter, MenuCommand& command);

// What the menu is asked for: the whole menu, only its default item, or
// only verbs (no item that merely adds to the menu).
enum class MenuKind { Full, DefaultOnly, VerbsOnly };

// Whether a secure-drive container is in use by the volume daemon, so that
// its drive is unlocked: another open holds a share lock on it that an open
// for writing with read sharing would meet. Asked without taking a lock, so
// that the menu can never make a mount fail; a file that is only not
// writable is not in use.
bool ContainerInUse(const std::string& path);

// The menu's commands for the selected paths, top to bottom.
std::vector<MenuCommand> ChooseMenuCommands(const std::vector<std::string>& paths, MenuKind kind = MenuKind::Full);

// The client program: "norvane" in the install folder (never a name looked
// up in PATH).
std::string ClientProgram();

// The client's argument vector for a command: the program, "/S" with the
// command's letter, then each path as an argument of its own.
std::vector<std::string> ClientArguments(MenuCommand command, const std::vector<std::string>& paths);

}  // namespace Norvane
