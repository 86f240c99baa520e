/*
 * Keeps a small pool of signed-in vault connections and answers listings, lookups and change notes
 * for vault links from it. A link is classified first; one inside a vault then gets its vault's
 * session, found by vault code, reconnected in place or opened in a chosen slot, and returned in a
 * guard holding that slot's lock. Directory listings live in the session and are read and patched
 * under that lock, while folder keys have a separate cache with its own lock. The controller is
 * acquired before the pool lock, the pool lock before a slot's, and a slot's before the cache's.
 */
#include "vault/sessions/vault_sessions.h"

#include <algorithm>
#include <climits>
#include <optional>

#include "core/token/codec/text.h"
#include "core/token/session/token_info.h"
#include "core/vault/vault_url.h"
#include "platform/win32_errors.h"
#include "ui/controller/norvane_gui.h"
#include "ui/texts/texts.h"
#include "vault/items/item_ids.h"
#include "vault/paths/shell_paths.h"
#include "vault/signin/vault_signin.h"
#include "vault/state/vault_module_state.h"

namespace Norvane {
namespace {

// Sessions are opened with the pool lock held, so a longer timeout can keep lookups of other
// vaults waiting longer.
constexpr uint32_t kSessionConnectTimeoutMs = 3000;
constexpr uint32_t kSignInWaitStepMs = 500;
constexpr uint32_t kSignInWaitMs = 5000;
// Tested in the login's vaultFlag; when it is clear the vault is reported as read-only.
constexpr uint8_t kWriteAccessBit = 2;

// Only A to Z are folded, so the result does not depend on the locale and other bytes must match
// exactly.
bool SameHost(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// The length is tested first, so the first character of an empty text is never read.
bool IsItemCode(std::string_view text) { return text.size() == kItemCodeLength && text[0] == '1'; }

std::string DefaultVaultHost() {
  // The string-table entry of the default vault server, from the settings.
  constexpr uint32_t kDefaultVaultServerEntry = 3191;
  // The entry may carry a port; going through the link parser separates it from the host.
  return ParseVaultUrl("nrv://" + WideToUtf8(LoadText(kDefaultVaultServerEntry))).host;
}

// A reconnection that did not reach the server is not tried again this
// soon: every access meanwhile answers at once.
constexpr int64_t kReconnectQuietSeconds = 2;

VaultSessionPool& Pool() { return *VaultState().sessions; }

// Listings are kept by the folder's link without a trailing "/".
std::string ListingKey(std::string_view url) {
  // The loop below stops at one character, so a lone "/" stays a key instead of becoming empty.
  std::string key(url);
  while (key.size() > 1 && key.back() == '/') key.pop_back();
  return key;
}

// The decoded name of a link's last component, and its folder's key.
std::string LeafOf(std::string_view url, std::string* parentKey) {
  // The key is cut from the link as written, while the name comes from the parsed path. A folder's
  // listing is therefore found only when its link is spelled as it was when the listing was kept.
  if (parentKey != nullptr) *parentKey = ListingKey(SplitParentPath(url, nullptr));
  const std::string path = ParseVaultUrl(url).path;
  std::string_view p = path;
  while (!p.empty() && (p.back() == '/' || p.back() == '\\')) p.remove_suffix(1);
  // For "/a/b/" the trailing separator is gone by now, the cut falls at 2 and the name is "b". A
  // path of separators only gives an empty name, which callers have to handle.
  const size_t cut = p.find_last_of("/\\");
  return std::string(cut == std::string_view::npos ? p : p.substr(cut + 1));
}

// A fresh listing of the folder (listed whole, or only names looked up
// when partial is true), or null.
VaultListing* FreshListing(VaultSession& s, const std::string& key, int64_t now, bool partial = false) {
  const auto it = s.listings.find(key);
  // The age counts from when the listing was made; names added later do not renew it, so a partial
  // listing expires as a whole.
  if (it == s.listings.end() || now - it->second.listedAt > kFolderCacheSeconds) return nullptr;
  // A partial listing must not pass for the folder's contents, since names nobody looked up are
  // absent from it.
  if (!partial && !it->second.complete) return nullptr;
  return &it->second;
}

// The folder's listing made anew (empty), the oldest other one dropped when
// too many are kept.
VaultListing& NewListing(VaultSession& s, const std::string& key, int64_t now, bool complete) {
  // Making a kept folder's listing anew adds nothing to the count, so another one is dropped only
  // for a new key.
  if (s.listings.size() >= kListingsKept && s.listings.find(key) == s.listings.end()) {
    auto oldest = s.listings.begin();
    for (auto it = s.listings.begin(); it != s.listings.end(); ++it)
      if (it->second.listedAt < oldest->second.listedAt) oldest = it;
    s.listings.erase(oldest);
  }
  VaultListing& listing = s.listings[key];
  listing.listedAt = now;
  listing.complete = complete;
  listing.entries.clear();
  listing.missing.clear();
  return listing;
}

void KeepListing(VaultSession& s, const std::string& key, const std::vector<VaultFileInfo>& entries, int64_t now) {
  // Entries are keyed by name, so a name given twice keeps its last entry.
  VaultListing& listing = NewListing(s, key, now, true);
  for (const VaultFileInfo& e : entries) listing.entries[e.name] = e;
}

// The folder's listing to note one looked-up name in: the fresh one, or a
// new partial one.
VaultListing& LookupListing(VaultSession& s, const std::string& key, int64_t now) {
  // Either kind of listing will do here. When the kept one is stale, even a whole one, it is
  // emptied and becomes partial: names not looked up since then count as unknown, not as missing.
  if (VaultListing* fresh = FreshListing(s, key, now, true)) return *fresh;
  return NewListing(s, key, now, false);
}

// A name believed missing: absent from a whole listing, or found missing
// by a lookup a moment ago.
bool KnownMissing(const VaultListing& listing, const std::string& name, int64_t now) {
  // Callers must have searched the entries first, because a whole listing gets this answer for any
  // name, including one it holds.
  if (listing.complete) return true;
  const auto it = listing.missing.find(name);
  return it != listing.missing.end() && now - it->second < kMissingNameSeconds;
}

// Names found missing are kept a moment only: so many are plenty.
constexpr size_t kMissingNamesKept = 4096;

void NoteMissing(VaultListing& listing, const std::string& name, int64_t now) {
  listing.entries.erase(name);
  // In a whole listing the absence of the entry already says that the name is missing, so no timed
  // mark is needed.
  if (listing.complete) return;
  // Losing all the marks costs only further questions to the server, so no order of age is kept
  // among them.
  if (listing.missing.size() >= kMissingNamesKept) listing.missing.clear();
  listing.missing[name] = now;
}

// Drops the listings of a folder and of everything below it.
void ForgetListingsBelow(VaultSession& s, const std::string& key) {
  std::erase_if(s.listings, [&](const auto& entry) {
    const std::string& k = entry.first;
    return k == key || (k.size() > key.size() && k.compare(0, key.size(), key) == 0 && k[key.size()] == '/');
  });
}
FolderCache& Folders() { return *VaultState().folders; }

// The session is the link's vault's, connected or not.
bool Belongs(const VaultSession& session, const VaultUrl& url) {
  const SessionLoginState& login = session.fs.session->login;
  if (!SameHost(login.homeHost, url.host) || login.homePort != url.port) return false;
  // The vault matters only for links into one; for other links the same server is enough.
  return url.type != VAULT_URL_PATH || login.currentVault == url.vault;
}

// Takes a slot's session when its login still fits the link.
bool Fits(const VaultSession& session, const VaultUrl& url) {
  const SessionLoginState& login = session.fs.session->login;
  return login.connected && login.loggedIn && Belongs(session, url);
}

// A session that lost its connection (or its login with it): kept with
// its vault (still listed) while it waits to be connected again.
bool AwaitsReconnection(const VaultSession& session, const VaultUrl& url) {
  const SessionLoginState& login = session.fs.session->login;
  // The vault is compared with the session's own field, set when the session is made, because the
  // login's current vault may be empty once the connection is lost.
  return !Fits(session, url) && url.type == VAULT_URL_PATH && !session.vault.empty() && session.vault == url.vault &&
         SameHost(login.homeHost, url.host) && login.homePort == url.port;
}

// Connects, signs in and then resolves the vault's code. The first step that fails ends it with
// that step's error, and the session is left as it stands for the caller to disconnect or replace.
uint32_t OpenSession(VaultSession& s, NorvaneGui& gui, const VaultUrl& url) {
  {
    BusyLockGuard hold(*s.fs.sessionLock);
    if (const uint32_t r = s.fs.NrvConnection::Connect(url.host, url.port, kSessionConnectTimeoutMs); r != ERROR_SUCCESS) return r;
  }
  TokenInfo info;
  (void)gui.GetTokenInfo(info, kInfoIdentity);
  uint32_t r = ERROR_SUCCESS;
  // Without a token id from the controller the session signs in through the soft token; otherwise
  // it selects the same token as the controller.
  if (IsNullTokenId(info.tokenId)) {
    BusyLockGuard hold(*s.fs.sessionLock);
    r = s.fs.ReloginSoftToken();
  } else {
    if (s.fs.SelectToken(info.tokenId) != 0) return ERROR_GEN_FAILURE;
    r = s.fs.LoginTokenLocked(s.fs.Token(), nullptr, {});
  }
  if (r != ERROR_SUCCESS) return r;
  // Signing in alone does not make the session usable for the link: the vault's code must resolve
  // too, and its result is the result of opening.
  return s.fs.ResolveItemCode(s.fs.Token(), url.vault);
}

// Chooses the slot for a new session, its lock held on success. A slot
// whose files hold unwritten data is never dropped with them: when all
// four do, the least recently used one's data go to the server first.
uint32_t ChooseSlot(VaultSessionPool& pool, size_t& chosen) {
  // The search starts after the slot chosen last, so new sessions go round the slots instead of
  // replacing the same one each time.
  const size_t start = pool.nextSlot;
  std::optional<size_t> withoutBuffers;
  for (size_t t = 0; t < kVaultSlots; ++t) {
    // With four slots and a start of 2 the order is 2, 3, 0, 1; if slot 0 is taken, the next
    // search starts at 1.
    const size_t i = (start + t) % kVaultSlots;
    VaultSessionPool::Slot& slot = pool.slots[i];
    slot.lock.Enter();
    // An empty slot or one without open files is taken at once, and its lock stays held for the
    // caller.
    if (!slot.session || slot.session->openFiles.load() == 0) {
      chosen = i;
      pool.nextSlot = (i + 1) % kVaultSlots;
      return ERROR_SUCCESS;
    }
    // Second choice: files are open but none holds unwritten data. Only the index is kept, because
    // the lock is let go below and the slot may change before it is picked.
    if (!withoutBuffers && slot.session->bufferedFiles.load() == 0) withoutBuffers = i;
    slot.lock.Leave();
  }
  size_t pick = start;
  if (withoutBuffers) {
    pick = *withoutBuffers;
  } else {
    // Every slot had buffered data when it was looked at, so the one with the earliest activity is
    // chosen. Slots that have lost their session meanwhile are passed over.
    int64_t oldest = INT64_MAX;
    for (size_t i = 0; i < kVaultSlots; ++i) {
      BusyLockGuard hold(pool.slots[i].lock);
      if (pool.slots[i].session && pool.slots[i].session->lastActivity < oldest) {
        oldest = pool.slots[i].session->lastActivity;
        pick = i;
      }
    }
  }
  VaultSessionPool::Slot& slot = pool.slots[pick];
  slot.lock.Enter();
  // Checked again under the lock, since a file may have gained unwritten data after the first
  // pass, even in the slot noted as having none.
  if (slot.session && slot.session->bufferedFiles.load() > 0) {
    const auto& drive = VaultState().options.drive;
    const uint32_t r = drive ? drive->FlushBufferedFiles(slot.session->sequence) : ERROR_GEN_FAILURE;
    // A successful flush is not enough by itself: the count must also have dropped to zero.
    // Otherwise the slot is released, its session stays, and the caller gets a sharing violation.
    if (r != ERROR_SUCCESS || slot.session->bufferedFiles.load() > 0) {
      slot.lock.Leave();
      return ERROR_SHARING_VIOLATION;
    }
  }
  chosen = pick;
  pool.nextSlot = (pick + 1) % kVaultSlots;
  return ERROR_SUCCESS;
}

void DropVaultMapEntries(VaultSessionPool& pool, size_t slot) {
  // The map leads from vault to slot, so a slot's entries are found by their value. Left in place,
  // they would lead the old vault to a slot that holds another vault's session.
  std::erase_if(pool.vaults, [&](const auto& entry) { return entry.second == slot; });
}

}  // namespace

// Slots are locked one after another, so the number is not a snapshot of one moment. Sessions that
// wait to be reconnected are counted too.
size_t VaultSessionPool::OpenSessions() {
  size_t n = 0;
  for (Slot& slot : slots) {
    BusyLockGuard hold(slot.lock);
    if (slot.session) ++n;
  }
  return n;
}

// Sorts a link into drive root, server root, folder key, inside a vault, or invalid. Callers go on
// with the parsed link it leaves behind, which may differ from the given one, and the key is
// filled only for a folder key.
int32_t ClassifyVaultPath(std::string_view url, VaultUrl& parsed, std::string& key) {
  key.clear();
  parsed = ParseVaultUrl(url);
  if (parsed.host.empty()) return VAULT_PATH_DRIVE_ROOT;
  const std::string home = HomeHost();
  const std::string fallback = DefaultVaultHost();
  // A known host is replaced by its stored spelling, the controller's home host going before the
  // default. Any other host is invalid here, so the callers that classify first do not connect to
  // it.
  if (!home.empty() && SameHost(parsed.host, home)) parsed.host = home;
  else if (!fallback.empty() && SameHost(parsed.host, fallback)) parsed.host = fallback;
  else return VAULT_PATH_INVALID;
  if (parsed.type == VAULT_URL_ROOT) {
    // Separators are dropped wherever they stand: "/80-01-02-03-04" gives the key
    // "80-01-02-03-04", and "/" gives an empty key, which means the server root.
    for (char c : parsed.path)
      if (c != '/' && c != '\\') key += c;
    return key.empty() ? VAULT_PATH_SERVER_ROOT : VAULT_PATH_FOLDER_KEY;
  }
  if (parsed.type != VAULT_URL_PATH) return VAULT_PATH_INVALID;
  if (IsItemCode(parsed.vault)) return VAULT_PATH_IN_VAULT;
  // Folder keys have nothing below them, so only a bare key, with or without one trailing
  // separator, gets past this point.
  const bool below = !parsed.path.empty() && parsed.path != "/" && parsed.path != "\\";
  if (below) return VAULT_PATH_INVALID;
  // An item code followed by "-" is the key of that vault's own entry in the folder cache.
  const bool vaultKey = parsed.vault.size() == kItemCodeLength + 1 && parsed.vault[0] == '1' &&
                        parsed.vault.back() == '-';
  if (parsed.vault != kRootFolderKey && !vaultKey) return VAULT_PATH_INVALID;
  key = parsed.vault;
  // The key was parsed in the vault's place. The link is turned back into a server root link, so
  // that sessions are asked for by server and not by a vault of that name.
  parsed.type = VAULT_URL_ROOT;
  parsed.vault.clear();
  parsed.path.clear();
  return VAULT_PATH_FOLDER_KEY;
}

uint32_t FindVaultSession(VaultSessionGuard& out, const VaultUrl& url) {
  // A slot lock still held by the guard must go before the pool lock is waited for, as other
  // threads take the pool lock first.
  out.Release();
  VaultSessionPool& pool = Pool();
  BusyLockGuard hold(pool.lock);
  const auto it = pool.vaults.find(url.vault);
  if (it == pool.vaults.end()) return ERROR_NOT_CONNECTED;
  const size_t index = it->second;
  VaultSessionPool::Slot& slot = pool.slots[index];
  slot.lock.Enter();
  if (slot.session && Fits(*slot.session, url)) {
    // The held slot lock passes to the guard, so the session stays in place after the pool lock is
    // released on return.
    out.Adopt(slot.lock);
    out.fs = &slot.session->fs;
    out.session = slot.session.get();
    return ERROR_SUCCESS;
  }
  // The map entry stays for a session that can be connected again, because Reconnect finds its
  // slot through it.
  if (slot.session && AwaitsReconnection(*slot.session, url)) {
    slot.lock.Leave();
    return ERROR_NOT_CONNECTED;
  }
  // The slot no longer serves this vault, so the map entry and the vault's cached folder key are
  // removed together while the pool is locked.
  pool.vaults.erase(it);
  RemoveFolderCache(url.vault + "-");
  slot.lock.Leave();
  return ERROR_NOT_CONNECTED;
}

namespace {

// The slot of the link's vault when its session awaits a reconnection;
// its lock held on success.
VaultSessionPool::Slot* AwaitingSlot(VaultSessionPool& pool, const VaultUrl& url) {
  // The caller must hold the pool lock, which keeps the map and the slot's session from being
  // changed during the search.
  const auto it = pool.vaults.find(url.vault);
  if (it == pool.vaults.end()) return nullptr;
  VaultSessionPool::Slot& slot = pool.slots[it->second];
  slot.lock.Enter();
  if (slot.session && AwaitsReconnection(*slot.session, url)) return &slot;
  slot.lock.Leave();
  return nullptr;
}

// Connects a session that lost its connection again in its slot, with the
// quiet sign-in it has (its cached credential or the controller's token):
// its vault stays listed and its files open again on the new connection.
// None when there is no such session, or when the server answered but
// refused the quiet sign-in (the caller then asks the user).
std::optional<uint32_t> Reconnect(VaultSessionGuard& out, const VaultUrl& url, uintptr_t owner) {
  VaultSessionPool& pool = Pool();
  {
    BusyLockGuard hold(pool.lock);
    VaultSessionPool::Slot* slot = AwaitingSlot(pool, url);
    if (slot == nullptr) return std::nullopt;
    const int64_t failed = slot->session->lastReconnectFailure;
    // Zero means that no attempt has failed yet. After a failure at second 100, calls at 100 and
    // 101 are answered at once and one at 102 tries again.
    const bool quiet = failed != 0 && VaultNow() - failed < kReconnectQuietSeconds;
    // Both locks are let go before the controller is asked for, because it comes before the pool
    // in the lock order.
    slot->lock.Leave();
    if (quiet) return ERROR_NOT_CONNECTED;
  }
  ControllerGuard controller;
  if (const uint32_t r = AcquireController(controller, owner, nullptr); r != ERROR_SUCCESS) return r;
  BusyLockGuard hold(pool.lock);
  // The slot is looked up anew, since its session may have changed while no lock was held.
  VaultSessionPool::Slot* slot = AwaitingSlot(pool, url);
  if (slot == nullptr) return std::nullopt;
  VaultSession& s = *slot->session;
  const uint32_t r =
      pool.opener ? pool.opener(s, *controller.controller->gui, url) : OpenSession(s, *controller.controller->gui, url);
  s.lastMessageCount = s.fs.session->login.messagesSent;
  if (r == ERROR_SUCCESS) {
    // Files may have changed on the server while the connection was down, so nothing listed before
    // is kept.
    s.listings.clear();
    s.lastActivity = VaultNow();
    out.Adopt(slot->lock);
    out.fs = &s.fs;
    out.session = &s;
    return ERROR_SUCCESS;
  }
  {
    // An attempt that failed halfway may have left the session connected, so it is closed before
    // the slot is released.
    BusyLockGuard connection(*s.fs.sessionLock);
    (void)s.fs.Disconnect();
  }
  // Only an unreached server starts the quiet time and ends the request. With any other failure
  // the caller goes on to the full sign-in.
  const bool unreached = IsConnectionFailure(r);
  if (unreached) s.lastReconnectFailure = VaultNow();
  slot->lock.Leave();
  if (unreached) return r;
  return std::nullopt;
}

}  // namespace

// Any other code is taken to mean that the server was reached.
bool IsConnectionFailure(uint32_t code) { return code == ERROR_TIMEOUT || code == ERROR_NOT_CONNECTED; }

// Tries the cheapest way first: a connected session, then a quiet reconnection, then a new session
// through the controller. On success the guard holds the lock that protects what it points to.
uint32_t AcquireVaultSession(VaultSessionGuard& out, const VaultUrl& url, uintptr_t owner) {
  if (FindVaultSession(out, url) == ERROR_SUCCESS) return ERROR_SUCCESS;
  if (const std::optional<uint32_t> r = Reconnect(out, url, owner)) return *r;
  if (url.type == VAULT_URL_PATH && !IsItemCode(url.vault)) return ERROR_FILE_NOT_FOUND;
  VaultModuleState& state = VaultState();
  // Waits while a sign-in dialog is in progress, without holding any lock of the pool. The steps
  // of 500 ms allow ten sleeps before waited reaches 5000 and the call gives up; a sleep that
  // reports false ends it at once.
  for (uint32_t waited = 0; state.interactiveSignIns.load() > 0; waited += kSignInWaitStepMs) {
    if (waited >= kSignInWaitMs || !VaultSleep(kSignInWaitStepMs)) return ERROR_FILE_NOT_FOUND;
  }
  VaultUrl serverRoot = url;
  // The controller signs in to the server, so the vault and the path are taken out of the link it
  // gets.
  if (serverRoot.type == VAULT_URL_PATH) {
    serverRoot.type = VAULT_URL_ROOT;
    serverRoot.vault.clear();
    serverRoot.path.clear();
  }
  ControllerGuard controller;
  if (const uint32_t r = AcquireController(controller, owner, &serverRoot); r != ERROR_SUCCESS) return r;
  VaultController& c = *controller.controller;
  NorvaneGui& gui = *c.gui;
  TokenInfo info;
  c.signedInToken = gui.GetTokenInfo(info, kInfoIdentity).tokenId;
  StartSessionWatchdog();
  // A link outside a vault uses the controller's own connection. The guard takes over the
  // controller's lock and gets no session, which is why other methods test guard.session before
  // they use listings.
  if (url.type != VAULT_URL_PATH) {
    out.Adopt(*controller.Detach());
    out.fs = &gui;
    return ERROR_SUCCESS;
  }
  VaultSessionPool& pool = Pool();
  // Held from the choice of the slot until the vault is entered in the map, so no other thread can
  // choose the same slot or find it half set up.
  BusyLockGuard poolHold(pool.lock);
  size_t index = 0;
  if (const uint32_t r = ChooseSlot(pool, index); r != ERROR_SUCCESS) return r;
  VaultSessionPool::Slot& slot = pool.slots[index];
  DropVaultMapEntries(pool, index);
  // The old vault's name is read from the session, so its cached key has to be removed before the
  // session is destroyed.
  if (slot.session && !slot.session->fs.session->login.currentVault.empty())
    RemoveFolderCache(slot.session->fs.session->login.currentVault + "-");
  slot.session.reset();
  auto session = std::make_unique<VaultSession>(static_cast<const NrvConnection*>(&gui));
  session->lastActivity = VaultNow();
  session->sequence = pool.nextSequence++;
  // Set before the session is opened, so that it can be recognised later even if the login loses
  // its current vault.
  session->vault = url.vault;
  const uint32_t r = pool.opener ? pool.opener(*session, gui, url) : OpenSession(*session, gui, url);
  session->lastMessageCount = session->fs.session->login.messagesSent;
  slot.session = std::move(session);
  // A session that did not open gets no map entry, so FindVaultSession does not return it.
  if (r != ERROR_SUCCESS) {
    slot.lock.Leave();
    return r;
  }
  pool.vaults[url.vault] = index;
  out.Adopt(slot.lock);
  out.fs = &slot.session->fs;
  out.session = slot.session.get();
  return ERROR_SUCCESS;
}

void StoreFolderCache(const std::string& key, std::vector<uint8_t> content, bool* changed) {
  FolderCache& cache = Folders();
  BusyLockGuard hold(cache.lock);
  const auto it = cache.entries.find(key);
  // Compared before the content is moved into the new entry. A key not cached before counts as
  // changed even when its content is empty.
  if (changed != nullptr) *changed = it == cache.entries.end() || it->second.content != content;
  FolderCacheEntry entry;
  entry.info.isFolder = 0;
  entry.info.size = static_cast<int64_t>(content.size());
  entry.info.modified = VaultNow();
  entry.info.attributes = FILE_ATTRIBUTE_READONLY;
  entry.info.name = key;
  entry.info.fromVault = 1;
  entry.content = std::move(content);
  cache.entries[key] = std::move(entry);
}

uint32_t ExpireFolderCache(const std::string& key, int64_t time) {
  FolderCache& cache = Folders();
  BusyLockGuard hold(cache.lock);
  const auto it = cache.entries.find(key);
  if (it == cache.entries.end()) return ERROR_FILE_NOT_FOUND;
  // RefreshFolderKey measures age from this field, so a time more than kFolderCacheSeconds in the
  // past makes its next call fetch the folder again.
  it->second.info.modified = time;
  return ERROR_SUCCESS;
}

void RemoveFolderCache(const std::string& key) {
  FolderCache& cache = Folders();
  BusyLockGuard hold(cache.lock);
  // "*" stands for all keys.
  if (key == "*") cache.entries.clear();
  else cache.entries.erase(key);
}

uint32_t RefreshFolderKey(const std::string& url) {
  VaultUrl parsed;
  std::string key;
  if (ClassifyVaultPath(url, parsed, key) != VAULT_PATH_FOLDER_KEY) return ERROR_FILE_NOT_FOUND;
  FolderCache& cache = Folders();
  uintptr_t owner = 0;
  {
    BusyLockGuard hold(cache.lock);
    const int64_t now = VaultNow();
    const auto it = cache.entries.find(key);
    if (it != cache.entries.end()) {
      if (now - it->second.info.modified <= kFolderCacheSeconds) return ERROR_SUCCESS;
      // Stamped before the lock is let go, so a second caller finds the entry fresh and does not
      // fetch the same folder at the same time.
      it->second.info.modified = now;
    } else {
      // The new entry has no content yet, but the server root already lists its key while the
      // fetch runs.
      FolderCacheEntry& entry = cache.entries[key];
      entry.info.modified = now;
      entry.info.attributes = FILE_ATTRIBUTE_READONLY;
      entry.info.name = key;
      entry.info.fromVault = 1;
    }
    owner = cache.ownerWindow;
  }
  std::vector<uint8_t> content;
  // A folder key is never empty here, so reading its last character is valid. Without a trailing
  // "-" it names a folder whose items are listed; with one it names a vault, which only has to be
  // reachable.
  if (key.back() != '-') {
    std::vector<VaultItem> items;
    if (const uint32_t r = ListFolderItemsShared(owner, parsed, items); r != ERROR_SUCCESS) return r;
    content = SerialiseItemList(items);
  } else {
    VaultUrl vault = parsed;
    vault.type = VAULT_URL_PATH;
    vault.vault = key.substr(0, key.size() - 1);
    vault.path = "/";
    VaultSessionGuard guard;
    if (const uint32_t r = AcquireVaultSession(guard, vault, owner); r != ERROR_SUCCESS) return r;
    // A fixed content, so a vault's key counts as changed when it had none or another, and not at
    // each refresh.
    content = {1};
  }
  bool changed = false;
  StoreFolderCache(key, std::move(content), &changed);
  if (changed) {
    NotifyDriveChange(parsed.host, key, kDriveChangeContent);
    std::string folder = url;
    if (key == kRootFolderKey && folder.size() >= 5 && folder.compare(folder.size() - 5, 5, "/ROOT") == 0)
      folder.resize(folder.size() - 5);
    PostShellChange(kShellEventUpdateDirectory, folder);
  }
  return ERROR_SUCCESS;
}

void RefreshFolderThread(std::string url) {
  // The thread owns its copy of the link, so the caller's text may go away at once; the result is
  // dropped.
  StartVaultThread([url = std::move(url)] { (void)RefreshFolderKey(url); });
}

uint32_t ListFolderItemsShared(uintptr_t owner, const VaultUrl& url, std::vector<VaultItem>& items) {
  VaultSessionGuard guard;
  if (const uint32_t r = AcquireVaultSession(guard, url, owner); r != ERROR_SUCCESS) return r;
  return guard.fs->ListFolderItems(url, items);
}

// The output is cleared first, and readOnly stays false except for a link inside a vault. Such a
// link may be answered from the session's whole listing without asking the server.
uint32_t ListVaultDirectory(uintptr_t owner, std::vector<VaultFileInfo>& out, bool* readOnly, std::string_view url) {
  out.clear();
  if (readOnly != nullptr) *readOnly = false;
  VaultUrl parsed;
  std::string key;
  switch (ClassifyVaultPath(url, parsed, key)) {
    case VAULT_PATH_DRIVE_ROOT: {
      VaultFileInfo host;
      host.isFolder = 1;
      host.attributes = FILE_ATTRIBUTE_READONLY;
      host.name = HomeHost();
      host.fromVault = 1;
      out.push_back(std::move(host));
      return ERROR_SUCCESS;
    }
    case VAULT_PATH_SERVER_ROOT: {
      {
        // The cache lock is let go before the pool lock is taken. Elsewhere cached keys are
        // removed with the pool locked, so holding both in this order could block two threads for
        // good.
        FolderCache& cache = Folders();
        BusyLockGuard hold(cache.lock);
        for (const auto& [name, entry] : cache.entries) out.push_back(entry.info);
      }
      VaultSessionPool& pool = Pool();
      BusyLockGuard hold(pool.lock);
      for (VaultSessionPool::Slot& slot : pool.slots) {
        BusyLockGuard slotHold(slot.lock);
        if (!slot.session) continue;
        const SessionLoginState& login = slot.session->fs.session->login;
        // A session that lost its connection keeps its vault while it waits
        // to be connected again: the folder stays, listed once.
        const std::string& current = login.currentVault.empty() ? slot.session->vault : login.currentVault;
        if (current.empty() || !SameHost(login.homeHost, parsed.host)) continue;
        // Two slots may hold sessions of the same vault, so a folder of that name already in the
        // output is not added again.
        if (std::any_of(out.begin(), out.end(), [&](const VaultFileInfo& e) {
              return e.isFolder != 0 && e.name == current;
            }))
          continue;
        VaultFileInfo vault;
        vault.isFolder = 1;
        vault.attributes = FILE_ATTRIBUTE_HIDDEN;
        vault.name = current;
        vault.fromVault = 1;
        out.push_back(std::move(vault));
      }
      return ERROR_SUCCESS;
    }
    case VAULT_PATH_IN_VAULT: {
      VaultSessionGuard guard;
      if (const uint32_t r = AcquireVaultSession(guard, parsed, owner); r != ERROR_SUCCESS) return r;
      if (readOnly != nullptr) *readOnly = (guard.fs->session->login.vaultFlag & kWriteAccessBit) == 0;
      const std::string key = ListingKey(url);
      // Taken before the server is asked, so the time a slow answer needs counts towards the
      // listing's age.
      const int64_t now = VaultNow();
      if (guard.session != nullptr) {
        if (const VaultListing* listing = FreshListing(*guard.session, key, now)) {
          for (const auto& [name, entry] : listing->entries) out.push_back(entry);
          return ERROR_SUCCESS;
        }
      }
      if (const uint32_t r = guard.fs->ListDirectory(url, out, false); r != ERROR_SUCCESS) return r;
      if (guard.session != nullptr) KeepListing(*guard.session, key, out, now);
      return ERROR_SUCCESS;
    }
    default:
      return ERROR_FILE_NOT_FOUND;
  }
}

namespace {

// One name inside a vault: from its folder's fresh listing when that
// knows it (listed whole, looked up or made here a moment ago), else
// asked of the server by itself; never the whole folder listed for it.
uint32_t LookUpVaultName(std::string_view url, const VaultUrl& parsed, VaultFileInfo* out, bool* readOnly) {
  // Names outside the entries are asked of the server once and the answer is noted, whether found
  // or missing, so repeated questions about one name stay local for a while.
  if (readOnly != nullptr) *readOnly = false;
  VaultSessionGuard guard;
  if (const uint32_t r = AcquireVaultSession(guard, parsed, 0); r != ERROR_SUCCESS) return r;
  if (readOnly != nullptr) *readOnly = (guard.fs->session->login.vaultFlag & kWriteAccessBit) == 0;
  std::string folder;
  // Names inside a vault compare exactly (two names that differ in case
  // are two files), as the listing gives them: decoded.
  const std::string name = LeafOf(url, &folder);
  if (name.empty()) return ERROR_FILE_NOT_FOUND;
  const int64_t now = VaultNow();
  if (guard.session != nullptr) {
    // A partial listing will do, and the entries are searched before KnownMissing, as that one
    // requires.
    if (const VaultListing* listing = FreshListing(*guard.session, folder, now, true)) {
      if (const auto it = listing->entries.find(name); it != listing->entries.end()) {
        if (out != nullptr) *out = it->second;
        return ERROR_SUCCESS;
      }
      if (KnownMissing(*listing, name, now)) return ERROR_FILE_NOT_FOUND;
    }
  }
  VaultFileInfo entry;
  const uint32_t r = guard.fs->Stat(url, &entry);
  if (r == ERROR_FILE_NOT_FOUND || r == ERROR_PATH_NOT_FOUND) {
    if (guard.session != nullptr) NoteMissing(LookupListing(*guard.session, folder, now), name, now);
    return ERROR_FILE_NOT_FOUND;
  }
  // Other errors say nothing about the name, so they are passed on and not noted as missing.
  if (r != ERROR_SUCCESS) return r;
  // The name from the link replaces whatever the server filled in, so the entry agrees with its
  // key in the listing.
  entry.name = name;
  entry.fromVault = 1;
  if (guard.session != nullptr) {
    VaultListing& listing = LookupListing(*guard.session, folder, now);
    // An expired mark is not removed by itself, so the name could still carry one.
    listing.missing.erase(name);
    listing.entries[name] = entry;
  }
  if (out != nullptr) *out = entry;
  return ERROR_SUCCESS;
}

}  // namespace

uint32_t StatVaultPath(std::string_view url, VaultFileInfo* out, bool* readOnly) {
  VaultUrl parsed;
  std::string key;
  const int32_t kind = ClassifyVaultPath(url, parsed, key);
  // The refresh runs in the background; this call answers from the cache as it stands.
  if (kind == VAULT_PATH_FOLDER_KEY) RefreshFolderThread(std::string(url));
  // A path of "/" or none is the vault itself, which is looked up among the server's folders
  // below.
  if (kind == VAULT_PATH_IN_VAULT && parsed.path.size() > 1) return LookUpVaultName(url, parsed, out, readOnly);
  std::string rawName;
  const std::string rawParent = SplitParentPath(url, &rawName);
  if (rawName.empty()) return ERROR_FILE_NOT_FOUND;
  std::vector<VaultFileInfo> list;
  if (const uint32_t r = ListVaultDirectory(0, list, readOnly, rawParent); r != ERROR_SUCCESS) return r;
  for (const VaultFileInfo& entry : list) {
    if (entry.name == rawName) {
      if (out != nullptr) *out = entry;
      return ERROR_SUCCESS;
    }
  }
  return ERROR_FILE_NOT_FOUND;
}

void NoteVaultEntry(VaultSession* session, std::string_view url, const VaultFileInfo& info, bool replace) {
  if (session == nullptr) return;
  std::string key;
  const std::string name = LeafOf(url, &key);
  // Listings under this name describe what was there before, so they go before the new entry is
  // noted.
  ForgetListingsBelow(*session, ListingKey(url));
  // Searched only after the erasing above, and no listing is made for the note: an unlisted folder
  // is simply asked for when needed.
  const auto it = session->listings.find(key);
  if (it == session->listings.end() || name.empty()) return;
  it->second.missing.erase(name);
  // Without replace an entry already kept wins over the given one.
  if (!replace && it->second.entries.count(name) != 0) return;
  VaultFileInfo entry = info;
  entry.name = name;
  it->second.entries[name] = std::move(entry);
}

void PatchVaultEntry(VaultSession* session, std::string_view url, const std::function<void(VaultFileInfo&)>& change) {
  if (session == nullptr) return;
  std::string key;
  const std::string name = LeafOf(url, &key);
  const auto it = session->listings.find(key);
  if (it == session->listings.end()) return;
  const auto entry = it->second.entries.find(name);
  if (entry == it->second.entries.end()) {
    // A whole listing without this name has proved out of date and is dropped; a partial one
    // merely does not know the name.
    if (it->second.complete) session->listings.erase(it);
    return;
  }
  // The change must leave the entry's name alone, because the map key is not updated with it.
  change(entry->second);
}

void ForgetVaultEntry(VaultSession* session, std::string_view url) {
  if (session == nullptr) return;
  std::string key;
  const std::string name = LeafOf(url, &key);
  ForgetListingsBelow(*session, ListingKey(url));
  const auto it = session->listings.find(key);
  // A whole listing just loses the entry, while a partial one also marks the name as missing from
  // now on.
  if (it != session->listings.end()) NoteMissing(it->second, name, VaultNow());
}

void NoteVaultMove(VaultSession* session, std::string_view from, std::string_view to) {
  if (session == nullptr) return;
  std::string fromKey, toKey;
  const std::string fromName = LeafOf(from, &fromKey);
  const std::string toName = LeafOf(to, &toKey);
  const int64_t now = VaultNow();
  std::optional<VaultFileInfo> moved;
  if (const auto it = session->listings.find(fromKey); it != session->listings.end()) {
    // Copied before NoteMissing erases the original.
    if (const auto e = it->second.entries.find(fromName); e != it->second.entries.end()) moved = e->second;
    NoteMissing(it->second, fromName, now);
  }
  // Links below the old and the new place no longer lead to what was listed under them.
  ForgetListingsBelow(*session, ListingKey(from));
  ForgetListingsBelow(*session, ListingKey(to));
  const auto it = session->listings.find(toKey);
  if (it == session->listings.end()) return;
  it->second.missing.erase(toName);
  // Nothing is known about the moved file. A whole listing would wrongly call the new name
  // missing, so it is dropped; a partial one forgets the name, and the next lookup asks the
  // server.
  if (!moved) {
    if (it->second.complete) session->listings.erase(it);
    else it->second.entries.erase(toName);
    return;
  }
  moved->name = toName;
  it->second.entries[toName] = *moved;
}

void DropVaultListings(VaultSession* session, std::string_view url) {
  if (session == nullptr) return;
  std::string key;
  (void)LeafOf(url, &key);
  ForgetListingsBelow(*session, ListingKey(url));
  // The parent's listing goes too, as it holds the entry of the link itself.
  session->listings.erase(key);
}

bool IsVaultReadOnly(std::string_view url) {
  VaultSessionGuard guard;
  // Only an existing session is consulted and none is opened, so false also means that the answer
  // is not known.
  if (FindVaultSession(guard, ParseVaultUrl(url)) != ERROR_SUCCESS) return false;
  return (guard.fs->session->login.vaultFlag & kWriteAccessBit) == 0;
}

}  // namespace Norvane
