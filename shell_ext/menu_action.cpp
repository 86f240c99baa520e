// norvane-menu-action: the menu commands for file managers whose menus are
// files (Nemo's actions, Dolphin's service menu).
//
//   norvane-menu-action --offer <letter> <file>...  exit 0 when the menu
//       offers the command of the letter for these files, else 1;
//   norvane-menu-action <letter> <file>...          runs the client program
//       with the command's switch and the files (exit 1 when it cannot).
//
// A file is a path or a file: URI (Nemo's %U, whose escapes survive any
// quoting of the line). A field code the file manager left unexpanded tells
// nothing of the selection: the item is offered, as the file's extension
// already chose it.
#include <glib.h>
#include <unistd.h>

#include <string>
#include <string_view>
#include <vector>

#include "shell_ext/context_menu.h"

namespace {

constexpr int kOffered = 0;
constexpr int kNotOffered = 1;
constexpr int kMisuse = 2;

enum class Argument { Path, Unexpanded, Bad };

Argument ToPath(std::string_view arg, std::string& path) {
  if (arg.size() == 2 && arg[0] == '%') return Argument::Unexpanded;
  if (arg.substr(0, 5) == "file:") {
    char* name = g_filename_from_uri(std::string(arg).c_str(), nullptr, nullptr);
    if (!name) return Argument::Bad;
    path = name;
    g_free(name);
  } else {
    path = arg;
  }
  return !path.empty() && path[0] == '/' ? Argument::Path : Argument::Bad;
}

}  // namespace

int main(int argc, char** argv) {
  int i = 1;
  const bool offer = i < argc && std::string_view(argv[i]) == "--offer";
  if (offer) ++i;
  Norvane::MenuCommand command{};
  if (i >= argc || std::string_view(argv[i]).size() != 1 || !Norvane::CommandOfLetter(argv[i][0], command))
    return kMisuse;
  std::vector<std::string> paths;
  bool unexpanded = false;
  for (++i; i < argc; ++i) {
    std::string path;
    switch (ToPath(argv[i], path)) {
      case Argument::Path: paths.push_back(path); break;
      case Argument::Unexpanded: unexpanded = true; break;
      case Argument::Bad: return offer ? kNotOffered : kMisuse;
    }
  }
  if (offer) {
    if (unexpanded && paths.empty()) return kOffered;
    for (Norvane::MenuCommand c : Norvane::ChooseMenuCommands(paths))
      if (c == command) return kOffered;
    return kNotOffered;
  }
  if (paths.empty()) return kMisuse;
  const std::vector<std::string> args = Norvane::ClientArguments(command, paths);
  std::vector<char*> list;
  for (const auto& a : args) list.push_back(const_cast<char*>(a.c_str()));
  list.push_back(nullptr);
  ::execv(list[0], list.data());
  return 1;
}
