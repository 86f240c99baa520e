/*
 * Reads a server-level list from its file on the mounted drive, polling until the file has
 * content. A link is parsed, mapped to a drive path, waited for, read whole and handed to
 * ReadItemList. FindServerItem lists a link's parent once and searches it by id.
 */
#include "vault/items/server_items.h"

#include <chrono>
#include <thread>

#include "core/vault/nrv_file_system.h"
#include "core/vault/vault_url.h"
#include "platform/win32_errors.h"
#include "vault/items/item_ids.h"
#include "vault/paths/shell_paths.h"
#include "vault/sessions/vault_sessions.h"
#include "vault/state/vault_module_state.h"

namespace Norvane {
namespace {

constexpr uint32_t kListPollMs = 500;
constexpr std::string_view kRootListName = "ROOT";
// A list file is a few records; anything larger is not one.
constexpr int64_t kMaxListBytes = int64_t{64} << 20;

// The drive's sign-in asks over this window while a list is waited for.
void SetOwnerWindow(uintptr_t window) {
  // A process without a folder cache has nowhere to note the window, so the call does nothing.
  FolderCache* cache = VaultState().folders.get();
  if (!cache) return;
  BusyLockGuard hold(cache->lock);
  cache->ownerWindow = window;
}

}  // namespace

uint32_t ListServerItems(uintptr_t owner, std::string_view url, std::vector<VaultItem>& items,
                         uint32_t longestWaitMs) {
  items.clear();
  const VaultUrl parsed = ParseVaultUrl(url);
  if (parsed.type != VAULT_URL_ROOT) return ERROR_INVALID_PARAMETER;
  std::string list(url);
  if (parsed.path.empty() || parsed.path == "/") {
    if (list.ends_with('/')) list.pop_back();
    list += "/" + std::string(kRootListName);
  }
  const std::string path = VaultUrlToDrivePath(list);
  if (path.empty()) return ERROR_FILE_NOT_FOUND;

  NrvFileSystem fs;
  SetOwnerWindow(owner);
  VaultFileInfo info;
  // A limit of 1000 gives looks at 0, 500 and 1000 ms with two pauses. The pauses alone are
  // counted, not the time spent in Stat.
  for (uint32_t waited = 0;; waited += kListPollMs) {
    info = {};
    if (fs.Stat(path, &info) == ERROR_SUCCESS && info.size > 0) break;
    if (waited >= longestWaitMs) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(kListPollMs));
  }
  SetOwnerWindow(0);
  if (info.size <= 0) return ERROR_FILE_NOT_FOUND;
  // Checked before the buffer is allocated and before the size is narrowed to 32 bits for Read.
  if (info.size > kMaxListBytes) return ERROR_INVALID_DATA;

  int32_t handle = 0;
  if (const uint32_t r = fs.Open(handle, path, 0, kVaultAccessRead, 0); r != ERROR_SUCCESS) return r;
  std::vector<uint8_t> bytes(size_t(info.size));
  uint32_t read = 0;
  const uint32_t r = fs.Read(handle, bytes.data(), uint32_t(bytes.size()), 0, &read);
  // Closed before either result is examined, so a failed read does not leave the handle open.
  const uint32_t closed = fs.Close(handle);
  if (r != ERROR_SUCCESS) return r;
  if (closed != ERROR_SUCCESS) return closed;
  // The file may have shrunk since Stat; the unread zeros are dropped.
  bytes.resize(read);
  items = ReadItemList(bytes);
  return ERROR_SUCCESS;
}

uint32_t FindServerItem(std::string_view url, VaultItem& item) {
  std::string id;
  const std::string parent = SplitParentPath(url, &id);
  std::vector<VaultItem> items;
  // Any failure to list the parent is reported as not found, and `item` is left alone.
  if (ListServerItems(0, parent, items, 0) == ERROR_SUCCESS) {
    for (VaultItem& candidate : items) {
      if (candidate.id == id) {
        item = std::move(candidate);
        return ERROR_SUCCESS;
      }
    }
  }
  return ERROR_FILE_NOT_FOUND;
}

}  // namespace Norvane
