/*
 * Titles are stored per folder under the cache lock; the window walk never reads that cache, but
 * matches the titles its caller passes in, by exact text.
 */
#include "vault/windows/explorer_windows.h"

#include "vault/sessions/vault_sessions.h"
#include "vault/state/vault_module_state.h"

namespace Norvane {

void RememberFolderWindowTitle(uintptr_t folder, std::string title) {
  FolderCache& cache = *VaultState().folders;
  BusyLockGuard hold(cache.lock);
  // At 256 entries nothing more is stored, not even a new title for a folder already present.
  if (cache.titles.size() >= kMaxRecordedTitles) return;
  cache.titles[folder] = std::move(title);
}

void RefreshExplorerWindows(const std::vector<std::string>& titles) {
  std::shared_ptr<ShellWindowList> windows = VaultState().options.windows;
  if (!windows) return;
  ExplorerWindowList list;
  for (const std::string& title : titles) list[title] = WindowAction::kClose;
  // The thread owns its list and shares ownership of windows, so both outlive this call.
  StartVaultThread([windows, list = std::move(list)] { RefreshExplorerWindowsThread(*windows, list); });
}

void RefreshExplorerWindowsThread(ShellWindowList& windows, const ExplorerWindowList& list) {
  for (const ShellWindow& w : windows.TopLevelWindows()) {
    if (!w.visible || w.className != kFileManagerClass) continue;
    const auto it = list.find(w.title);
    // An empty list lands here for every visible file-manager window, so all refresh and none
    // close.
    if (it == list.end()) {
      windows.PostCommand(w.id, kWindowCommandRefresh);
      windows.PostCommand(w.id, kWindowCommandRefreshView);
    } else if (it->second == WindowAction::kClose) {
      windows.PostClose(w.id);
    } else {
      windows.PostCommand(w.id, kWindowCommandRefresh);
    }
  }
}

}  // namespace Norvane
