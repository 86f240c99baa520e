/*
 * Lets C code use the vault process's menu answer through an opaque handle. Asking checks the
 * paths, forwards them and wraps an answer that has commands; the count, command and link
 * functions then read that handle until it is freed. Command numbers taken from it go to the name,
 * text and is_ functions, which need no handle.
 */
#include "shell_ext/vault_menu_c_api.h"

#include <sys/vfs.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string>
#include <vector>

#include "platform/vault_host.h"

struct NorvaneVaultMenu {
  Norvane::VaultMenu menu;
};

namespace {

using Norvane::VaultMenuCommand;

// The vault drive is a FUSE mount; other paths never reach the vault
// process.
constexpr decltype(statfs::f_type) kFuseMagic = 0x65735546;

// A null path or one that cannot be examined counts as not on FUSE.
bool OnFuse(const char* path) {
  struct statfs fs {};
  return path != nullptr && ::statfs(path, &fs) == 0 && fs.f_type == kFuseMagic;
}

// Callers pass plain integers cast to the enum, so a number that is none of the three commands
// ends in the null return.
const char* NameOf(VaultMenuCommand command) {
  switch (command) {
    case VaultMenuCommand::Properties: return "NorvaneVault::Properties";
    case VaultMenuCommand::CopyLink: return "NorvaneVault::CopyLink";
    case VaultMenuCommand::ResetTiles: return "NorvaneVault::ResetTiles";
  }
  return nullptr;
}

}  // namespace

extern "C" {

NorvaneVaultMenu* norvane_vault_menu_ask(const char* const* paths, size_t count, int background) {
  std::vector<std::string> list;
  for (size_t i = 0; i < count; ++i) {
    // One path elsewhere cancels the whole request, even if the others are on the drive.
    if (!OnFuse(paths[i])) return nullptr;
    list.emplace_back(paths[i]);
  }
  if (list.empty()) return nullptr;
  std::optional<Norvane::VaultMenu> menu = Norvane::AskVaultMenu(background != 0, list);
  // No answer and an answer without commands look the same to the caller, so a handle holds at
  // least one command.
  if (!menu || menu->commands.empty()) return nullptr;
  return new NorvaneVaultMenu{std::move(*menu)};
}

void norvane_vault_menu_free(NorvaneVaultMenu* menu) { delete menu; }

size_t norvane_vault_menu_count(const NorvaneVaultMenu* menu) { return menu ? menu->menu.commands.size() : 0; }

int norvane_vault_menu_command(const NorvaneVaultMenu* menu, size_t i) {
  return menu && i < menu->menu.commands.size() ? static_cast<int>(menu->menu.commands[i]) : -1;
}

const char* norvane_vault_menu_name(int command) { return NameOf(static_cast<VaultMenuCommand>(command)); }
const char* norvane_vault_menu_text(int command) {
  return Norvane::VaultMenuCommandText(static_cast<VaultMenuCommand>(command));
}
int norvane_vault_menu_is_copy_link(int command) { return command == static_cast<int>(VaultMenuCommand::CopyLink); }
int norvane_vault_menu_is_reset_tiles(int command) {
  return command == static_cast<int>(VaultMenuCommand::ResetTiles);
}
int norvane_vault_menu_is_properties(int command) {
  return command == static_cast<int>(VaultMenuCommand::Properties);
}

// The text belongs to the handle and is gone once that is freed.
const char* norvane_vault_menu_link(const NorvaneVaultMenu* menu) { return menu ? menu->menu.link.c_str() : ""; }

int norvane_vault_menu_reset_tiles(const NorvaneVaultMenu* menu) {
  if (!menu || menu->menu.tileFile.empty()) return EINVAL;
  // A folder without tiles has nothing to reset.
  return ::unlink(menu->menu.tileFile.c_str()) == 0 || errno == ENOENT ? 0 : errno;
}

int norvane_vault_menu_properties(const char* path) {
  if (!OnFuse(path)) return EINVAL;
  const std::optional<int64_t> r = Norvane::AskVaultProperties(path);
  if (!r) return ENOTCONN;
  // Any nonzero answer becomes EINVAL, the same value as for a path outside FUSE; ENOTCONN means
  // that no answer came.
  return *r == 0 ? 0 : EINVAL;
}

}  // extern "C"
