/*
 * Hands out the one VaultController under its lock and decides when its sign-in and the pooled
 * vault sessions end. AcquireController stamps lastRefusal when a user declines, and that stamp
 * holds back further requests for a short while. SessionWatchdog runs once per period on its own
 * thread, ends idle or forced sessions and, when nothing is left alive, signs out through
 * SignOutEverything. Changing the primary server rewrites the server list, recomputes homeUrl and
 * then connects. The controller, the session pool, the folder cache and the tiles each have their
 * own lock.
 */
#include "vault/signin/vault_signin.h"

#include "core/token/codec/text.h"
#include "core/token/session/token_info.h"
#include "core/vault/vault_url.h"
#include "platform/registry.h"
#include "platform/win32_errors.h"
#include "ui/controller/norvane_gui.h"
#include "ui/controller/wx_library.h"
#include "ui/frame/message_box.h"
#include "ui/texts/texts.h"
#include "vault/notification/sign_in_notification.h"
#include "vault/servers/vault_servers.h"
#include "vault/sessions/vault_sessions.h"
#include "vault/state/vault_module_state.h"
#include "vault/windows/explorer_windows.h"

namespace Norvane {
namespace {

constexpr uint32_t kPrimaryConnectTimeoutMs = 5000;

VaultController& Controller() { return *VaultState().controller; }

// The limit itself counts as idle: with 600, a session last used 599 seconds ago is still active
// and one at 600 is not.
bool IdleFor(int64_t now, int64_t since, int64_t limit) { return now - since >= limit; }

// Updates an activity time from a connection's message count.
void NoteActivity(const NrvConnection& connection, uint32_t& lastCount, int64_t& lastActivity, int64_t now) {
  // Any difference counts as activity, not only a higher number, so a count that starts again at a
  // lower value also renews the time.
  const uint32_t count = connection.session->login.messagesSent;
  if (count != lastCount) {
    lastCount = count;
    lastActivity = now;
  }
}

// Copies the titles under the cache lock, so that the caller can work on the windows without
// holding it. The cache keeps its entries; SessionWatchdog clears them in a step of its own.
std::vector<std::string> TakeRecordedTitles(bool exceptRoot) {
  FolderCache& cache = *VaultState().folders;
  BusyLockGuard hold(cache.lock);
  std::vector<std::string> titles;
  for (const auto& [folder, title] : cache.titles)
    if (!exceptRoot || title != kRootFolderTitle) titles.push_back(title);
  return titles;
}

// Only the controller's own state is changed under its lock; the cache, the shell and the drive
// are told after it is released.
void SignOutEverything(VaultController& c, int64_t now) {
  {
    BusyLockGuard hold(c.lock);
    NorvaneGui& gui = *c.gui;
    gui.Logout();
    (void)gui.SignOut();
    (void)gui.SelectToken(TokenId{});
    // Starts the quiet time, so a request that arrives right after the sign-out does not ask the
    // user to sign in again.
    c.lastRefusal = now;
    // Without this, StartSessionWatchdog would take the ended watchdog for a running one and never
    // start the next.
    c.watchdogRunning = false;
  }
  RemoveFolderCache("*");
  PostShellChange(kShellEventUpdateDirectory, VaultState().homeUrl);
  NotifyDriveChange(HomeHost(), kRootFolderKey, kDriveChangeReread);
  if (const auto& drive = VaultState().options.drive) drive->SignedOut();
}

// Whether a reader or card came or went since the last round, and the
// token present now (null when none).
bool WatchedTokenChanged(VaultController& c, TokenId& present) {
  // A watch given in the options answers alone; the controller's own token session is then not
  // even created.
  if (const auto& watch = VaultState().options.tokenWatch) return watch(present);
  if (!c.watchToken) c.watchToken = std::make_unique<NrUsbToken>();
  if (!c.watchToken->WaitForChange(c.watchCounter, 0)) return false;
  // Stays null when the connect below fails, so a reader without a usable token is reported as a
  // change to no token.
  present = TokenId{};
  if (c.watchToken->Connect(kTokenTypeAny) == 0) {
    TokenInfo info;
    present = c.watchToken->GetTokenInfo(info, kInfoIdentity).tokenId;
  }
  return true;
}

// Runs rounds until one reports that all is signed out or VaultSleep returns false. The use count
// is held for the whole run and given back on both ways out.
void WatchdogThread() {
  VaultModuleState& state = VaultState();
  ++state.useCount;
  while (SessionWatchdog(false) && VaultSleep(kWatchdogPeriodMs)) {
  }
  --state.useCount;
}

}  // namespace

VaultController::VaultController() : gui(std::make_unique<NorvaneGui>()) {}

VaultController::~VaultController() {
  if (gui) gui->SetParentWindow(NativeWindowId{0});
  gui.reset();
  watchToken.reset();
}

void ControllerGuard::Release() {
  // Makes a second call harmless, which the destructor needs after an explicit Release or a
  // Detach.
  if (controller == nullptr) return;
  // The window is cleared while the lock is still held; after Leave it could wipe the parent
  // window set by the next holder.
  controller->gui->SetParentWindow(NativeWindowId{0});
  controller->lock.Leave();
  controller = nullptr;
}

// The lock stays held and the guard forgets it, so whoever receives the pointer must leave it. An
// empty guard gives null.
BusyLock* ControllerGuard::Detach() {
  BusyLock* lock = controller != nullptr ? &controller->lock : nullptr;
  if (controller != nullptr) controller->gui->SetParentWindow(NativeWindowId{0});
  controller = nullptr;
  return lock;
}

uint32_t AcquireController(ControllerGuard& out, uintptr_t owner, const VaultUrl* url) {
  // A guard used again first gives up its old hold, before the lock is entered anew.
  out.Release();
  if (!IsExplorerProcess()) return ERROR_FILE_NOT_FOUND;
  VaultModuleState& state = VaultState();
  VaultController& c = Controller();
  c.lock.Enter();
  out.controller = &c;
  if (owner != 0) c.gui->SetParentWindow(static_cast<NativeWindowId>(owner));
  const int64_t now = VaultNow();
  // Tested before the link, so callers without one get this answer too, with the lock held. After
  // a refusal at 100, a request at 101 is turned away and one at 102 goes through.
  if (now - c.lastRefusal < kRefusalQuietSeconds) return kCancelledReportNothing;
  if (url == nullptr) return ERROR_SUCCESS;
  const auto quiet = static_cast<uint32_t>(c.gui->HandleUrl(*url, true));
  // Only "not connected" leads on to the notification; success and every other error go straight
  // back to the caller.
  if (quiet != ERROR_NOT_CONNECTED) return quiet;
  if (!ShowSignInNotification(kSignInNotificationText, kSignInNotificationTitle)) {
    c.lastRefusal = VaultNow();
    return ERROR_NOT_CONNECTED;
  }
  // The controller lock stays held while the dialog is open. The raised count makes
  // SessionWatchdog pass over the controller instead of waiting for that lock.
  ++state.interactiveSignIns;
  const auto r = static_cast<uint32_t>(c.gui->HandleUrl(*url));
  --state.interactiveSignIns;
  // The clock is read again because the dialog may have been open for long; with the earlier time
  // the quiet period could already be over.
  if (r == kCancelledReportNothing) c.lastRefusal = VaultNow();
  return r;
}

void StartSessionWatchdog() {
  VaultController& c = Controller();
  BusyLockGuard hold(c.lock);
  if (c.watchdogRunning) return;
  // Idle time counts from the start of the watchdog, not from an activity before the last
  // sign-out.
  c.lastActivity = VaultNow();
  c.watchdogRunning = true;
  if (VaultState().options.watchdogThread) StartVaultThread(&WatchdogThread);
}

// A round looks at the controller first, then at each pool slot, and counts what may stay. Force,
// given by the caller or set by a token change, lets nothing stay.
bool SessionWatchdog(bool force) {
  VaultModuleState& state = VaultState();
  VaultController& c = Controller();
  const int64_t now = VaultNow();
  int alive = 0, expired = 0;
  if (state.interactiveSignIns.load() == 0) {
    BusyLockGuard hold(c.lock);
    TokenId present{};
    if (WatchedTokenChanged(c, present)) {
      // A change forces the sign-out only if a token was recorded before. Going from null to a
      // token just records it; going from that token to another or to null signs out.
      if (present != c.signedInToken && !IsNullTokenId(c.signedInToken)) force = true;
      c.signedInToken = present;
    }
    NoteActivity(*c.gui, c.lastMessageCount, c.lastActivity, now);
    if (c.gui->session->login.connected && !IdleFor(now, c.lastActivity, kIdleSeconds)) {
      if (force) c.lastRefusal = now;
      else alive = 1;
    } else if (force) {
      c.lastRefusal = now;
    }
  }
  {
    VaultSessionPool& pool = *state.sessions;
    BusyLockGuard hold(pool.lock);
    for (size_t i = 0; i < kVaultSlots; ++i) {
      VaultSessionPool::Slot& slot = pool.slots[i];
      // Each slot is locked while it is judged, so a session in use by a guard is not destroyed
      // under it.
      BusyLockGuard slotHold(slot.lock);
      if (!slot.session) continue;
      VaultSession& s = *slot.session;
      NoteActivity(s.fs, s.lastMessageCount, s.lastActivity, now);
      // A session that lost its connection keeps its vault while it waits
      // to be connected again (idle limits as for any other).
      const bool usable = s.fs.session->login.connected || !s.vault.empty();
      // A session whose files hold unwritten data never ends idle; a
      // forced sign-out ends it all the same.
      const bool keep = !force && usable &&
                        (!IdleFor(now, s.lastActivity, kIdleSeconds) ||
                         (s.openFiles.load() > 0 && !IdleFor(now, s.lastActivity, kIdleWithOpenFilesSeconds)) ||
                         s.bufferedFiles.load() > 0);
      if (keep) {
        ++alive;
        continue;
      }
      ++expired;
      // Both names are copied because the session they come from is gone by the time the shell is
      // told.
      const std::string vault = s.fs.session->login.currentVault;
      const std::string host = s.fs.session->login.homeHost;
      if (!vault.empty()) RemoveFolderCache(vault + "-");
      // Drops the vault entries that point at this slot, so no lookup leads to an emptied one.
      std::erase_if(pool.vaults, [&](const auto& entry) { return entry.second == i; });
      slot.session.reset();
      PostShellChange(kShellEventRemoveDirectory, "nrv://" + host + "/" + vault);
    }
  }
  // While anything is alive the windows and recorded titles stay as they are, even if some
  // sessions ended in this round.
  if (alive > 0) return true;
  if (force || expired > 0) {
    RefreshExplorerWindows(TakeRecordedTitles(false));
    FolderCache& cache = *state.folders;
    {
      BusyLockGuard hold(cache.lock);
      cache.titles.clear();
    }
    BusyLockGuard tiles(state.tiles.lock);
    state.tiles.folders.clear();
  }
  // With a sign-in dialog open the controller must not be signed out; the watchdog goes on and
  // decides in a later round.
  if (state.interactiveSignIns.load() > 0) return true;
  SignOutEverything(c, now);
  return false;
}

void ComputeHomeUrl() {
  constexpr std::string_view kScheme = "nrv://";
  VaultModuleState& state = VaultState();
  uint32_t index = 0;
  // The first entry with value "1" that fits becomes the home server. The loop has no step of its
  // own and relies on ReadVaultServerEntry to advance the index.
  for (std::string server, value; ReadVaultServerEntry(index, server, value);) {
    if (value != "1") continue;
    // A server text too long for the home link is skipped, never cut.
    if (kScheme.size() + server.size() > kMaxHomeUrlLength) continue;
    state.homeUrl = std::string(kScheme) + server;
    return;
  }
  constexpr uint32_t kDefaultVaultServerEntry = 3191;
  const std::string fallback = WideToUtf8(LoadText(kDefaultVaultServerEntry));
  // A default that is too long leaves the bare scheme as home link, without a host.
  state.homeUrl = kScheme.size() + fallback.size() > kMaxHomeUrlLength ? std::string(kScheme)
                                                                       : std::string(kScheme) + fallback;
}

void SetPrimaryVaultServer(uintptr_t owner, std::string_view server) {
  VaultModuleState& state = VaultState();
  {
    uint32_t index = 0;
    // The names are gathered first and written afterwards, so the list does not change while it is
    // being read by index.
    std::vector<std::string> others;
    for (std::string name, value; ReadVaultServerEntry(index, name, value);)
      if (name != server && value != "0") others.push_back(name);
    for (const std::string& name : others) WriteVaultServerEntry(name, "0");
  }
  RefreshExplorerWindows(TakeRecordedTitles(true));
  ControllerGuard guard;
  (void)AcquireController(guard, owner, nullptr);
  WriteVaultServerEntry(server, "1");
  ComputeHomeUrl();
  RemoveFolderCache("*");
  PostShellChange(kShellEventUpdateDirectory, state.homeUrl);
  // Outside the drive role the list and the home link are switched, but no connection is tried.
  if (guard.controller == nullptr) return;
  VaultController& c = *guard.controller;
  NorvaneGui& gui = *c.gui;
  VaultUrl home = ParseVaultUrl(state.homeUrl);
  uint32_t connected = ERROR_TIMEOUT;
  {
    BusyLockGuard hold(*gui.sessionLock);
    connected = gui.NrvConnection::Connect(home.host, home.port, kPrimaryConnectTimeoutMs);
  }
  if (connected != ERROR_SUCCESS) {
    const std::string text = "The server '" + std::string(server) +
                             "' is currently unavailable. This could be due to a network failure.\n\n"
                             "Would you like to remove it from the list?";
    WxLibraryReference wx;
    const BoxAnswer answer =
        ShowMessageBox(gui.ParentWindow(), wxString::FromUTF8(text), wxString::FromUTF8("Server Unavailable"), BoxButtons::OkCancel,
                       BoxIcon::Information);
    // Ok deletes the entry; the other answer keeps the server listed but no longer primary.
    if (answer == BoxAnswer::Ok) {
      registry::RegKey list;
      if (registry::RegKey::Open(registry::Hive::CurrentUser, kVaultServersKey, registry::Access::Write, list) == 0)
        (void)list.DeleteTree(Utf8ToWide(server));
    } else {
      WriteVaultServerEntry(server, "0");
    }
    // The failed server is not primary any more and the others were set to "0" above, so home
    // normally falls back to the default server.
    ComputeHomeUrl();
    home = ParseVaultUrl(state.homeUrl);
  }
  c.lastActivity = VaultNow();
  if (gui.HandleUrl(home) != 0) {
    c.lastRefusal = VaultNow();
  } else {
    TokenInfo info;
    // Recorded so that the watchdog notices when this token is pulled or exchanged.
    c.signedInToken = gui.GetTokenInfo(info, kInfoIdentity).tokenId;
  }
}

bool IsMasterSignedIn() {
  VaultController& c = Controller();
  BusyLockGuard hold(c.lock);
  TokenInfo info;
  const TokenId id = c.gui->GetTokenInfo(info, kInfoIdentity).tokenId;
  // The first byte of the token id carries the role. The answer comes from the token alone, not
  // from the login state.
  return id[0] == kRoleMaster || id[0] == kRoleGrandMaster;
}

}  // namespace Norvane
