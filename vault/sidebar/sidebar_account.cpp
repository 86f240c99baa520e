/*
 * Publishes one cloud provider account over D-Bus and keeps it in step with the vault state by
 * polling. Start exports the menu, the actions and the account, then takes the bus name and sets a
 * timer whose ticks call Refresh. Refresh gathers an AccountView and hands it to Show only when it
 * differs from the one on display. A menu click arrives in OnActivate, which runs a vault command
 * and then refreshes. Whether the home server answers is found out on a separate thread, which
 * reports back through a Probe guarded by its own mutex.
 */
#include "vault/sidebar/sidebar_account.h"

#include <cloudproviders.h>
#include <gio/gio.h>

#include <atomic>
#include <mutex>
#include <vector>

#include "core/vault/vault_url.h"
#include "ui/controller/norvane_gui.h"
#include "vault/command_bar/command_bar.h"
#include "vault/paths/shell_paths.h"
#include "vault/signin/vault_signin.h"
#include "vault/state/vault_module_state.h"

namespace Norvane {
namespace {

// A server that did not answer is asked again after this long.
constexpr int64_t kProbeAgainSeconds = 30;
// Limits the probe's socket, so that a silent host does not keep the probe running; no second one
// starts meanwhile.
constexpr guint kProbeTimeoutSeconds = 3;

// What the account shows; rebuilt only when it changes.
struct AccountView {
  std::vector<std::string> servers;
  std::string primary;
  bool master = false;
  CloudProvidersAccountStatus status = CLOUD_PROVIDERS_ACCOUNT_STATUS_IDLE;
  std::string details;
  std::string path;
  bool operator==(const AccountView&) const = default;
};

// Whether the home server answers, asked on a vault thread.
struct Probe {
  // Guards the fields below, which Look and the probe thread both read and write.
  std::mutex mutex;
  std::string home;     // the link last asked about
  int answered = -1;    // -1 not yet, 0 no, 1 yes
  int64_t askedAt = 0;  // Unix seconds
  // Set by Look before the thread starts and cleared by the thread, so at most one probe is under
  // way.
  bool running = false;
};

// Builds the full name a menu item refers to, for example "cloudprovider.sign-out" for "sign-out".
std::string Action(std::string_view name) { return std::string(kSidebarActionPrefix) + "." + std::string(name); }

// The home server's folder on the drive, on whichever folder it mounted.
std::string HomeFolder() {
  VaultModuleState& state = VaultState();
  std::string path = VaultUrlToDrivePath(state.homeUrl);
  std::string mounted;
  {
    // Held just long enough to copy the path, so the string work below runs without the drive
    // lock.
    BusyLockGuard hold(state.drive.lock);
    mounted = state.drive.mountedPath;
  }
  const std::string first = GetVaultMountFolder();
  // Swaps the default mount folder for the real one: with first "/d/nrv" and mounted "/d/nrv2",
  // "/d/nrv/host" becomes "/d/nrv2/host". With nothing mounted the path stays as it was.
  if (!mounted.empty() && path.rfind(first, 0) == 0) path = mounted + path.substr(first.size());
  return path;
}

// The thread captures the shared pointer and the link by value, so it can finish after the account
// is gone.
void AskWhetherHomeAnswers(const std::shared_ptr<Probe>& probe, const std::string& home) {
  StartVaultThread([probe, home] {
    const VaultUrl url = ParseVaultUrl(home);
    GSocketClient* client = g_socket_client_new();
    g_socket_client_set_timeout(client, kProbeTimeoutSeconds);
    GSocketConnection* connection =
        g_socket_client_connect_to_host(client, url.host.c_str(), static_cast<guint16>(url.port), nullptr, nullptr);
    // An open TCP connection is all that counts as an answer; nothing is sent over it.
    const bool answered = connection != nullptr;
    if (connection != nullptr) g_object_unref(connection);
    g_object_unref(client);
    std::lock_guard lock(probe->mutex);
    probe->running = false;
    // The home server may have changed while this ran. An answer for the old link is dropped, and
    // since running is now false, the next Look asks about the new one.
    if (probe->home == home) probe->answered = answered ? 1 : 0;
  });
}

}  // namespace

// The signal handlers and the poll timer hold a raw pointer to this object, so its address must
// not change while they are connected.
struct SidebarAccount::Impl {
  std::string busAddress;
  uint32_t pollMs = kSidebarPollMs;
  GDBusConnection* bus = nullptr;
  guint ownerId = 0;
  guint pollSource = 0;
  CloudProvidersProviderExporter* provider = nullptr;
  CloudProvidersAccountExporter* account = nullptr;
  GMenu* menu = nullptr;
  GMenu* servers = nullptr;
  GSimpleActionGroup* actions = nullptr;
  // Borrowed: Start gives up its own reference, so this is valid only as long as the action group
  // is.
  GSimpleAction* chooseServer = nullptr;
  // False until the first Show, which then fills in everything without comparing against the empty
  // view.
  bool shown = false;
  AccountView view;
  // Recomputed only when the sign-in state or the home server changes:
  // asking the token costs a card exchange.
  bool lastLoggedIn = false;
  std::string lastHome;
  bool master = false;
  bool running = false;  // a command runs (its windows are modal)
  std::shared_ptr<Probe> probe = std::make_shared<Probe>();

  static void OnActivate(GSimpleAction* action, GVariant* parameter, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    // The windows of a running command iterate the main loop, so another click can arrive here
    // before the first call has returned.
    if (self->running) return;
    const std::string name = g_action_get_name(G_ACTION(action));
    VaultCommand command;
    if (name == kActionChooseServer) {
      if (parameter == nullptr || !g_variant_is_of_type(parameter, G_VARIANT_TYPE_STRING)) return;
      const std::string server = g_variant_get_string(parameter, nullptr);
      // Only the entries the menu offers.
      bool listed = false;
      // The list is read afresh, so a server that has gone since the menu was built is refused.
      for (VaultCommand& entry : CurrentServerEntryCommands())
        if (entry.kind == VaultCommandKind::kServerEntry && entry.text == server) {
          command = std::move(entry);
          listed = true;
        }
      if (!listed) return;
    } else {
      const VaultCommandKind kind = name == kActionAddServer       ? VaultCommandKind::kAddServer
                                    : name == kActionTokenManagement ? VaultCommandKind::kTokenManagement
                                                                     : VaultCommandKind::kSignOut;
      command.kind = kind;
    }
    self->running = true;
    (void)InvokeVaultCommand(command, 0);
    self->running = false;
    // An empty lastHome no longer matches the home link, so LookAtSignIn asks the token again even
    // if the sign-in state is unchanged. If the controller lock is busy now, it stays empty and a
    // later poll does this.
    self->lastHome.clear();  // look at everything again
    self->Refresh();
  }

  static gboolean OnPoll(gpointer data) {
    static_cast<Impl*>(data)->Refresh();
    return G_SOURCE_CONTINUE;
  }

  // Adds an action that takes no parameter. The group keeps its own reference, so the one from
  // creation is dropped.
  void AddAction(std::string_view name) {
    GSimpleAction* action = g_simple_action_new(std::string(name).c_str(), nullptr);
    g_signal_connect(action, "activate", G_CALLBACK(&Impl::OnActivate), this);
    g_action_map_add_action(G_ACTION_MAP(actions), G_ACTION(action));
    g_object_unref(action);
  }

  // The sign-in state, under the controller lock only when nobody else
  // holds it (a sign-in may be showing windows and waiting for this
  // thread): false when the next round must look instead.
  bool LookAtSignIn(bool& loggedIn) {
    VaultModuleState& state = VaultState();
    VaultController& c = *state.controller;
    if (!c.lock.TryEnter()) return false;
    loggedIn = c.gui->session->login.loggedIn;
    if (loggedIn != lastLoggedIn || state.homeUrl != lastHome) {
      // Cached in a member because Look, which copies it into the view, runs after the lock is
      // released.
      master = IsMasterSignedIn();
      lastLoggedIn = loggedIn;
      lastHome = state.homeUrl;
    }
    c.lock.Leave();
    return true;
  }

  // The rest without the controller lock (the drive lock is taken alone).
  AccountView Look(bool loggedIn) {
    VaultModuleState& state = VaultState();
    AccountView next;
    const std::vector<VaultCommand> entries = CurrentServerEntryCommands();
    for (const VaultCommand& entry : entries)
      if (entry.kind == VaultCommandKind::kServerEntry) next.servers.push_back(entry.text);
    next.primary = PrimaryEntryText(entries);
    next.master = master;
    next.path = HomeFolder();
    if (loggedIn) {
      next.details = kStatusSignedIn;
    } else {
      std::lock_guard lock(probe->mutex);
      const int64_t now = VaultNow();
      // A new home server voids the old answer; a zero askedAt makes the test below ask without
      // waiting.
      if (probe->home != state.homeUrl) {
        probe->home = state.homeUrl;
        probe->answered = -1;
        probe->askedAt = 0;
      }
      // Asks at once for a new link, and again only after a failure: asked at 1000 and failed, it
      // waits through 1029 and asks at 1030. A server that answered is not asked again while it
      // stays the home server.
      if (!probe->running && (probe->askedAt == 0 || (probe->answered == 0 && now - probe->askedAt >= kProbeAgainSeconds))) {
        probe->running = true;
        probe->askedAt = now;
        AskWhetherHomeAnswers(probe, probe->home);
      }
      // The error needs a finished, failed probe; until the first answer the account reads as not
      // signed in. During a repeat the old 0 stands, so the error does not flicker.
      if (probe->answered == 0) {
        next.status = CLOUD_PROVIDERS_ACCOUNT_STATUS_ERROR;
        next.details = kStatusUnreachable;
      } else {
        next.details = kStatusSignedOut;
      }
    }
    return next;
  }

  void Show(const AccountView& next) {
    cloud_providers_account_exporter_set_status(account, next.status);
    cloud_providers_account_exporter_set_status_details(account, next.details.c_str());
    cloud_providers_account_exporter_set_path(account, next.path.c_str());
    // The menus depend only on the server list and the master flag, so a mere status change leaves
    // them alone.
    if (!shown || next.servers != view.servers || next.master != view.master) {
      g_menu_remove_all(servers);
      for (const std::string& server : next.servers) {
        GMenuItem* item = g_menu_item_new(server.c_str(), nullptr);
        // The target is the server's name; the entry whose target equals the action's state is the
        // one shown checked.
        g_menu_item_set_action_and_target_value(item, Action(kActionChooseServer).c_str(),
                                                g_variant_new_string(server.c_str()));
        g_menu_append_item(servers, item);
        g_object_unref(item);
      }
      g_menu_append(servers, std::string(CommandBarString(kTextAddServer)).c_str(), Action(kActionAddServer).c_str());
      // Only the contents are replaced. The account was given this menu object in Start, so the
      // object itself must stay the same.
      g_menu_remove_all(menu);
      for (const VaultCommand& command : FolderViewCommands(true, next.master)) {
        const std::string title = CommandTitle(command);
        switch (command.kind) {
          case VaultCommandKind::kChooseServer:
            g_menu_append_submenu(menu, title.c_str(), G_MENU_MODEL(servers));
            break;
          case VaultCommandKind::kTokenManagement:
            g_menu_append(menu, title.c_str(), Action(kActionTokenManagement).c_str());
            break;
          default:
            g_menu_append(menu, title.c_str(), Action(kActionSignOut).c_str());
            break;
        }
      }
    }
    // The state moves only here, once the server list names a new primary. A click alone does not
    // move the check, because the action has an activate handler of its own.
    if (!shown || next.primary != view.primary)
      g_simple_action_set_state(chooseServer, g_variant_new_string(next.primary.c_str()));
    view = next;
    shown = true;
  }

  void Refresh() {
    if (account == nullptr) return;
    bool loggedIn = false;
    // With the controller lock taken, the whole round is skipped and the last view stays on
    // display.
    if (!LookAtSignIn(loggedIn)) return;
    const AccountView next = Look(loggedIn);
    if (!shown || !(next == view)) Show(next);
  }

  ~Impl() {
    // The timer goes first, so no poll can reach an object that is being taken apart. The bus goes
    // last, since the name and the exporters depend on it.
    if (pollSource != 0) g_source_remove(pollSource);
    if (ownerId != 0) g_bus_unown_name(ownerId);
    if (account != nullptr) {
      g_object_unref(account);
    }
    if (provider != nullptr) g_object_unref(provider);
    if (actions != nullptr) g_object_unref(actions);
    if (servers != nullptr) g_object_unref(servers);
    if (menu != nullptr) g_object_unref(menu);
    if (bus != nullptr) {
      // Sends out what the steps above queued before the connection is let go.
      g_dbus_connection_flush_sync(bus, nullptr, nullptr);
      g_object_unref(bus);
    }
  }
};

SidebarAccount::SidebarAccount(std::string busAddress, uint32_t pollMs) : impl_(std::make_unique<Impl>()) {
  impl_->busAddress = std::move(busAddress);
  impl_->pollMs = pollMs;
}

SidebarAccount::~SidebarAccount() = default;

bool SidebarAccount::Start() {
  Impl& d = *impl_;
  // A set bus marks a completed start, so a second call changes nothing. After a failure it is
  // still null and Start can be tried again.
  if (d.bus != nullptr) return true;
  GError* error = nullptr;
  if (d.busAddress.empty()) {
    d.bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  } else {
    // A connection of our own; the message bus flag makes it register with the bus and get a
    // unique name, which owning a name requires.
    d.bus = g_dbus_connection_new_for_address_sync(
        d.busAddress.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
  }
  if (error != nullptr) g_error_free(error);
  if (d.bus == nullptr) return false;

  d.menu = g_menu_new();
  d.servers = g_menu_new();
  d.actions = g_simple_action_group_new();
  d.chooseServer = g_simple_action_new_stateful(std::string(kActionChooseServer).c_str(), G_VARIANT_TYPE_STRING,
                                                g_variant_new_string(""));
  g_signal_connect(d.chooseServer, "activate", G_CALLBACK(&Impl::OnActivate), &d);
  g_action_map_add_action(G_ACTION_MAP(d.actions), G_ACTION(d.chooseServer));
  g_object_unref(d.chooseServer);  // the group holds it
  d.AddAction(kActionAddServer);
  d.AddAction(kActionTokenManagement);
  d.AddAction(kActionSignOut);

  const std::string busName(kSidebarBusName), path(kSidebarObjectPath);
  d.provider = cloud_providers_provider_exporter_new(d.bus, busName.c_str(), path.c_str());
  cloud_providers_provider_exporter_set_name(d.provider, std::string(kSidebarProviderName).c_str());
  d.account = cloud_providers_account_exporter_new(d.provider, std::string(kSidebarAccountName).c_str());
  cloud_providers_account_exporter_set_name(d.account, std::string(kSidebarAccountName).c_str());
  GIcon* icon = g_themed_icon_new("folder-remote");
  cloud_providers_account_exporter_set_icon(d.account, icon);
  g_object_unref(icon);
  cloud_providers_account_exporter_set_menu_model(d.account, G_MENU_MODEL(d.menu));
  cloud_providers_account_exporter_set_action_group(d.account, G_ACTION_GROUP(d.actions));
  d.Refresh();
  // The name last: whoever sees it finds everything exported.
  d.ownerId = g_bus_own_name_on_connection(d.bus, busName.c_str(), G_BUS_NAME_OWNER_FLAGS_NONE, nullptr, nullptr,
                                           nullptr, nullptr);
  d.pollSource = g_timeout_add(d.pollMs, &Impl::OnPoll, &d);
  return true;
}

void SidebarAccount::Refresh() { impl_->Refresh(); }

}  // namespace Norvane
