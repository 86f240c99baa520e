// Vault sessions and the folder cache: how a vault link is classified, the
// pool of four server sessions (one per open vault, beside the
// controller's own), the shared cache of server-level lists and the
// listing and file-information operations built on them.
//
// Lock order: controller, pool, one slot; the folder-cache lock is taken
// alone and never held while the server is called.
#pragma once
#include <array>
#include <atomic>
#include <climits>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/vault/nrv_file_system.h"
#include "core/vault/vault_file_info.h"
#include "platform/busy_lock.h"

namespace Norvane {

class NorvaneGui;

inline constexpr int32_t VAULT_PATH_INVALID = 0;
inline constexpr int32_t VAULT_PATH_DRIVE_ROOT = 1;
inline constexpr int32_t VAULT_PATH_SERVER_ROOT = 2;
inline constexpr int32_t VAULT_PATH_FOLDER_KEY = 3;
inline constexpr int32_t VAULT_PATH_IN_VAULT = 4;

inline constexpr std::string_view kRootFolderKey = "ROOT";
inline constexpr size_t kVaultSlots = 4;
// Server-level lists and vault listings are reused this long.
inline constexpr int64_t kFolderCacheSeconds = 20;

// Names looked up one by one and not found are believed gone this long.
inline constexpr int64_t kMissingNameSeconds = 2;

// A folder's entries by name as last listed, patched by this session's own
// changes; the server is the authority again at the next listing. A
// folder not listed whole (complete false) holds only the names looked up
// one by one, and the names found missing with when they were.
struct VaultListing {
  int64_t listedAt = 0;
  bool complete = true;
  std::map<std::string, VaultFileInfo> entries;
  std::map<std::string, int64_t> missing;
};

// Folders whose listings a session keeps at once.
inline constexpr size_t kListingsKept = 64;

// One vault's server session with its listing cache.
struct VaultSession {
  explicit VaultSession(const NrvConnection* cloneFrom) : fs(cloneFrom) {}
  NrvFileSystem fs;  // connection cloned from the controller's
  std::map<std::string, VaultListing> listings;  // folder link -> listing
  int64_t lastActivity = 0;
  // The vault it was made for: kept (and listed) while the connection is
  // lost, whatever the connection's own state says.
  std::string vault;
  // When a reconnection last failed to reach the server.
  int64_t lastReconnectFailure = 0;
  uint32_t lastMessageCount = 0;
  int32_t sequence = 0;
  // Kept by the buffered files through the guard's session: the files
  // open through it, and of those the ones holding writes not yet on the
  // server.
  std::atomic<int32_t> openFiles{0};
  std::atomic<int32_t> bufferedFiles{0};
};

// What an operation holds while it works: a slot's lock, or the
// controller's.
class VaultSessionGuard {
 public:
  VaultSessionGuard() = default;
  ~VaultSessionGuard() { Release(); }
  VaultSessionGuard(const VaultSessionGuard&) = delete;
  VaultSessionGuard& operator=(const VaultSessionGuard&) = delete;

  NrvFileSystem* fs = nullptr;
  VaultSession* session = nullptr;  // null on the controller's session
  void Hold(BusyLock& lock) {
    Release();
    lock.Enter();
    lock_ = &lock;
  }
  void Adopt(BusyLock& held) {
    Release();
    lock_ = &held;
  }
  void Release() {
    if (lock_ != nullptr) lock_->Leave();
    lock_ = nullptr;
    fs = nullptr;
    session = nullptr;
  }

 private:
  BusyLock* lock_ = nullptr;
};

class VaultSessionPool {
 public:
  struct Slot {
    BusyLock lock;
    std::unique_ptr<VaultSession> session;
  };
  // Connects the new session and opens the link's vault: 0 or a code.
  // The default connects within 3000 ms, logs in with the controller's
  // token (or the cached soft token) and resolves the vault's code.
  using Opener = std::function<uint32_t(VaultSession&, NorvaneGui& controller, const VaultUrl&)>;

  BusyLock lock;
  std::array<Slot, kVaultSlots> slots;
  std::map<std::string, size_t> vaults;  // item code -> slot
  size_t nextSlot = 0;
  int32_t nextSequence = 1;
  Opener opener;

  // Under the pool lock.
  size_t OpenSessions();
};

struct FolderCacheEntry {
  VaultFileInfo info;
  std::vector<uint8_t> content;
};

class FolderCache {
 public:
  BusyLock lock;
  std::map<std::string, FolderCacheEntry> entries;
  std::map<uintptr_t, std::string> titles;  // folder view -> window title
  uintptr_t ownerWindow = 0;
};

// The kind of a link; parsed gets the link with the home or default host's
// spelling, key the folder key of kind 3.
int32_t ClassifyVaultPath(std::string_view url, VaultUrl& parsed, std::string& key);

[[nodiscard]] uint32_t FindVaultSession(VaultSessionGuard& out, const VaultUrl& url);
[[nodiscard]] uint32_t AcquireVaultSession(VaultSessionGuard& out, const VaultUrl& url, uintptr_t owner);

// changed may be null.
void StoreFolderCache(const std::string& key, std::vector<uint8_t> content, bool* changed);
// 0 when the key was there (its time set), 2 when not.
[[nodiscard]] uint32_t ExpireFolderCache(const std::string& key, int64_t time);
// "*" removes every entry.
void RemoveFolderCache(const std::string& key);

[[nodiscard]] uint32_t RefreshFolderKey(const std::string& url);
void RefreshFolderThread(std::string url);
[[nodiscard]] uint32_t ListFolderItemsShared(uintptr_t owner, const VaultUrl& url, std::vector<VaultItem>& items);
[[nodiscard]] uint32_t ListVaultDirectory(uintptr_t owner, std::vector<VaultFileInfo>& out, bool* readOnly,
                                          std::string_view url);
[[nodiscard]] uint32_t StatVaultPath(std::string_view url, VaultFileInfo* out, bool* readOnly);
bool IsVaultReadOnly(std::string_view url);

// What a session's own change tells its cached listings (session may be
// null: nothing is cached then). NoteVaultEntry adds a new entry (replace:
// or replaces one listed); PatchVaultEntry changes a listed entry (a folder
// listed without it is listed again next time); a gone entry takes the
// listings below it along.
void NoteVaultEntry(VaultSession* session, std::string_view url, const VaultFileInfo& info, bool replace);
void PatchVaultEntry(VaultSession* session, std::string_view url, const std::function<void(VaultFileInfo&)>& change);
void ForgetVaultEntry(VaultSession* session, std::string_view url);
void NoteVaultMove(VaultSession* session, std::string_view from, std::string_view to);
// After a change that failed part way: what is kept of the item's folder
// and of everything below it goes, the server answers next time.
void DropVaultListings(VaultSession* session, std::string_view url);

// A failure that says the server was not reached (a time-out, a lost or
// refused connection), not that the item is missing.
bool IsConnectionFailure(uint32_t code);

}  // namespace Norvane
