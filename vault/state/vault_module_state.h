// The vault shell library's process-wide state: the home server's link, the
// controller, the session pool, the folder cache, the tile cache
// and the drive's state, built by InitVaultLibrary and torn down by
// ShutdownVaultLibrary. The host states its role when it starts the
// library: only the drive role (norvane-vaultd) signs in, talks to the
// vault server and mounts the drive; viewers read what the drive shows.
#pragma once
#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/vault/tile_images.h"
#include "platform/busy_lock.h"

namespace Norvane {

class VaultController;
class VaultSessionPool;
class FolderCache;
class SignInNotifier;
class ShellWindowList;

enum class VaultHostRole { kViewer, kDrive };

// The longest home link, without its terminator.
inline constexpr size_t kMaxHomeUrlLength = 259;
// The GTK bookmark that stands for the desktop's namespace entry.
inline constexpr std::string_view kVaultBookmarkName = "NorvaneVault";
// Directory-change actions told to the drive.
inline constexpr int kDriveChangeReread = 2;
inline constexpr int kDriveChangeContent = 3;
// Shell events told to the views (recorded until item IDs are built).
inline constexpr uint32_t kShellEventRenameItem = 1;
inline constexpr uint32_t kShellEventCreateItem = 2;
inline constexpr uint32_t kShellEventDeleteItem = 4;
inline constexpr uint32_t kShellEventMakeDirectory = 8;
inline constexpr uint32_t kShellEventRemoveDirectory = 0x10;
inline constexpr uint32_t kShellEventUpdateDirectory = 0x1000;
inline constexpr uint32_t kShellEventUpdateItem = 0x2000;

// What the virtual drive gives the library; the drive fills it in. Every
// call may come from any thread, with no lock of the library held.
class VaultDriveHooks {
 public:
  virtual ~VaultDriveHooks() = default;
  // Starts mounting the drive on a thread of its own.
  virtual void StartMount() {}
  // A directory of the drive changed: "\host\key", kDriveChange*.
  virtual void DirectoryChanged(std::string_view drivePath, int action) = 0;
  // At sign-out: the drive drops what it keeps of the vaults.
  virtual void SignedOut() {}
  // Writes the buffered data of the files open through the session with
  // this sequence number to the server; 0 or a code. Runs under that
  // session's slot lock.
  virtual uint32_t FlushBufferedFiles(int32_t sessionSequence) { return sessionSequence < 0 ? 31 : 0; }
  // Unmounts, at unload, under the drive lock.
  virtual void Unmount() {}
};

// The tiles of the vault folders looked at (vault/tiles).
struct TileImageCache {
  BusyLock lock;
  std::map<std::string, TileImageMap> folders;
  std::string lastFolder;
};

struct VaultDriveState {
  BusyLock lock;
  std::string mountPoint;
  std::string mountedPath;
};

// A shell change as recorded until item IDs post them.
struct ShellChange {
  uint32_t event = 0;
  std::string url;
  std::string newUrl;  // a rename's new name
};

struct VaultLibraryOptions {
  VaultHostRole role = VaultHostRole::kViewer;
  // Null: the drive is not there yet (nothing mounts, changes go nowhere).
  std::shared_ptr<VaultDriveHooks> drive;
  // Null: the desktop notification service.
  std::shared_ptr<SignInNotifier> notifier;
  // Null: no file-manager windows (the real case).
  std::shared_ptr<ShellWindowList> windows;
  // Unix seconds; null: the system clock.
  std::function<int64_t()> clock;
  // Null: the watchdog asks a token session of its own whether a reader
  // or card changed. Tests that put tokens in in process (where PC/SC
  // change waits do not reach) answer it themselves: true on a change,
  // with the token present then.
  std::function<bool(std::array<uint8_t, 5>& present)> tokenWatch;
  // Whether the first vault session starts the watchdog thread (tests
  // call SessionWatchdog themselves).
  bool watchdogThread = true;
  // Where the bookmark goes; empty: $XDG_CONFIG_HOME/gtk-3.0/bookmarks.
  std::string bookmarksFile;
  // Called by the tile generator before each file it makes a tile of,
  // and with an empty link when its job ends (tests follow and hold it
  // there); null: nothing.
  std::function<void(std::string_view fileUrl)> tileStep;
};

struct VaultModuleState {
  std::string homeUrl;  // "nrv://" + the primary server text
  TileImageCache tiles;
  VaultDriveState drive;
  std::unique_ptr<VaultController> controller;
  std::unique_ptr<VaultSessionPool> sessions;
  std::unique_ptr<FolderCache> folders;
  std::atomic<int32_t> interactiveSignIns{0};
  std::atomic<int32_t> useCount{0};
  VaultLibraryOptions options;

  // Background threads (refreshes, window walks, the watchdog), joined at
  // unload.
  std::mutex threadsMutex;
  std::vector<std::thread> threads;
  std::atomic<bool> stopping{false};
};

// Builds the state (once; a second call without shutdown does nothing) and,
// in the drive role, mounts the drive and adds the bookmark when the home
// server's folder does not answer on the drive.
void InitVaultLibrary(VaultLibraryOptions options);
// Stops the library's threads and tears the state down.
void ShutdownVaultLibrary();

// The state; only between InitVaultLibrary and ShutdownVaultLibrary.
VaultModuleState& VaultState();
// Whether the library was started in the drive role.
bool IsExplorerProcess();
// The state's clock, Unix seconds.
int64_t VaultNow();
// Runs `job` on a thread that unload waits for.
void StartVaultThread(std::function<void()> job);
// Sleeps up to ms, less when unload begins; false then.
bool VaultSleep(uint32_t ms);

// The home link's host and port.
std::string HomeHost();
int32_t HomePort();

// Tells the drive, when there is one.
void NotifyDriveChange(std::string_view host, std::string_view key, int action);
// The shell changes told so far (recorded in place of posting them).
void PostShellChange(uint32_t event, std::string_view url, std::string_view newUrl = {});
std::vector<ShellChange> RecordedShellChanges();

// Adds "file://<folder> NorvaneVault" to the bookmarks file unless a line
// for that folder is there; false when the file cannot be written.
bool AddVaultBookmark(const std::string& bookmarksFile, const std::string& folder);

}  // namespace Norvane
