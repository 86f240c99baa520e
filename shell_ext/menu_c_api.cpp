/*
 * Carries the C++ menu logic over a C interface: raw path arrays become string vectors, command
 * numbers are range-checked, and results go back as integers or C strings. Calls that allocate run
 * inside Guarded, which turns an exception into the fallback value. The texts are static and stay
 * with the library, whereas an argument vector belongs to the caller until norvane_menu_free_argv.
 */
#include "shell_ext/menu_c_api.h"

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "shell_ext/context_menu.h"

namespace {

using Norvane::kMenuCommandCount;
using Norvane::kMenuCommands;
using Norvane::MenuCommand;

const Norvane::MenuCommandInfo* Info(int command) {
  // The test for negatives comes before the cast, which would turn -1 into a huge unsigned value.
  if (command < 0 || uint32_t(command) >= kMenuCommandCount) return nullptr;
  return &kMenuCommands[size_t(command)];
}

// A null array gives an empty list and null entries are skipped, so the result can be shorter than
// count.
std::vector<std::string> Paths(const char* const* paths, size_t count) {
  std::vector<std::string> list;
  for (size_t i = 0; paths && i < count; ++i)
    if (paths[i]) list.emplace_back(paths[i]);
  return list;
}

// No exception may cross into the C host.
template <typename F, typename R>
R Guarded(F f, R fallback) noexcept {
  try {
    return f();
  } catch (...) {
    return fallback;
  }
}

}  // namespace

extern "C" size_t norvane_menu_choose(const char* const* paths, size_t count,
                                      int commands[NORVANE_MENU_COMMAND_COUNT]) {
  static_assert(NORVANE_MENU_COMMAND_COUNT == kMenuCommandCount);
  return Guarded(
      [&] {
        size_t n = 0;
        // At most two commands come back, Decrypt with Unlock or Lock, so the four slots suffice.
        for (MenuCommand c : Norvane::ChooseMenuCommands(Paths(paths, count))) commands[n++] = int(c);
        return n;
      },
      size_t{0});
}

extern "C" const char* norvane_menu_name(int command) {
  const auto* info = Info(command);
  // Returning data() works as a C string because the table's views span whole string literals,
  // which end in a zero byte.
  return info ? info->name.data() : nullptr;
}

extern "C" const char* norvane_menu_text(int command) {
  const auto* info = Info(command);
  return info ? info->text.data() : nullptr;
}

extern "C" const char* norvane_menu_help(int command) {
  const auto* info = Info(command);
  return info ? info->help.data() : nullptr;
}

extern "C" char** norvane_menu_client_argv(int command, const char* const* paths, size_t count) {
  if (!Info(command)) return nullptr;
  return Guarded(
      [&]() -> char** {
        const auto args = Norvane::ClientArguments(MenuCommand(command), Paths(paths, count));
        // The extra zeroed slot is the terminating null. Zeroing also keeps a partly filled vector
        // terminated: if the copy for index 2 fails, the free function releases slots 0 and 1 and
        // stops.
        auto** argv = static_cast<char**>(std::calloc(args.size() + 1, sizeof(char*)));
        if (!argv) return nullptr;
        for (size_t i = 0; i < args.size(); ++i) {
          argv[i] = strdup(args[i].c_str());
          if (!argv[i]) {
            norvane_menu_free_argv(argv);
            return nullptr;
          }
        }
        return argv;
      },
      static_cast<char**>(nullptr));
}

extern "C" void norvane_menu_free_argv(char** argv) {
  if (!argv) return;
  for (char** p = argv; *p; ++p) std::free(*p);
  std::free(argv);
}
