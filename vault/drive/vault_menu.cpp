#include "vault/drive/vault_menu.h"

#include <sys/stat.h>

#include <algorithm>
#include <optional>
#include <utility>

#include "core/vault/vault_url.h"
#include "platform/win32_errors.h"
#include "ui/links/policy_link.h"
#include "vault/commands/item_commands.h"
#include "vault/drive/vault_drive.h"
#include "vault/items/server_items.h"
#include "vault/paths/shell_paths.h"
#include "vault/sessions/vault_sessions.h"
#include "vault/state/vault_module_state.h"

namespace Norvane {
namespace {

constexpr uint32_t kServerListWaitMs = 10000;

// Where a path lies on the drive, with its link.
struct DrivePlace {
  std::string url;
  bool folder = false;
  bool writable = false;
  bool vaultTop = false;  // an open vault's folder, at its server's level
  bool inVault = false;   // the vault's folder or anything below it
};

// No empty, "." or ".." name: a path that stays where it says.
bool PlainPath(std::string_view path) {
  for (size_t start = 1; start <= path.size();) {
    const size_t end = std::min(path.find('/', start), path.size());
    const std::string_view name = path.substr(start, end - start);
    if (name.empty() || name == "." || name == "..") return false;
    start = end + 1;
  }
  return true;
}

std::optional<DrivePlace> PlaceOf(const std::string& path) {
  std::string mount;
  {
    BusyLockGuard hold(VaultState().drive.lock);
    mount = VaultState().drive.mountedPath;
  }
  if (mount.empty() || path.size() <= mount.size() || path.compare(0, mount.size(), mount) != 0 ||
      path[mount.size()] != '/' || !PlainPath(path))
    return std::nullopt;
  DrivePlace place;
  if (DriveLinkOf(std::string_view(path).substr(mount.size()), place.url) != ERROR_SUCCESS) return std::nullopt;
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  place.folder = S_ISDIR(st.st_mode);
  VaultUrl parsed;
  std::string key;
  place.inVault = ClassifyVaultPath(place.url, parsed, key) == VAULT_PATH_IN_VAULT;
  place.vaultTop = place.inVault && place.folder && (parsed.path.empty() || parsed.path == "/");
  if (place.inVault && place.folder) {
    // Writable as the vault grants it, from the folder's (cached) listing.
    std::vector<VaultFileInfo> entries;
    bool readOnly = true;
    place.writable = ListVaultDirectory(0, entries, &readOnly, place.url) == ERROR_SUCCESS && !readOnly;
  }
  return place;
}

// The vault's item from its server's list, which the drive may still be
// fetching when the menu is used first.
std::optional<VaultItem> VaultItemOf(const std::string& url) {
  std::string id;
  const std::string server = SplitParentPath(url, &id);
  std::vector<VaultItem> items;
  if (ListServerItems(0, server, items, kServerListWaitMs) != ERROR_SUCCESS) return std::nullopt;
  for (VaultItem& item : items)
    if (item.id == id) return std::move(item);
  return std::nullopt;
}

std::string LinkText(const std::string& url) { return PolicyLinkText(ParseVaultUrl(url), true); }

}  // namespace

VaultMenu ComposeVaultMenu(bool background, const std::vector<std::string>& paths) {
  VaultMenu menu;
  if (paths.size() != 1) return menu;  // several: Delete alone, the file manager's
  const std::optional<DrivePlace> place = PlaceOf(paths[0]);
  if (!place || !place->inVault) return menu;
  if (background) {
    if (!place->folder) return menu;
    menu.commands.push_back(VaultMenuCommand::CopyLink);
    if (place->writable) {
      menu.commands.push_back(VaultMenuCommand::ResetTiles);
      menu.tileFile = paths[0] + "/" + std::string(kTileImagesName);
    }
  } else {
    menu.commands.push_back(VaultMenuCommand::CopyLink);
    if (place->vaultTop) menu.commands.push_back(VaultMenuCommand::Properties);
  }
  menu.link = LinkText(place->url);
  return menu;
}

int64_t HandleVaultMenuRequest(uint32_t request, const std::string& text, std::string& reply,
                               const WindowThreadPost& post) {
  switch (static_cast<VaultHostRequest>(request)) {
    case VaultHostRequest::MenuItems: {
      bool background = false;
      std::vector<std::string> paths;
      if (!DecodeVaultMenuQuery(text, background, paths)) return ERROR_INVALID_PARAMETER;
      reply = EncodeVaultMenu(ComposeVaultMenu(background, paths));
      return ERROR_SUCCESS;
    }
    case VaultHostRequest::Properties: {
      const std::optional<DrivePlace> place = PlaceOf(text);
      if (!place || !place->vaultTop) return ERROR_INVALID_PARAMETER;
      std::string url = place->url;
      if (url.ends_with('/')) url.pop_back();
      // Looked up there: the list may take a while, the extension waits not.
      post([url = std::move(url)] {
        if (std::optional<VaultItem> item = VaultItemOf(url)) (void)ShowVaultItemProperties(0, *item, url);
      });
      return ERROR_SUCCESS;
    }
  }
  return ERROR_INVALID_PARAMETER;
}

}  // namespace Norvane
