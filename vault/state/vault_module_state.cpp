/*
 * Keeps the library's one state in g_state from InitVaultLibrary to ShutdownVaultLibrary. Start-up
 * publishes the state, works out the home link and, in the drive role, decides on mounting. Jobs
 * started with StartVaultThread can pause in VaultSleep; shutdown wakes and joins them before it
 * takes down the drive, folder cache, sessions and controller, in that order. Shell changes sit in
 * a list outside the state, so they can be posted and read before start-up and after shutdown, and
 * the next start empties it.
 */
#include "vault/state/vault_module_state.h"

#include <glib.h>
#include <sys/stat.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <ctime>
#include <fstream>

#include "core/net/server_address.h"
#include "core/token/codec/text.h"
#include "core/vault/vault_url.h"
#include "vault/paths/shell_paths.h"
#include "vault/sessions/vault_sessions.h"
#include "vault/signin/vault_signin.h"
#include "vault/windows/explorer_windows.h"

namespace Norvane {
namespace {

std::unique_ptr<VaultModuleState> g_state;
std::mutex g_wakeMutex;
std::condition_variable g_wake;
std::mutex g_changesMutex;
std::vector<ShellChange> g_changes;

// A variable counts only when it holds an absolute path. With neither usable the result is empty
// and DecideMount adds no bookmark. HOME=/home/u alone gives /home/u/.config/gtk-3.0/bookmarks.
std::string DefaultBookmarksFile() {
  std::string base;
  if (const char* config = std::getenv("XDG_CONFIG_HOME"); config != nullptr && config[0] == '/') base = config;
  else if (const char* home = std::getenv("HOME"); home != nullptr && home[0] == '/') base = std::string(home) + "/.config";
  else return {};
  return base + "/gtk-3.0/bookmarks";
}

// The drive role mounts unless the home server's folder already answers
// (another vault process of the user has the drive).
void DecideMount(VaultModuleState& state) {
  const std::string path = VaultUrlToDrivePath(state.homeUrl);
  struct stat st {};
  // Returning here leaves the use count and the bookmarks untouched too. An empty path or any stat
  // failure counts as not answering.
  if (!path.empty() && ::stat(path.c_str(), &st) == 0) return;
  ++state.useCount;
  if (state.options.drive) state.options.drive->StartMount();
  std::string bookmarks = state.options.bookmarksFile.empty() ? DefaultBookmarksFile() : state.options.bookmarksFile;
  if (!bookmarks.empty()) (void)AddVaultBookmark(bookmarks, GetVaultMountFolder());
}

}  // namespace

void InitVaultLibrary(VaultLibraryOptions options) {
  if (g_state) return;
  auto state = std::make_unique<VaultModuleState>();
  state->options = std::move(options);
  // Built in this order: tiles and drive are members; then the controller,
  // the pool, the folder cache.
  state->controller = std::make_unique<VaultController>();
  state->sessions = std::make_unique<VaultSessionPool>();
  state->folders = std::make_unique<FolderCache>();
  // Published before the steps below, since ComputeHomeUrl takes no argument and leaves its link
  // in the state, where DecideMount then reads it.
  g_state = std::move(state);
  {
    std::lock_guard lock(g_changesMutex);
    g_changes.clear();
  }
  // Its sign-in texts use the product's words, whoever hosts it.
  (void)SetTokenWording("Norvane", "Norvane Token");
  ComputeHomeUrl();
  if (g_state->options.role == VaultHostRole::kDrive) DecideMount(*g_state);
}

void ShutdownVaultLibrary() {
  if (!g_state) return;
  VaultModuleState& state = *g_state;
  {
    // The flag changes under the mutex VaultSleep waits with, so a sleeper cannot test it, miss
    // the notification and then sleep its full time.
    std::lock_guard lock(g_wakeMutex);
    state.stopping = true;
  }
  g_wake.notify_all();
  // Repeats because a running job may have started another before the stop. Swapping the list out
  // lets the joins run without threadsMutex, which StartVaultThread needs. Once a swap finds
  // nothing, later calls see stopping and add nothing.
  for (;;) {
    std::vector<std::thread> threads;
    {
      std::lock_guard lock(state.threadsMutex);
      threads.swap(state.threads);
    }
    if (threads.empty()) break;
    for (std::thread& t : threads) t.join();
  }
  {
    BusyLockGuard hold(state.drive.lock);
    if (state.options.drive) state.options.drive->Unmount();
  }
  state.folders.reset();
  {
    // This block ends before sessions.reset(), because the guards hold locks that live inside the
    // pool and must let go before it is freed.
    VaultSessionPool& pool = *state.sessions;
    BusyLockGuard hold(pool.lock);
    pool.vaults.clear();
    for (VaultSessionPool::Slot& slot : pool.slots) {
      BusyLockGuard slotHold(slot.lock);
      slot.session.reset();
    }
  }
  state.sessions.reset();
  state.controller.reset();
  g_state.reset();
}

VaultModuleState& VaultState() { return *g_state; }

bool IsExplorerProcess() { return g_state && g_state->options.role == VaultHostRole::kDrive; }

int64_t VaultNow() {
  if (g_state && g_state->options.clock) return g_state->options.clock();
  return static_cast<int64_t>(std::time(nullptr));
}

void StartVaultThread(std::function<void()> job) {
  VaultModuleState& state = VaultState();
  std::lock_guard lock(state.threadsMutex);
  if (state.stopping) return;
  state.threads.emplace_back(std::move(job));
}

bool VaultSleep(uint32_t ms) {
  std::unique_lock lock(g_wakeMutex);
  return !g_wake.wait_for(lock, std::chrono::milliseconds(ms), [] { return g_state->stopping.load(); });
}

std::string HomeHost() { return ParseVaultUrl(VaultState().homeUrl).host; }
int32_t HomePort() { return ParseVaultUrl(VaultState().homeUrl).port; }

void NotifyDriveChange(std::string_view host, std::string_view key, int action) {
  if (!g_state || !g_state->options.drive) return;
  std::string path = "\\" + std::string(host) + "\\" + std::string(key);
  g_state->options.drive->DirectoryChanged(path, action);
}

void PostShellChange(uint32_t event, std::string_view url, std::string_view newUrl) {
  std::lock_guard lock(g_changesMutex);
  g_changes.push_back({event, std::string(url), std::string(newUrl)});
}

std::vector<ShellChange> RecordedShellChanges() {
  std::lock_guard lock(g_changesMutex);
  return g_changes;
}

bool AddVaultBookmark(const std::string& bookmarksFile, const std::string& folder) {
  // A file URI, escaped as GTK writes it.
  gchar* uri = g_filename_to_uri(folder.c_str(), nullptr, nullptr);
  if (uri == nullptr) return false;
  const std::string line = uri;
  g_free(uri);
  {
    std::ifstream in(bookmarksFile);
    for (std::string existing; std::getline(in, existing);) {
      if (existing == line || existing.rfind(line + " ", 0) == 0) return true;
    }
  }
  const size_t slash = bookmarksFile.rfind('/');
  if (slash != std::string::npos && slash > 0) {
    // Makes at most two levels, such as /home/u/.config and then /home/u/.config/gtk-3.0. The
    // mkdir results are ignored: an existing folder is fine, and a missing one shows when the file
    // fails to open.
    const std::string dir = bookmarksFile.substr(0, slash);
    const size_t parent = dir.rfind('/');
    if (parent != std::string::npos && parent > 0) ::mkdir(dir.substr(0, parent).c_str(), 0700);
    ::mkdir(dir.c_str(), 0700);
  }
  std::ofstream out(bookmarksFile, std::ios::app);
  out << line << ' ' << kVaultBookmarkName << '\n';
  return static_cast<bool>(out);
}

}  // namespace Norvane
