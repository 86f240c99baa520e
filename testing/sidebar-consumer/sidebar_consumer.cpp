// norvane-sidebar-consumer: finds the cloud providers the way the file
// manager's places sidebar does (the .ini files under the data folders'
// cloud-providers/, the collector on the session bus), prints every
// account with its folder, status and menu, and may activate one action.
//
//   norvane-sidebar-consumer ACCOUNT [ACTION [TARGET]]
//
// Output, one line each:
//   account <name>
//   path <folder>
//   status <0-3> <details>
//   item <label> [<action>] [(*)|( )]     top level
//     item <label> ...                     inside a submenu (two spaces)
// A radio item (an action with a target) shows (*) when the action's state
// is its target. Ends with 0, or 1 when the account did not show within
// 10 seconds.
#include <cloudproviders.h>
#include <gio/gio.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace {

constexpr gint64 kWaitUs = 10 * G_USEC_PER_SEC;
constexpr const char* kActionPrefix = "cloudprovider.";

// Iterates the default context until done() or the time is up.
template <typename Done>
bool WaitFor(Done done) {
  const gint64 limit = g_get_monotonic_time() + kWaitUs;
  while (!done()) {
    if (g_get_monotonic_time() > limit) return false;
    g_main_context_iteration(nullptr, FALSE);
    g_usleep(5000);
  }
  return true;
}

CloudProvidersAccount* FindAccount(CloudProvidersCollector* collector, const char* name) {
  for (GList* p = cloud_providers_collector_get_providers(collector); p != nullptr; p = p->next)
    for (GList* a = cloud_providers_provider_get_accounts(CLOUD_PROVIDERS_PROVIDER(p->data)); a != nullptr; a = a->next) {
      auto* account = CLOUD_PROVIDERS_ACCOUNT(a->data);
      const gchar* accountName = cloud_providers_account_get_name(account);
      if (accountName != nullptr && std::strcmp(accountName, name) == 0) return account;
    }
  return nullptr;
}

// A remote menu fills only once someone asks for it: ask, then wait until
// its items are there (and stay, for a moment).
bool Fill(GMenuModel* menu) {
  (void)g_menu_model_get_n_items(menu);
  if (!WaitFor([menu] { return g_menu_model_get_n_items(menu) > 0; })) return false;
  for (int i = 0; i < 20; ++i) {
    g_main_context_iteration(nullptr, FALSE);
    g_usleep(5000);
  }
  return true;
}

std::string StringAttribute(GMenuModel* menu, int i, const char* attribute) {
  gchar* value = nullptr;
  if (!g_menu_model_get_item_attribute(menu, i, attribute, "s", &value)) return {};
  std::string text = value;
  g_free(value);
  return text;
}

bool Print(GMenuModel* menu, GActionGroup* actions, const std::string& indent) {
  if (!Fill(menu)) return false;
  for (int i = 0; i < g_menu_model_get_n_items(menu); ++i) {
    std::string line = indent + "item " + StringAttribute(menu, i, G_MENU_ATTRIBUTE_LABEL);
    const std::string action = StringAttribute(menu, i, G_MENU_ATTRIBUTE_ACTION);
    if (!action.empty()) line += " [" + action + "]";
    GVariant* target = g_menu_model_get_item_attribute_value(menu, i, G_MENU_ATTRIBUTE_TARGET, nullptr);
    if (target != nullptr && action.rfind(kActionPrefix, 0) == 0) {
      GVariant* state = g_action_group_get_action_state(actions, action.c_str() + std::strlen(kActionPrefix));
      line += state != nullptr && g_variant_equal(state, target) ? " (*)" : " ( )";
      if (state != nullptr) g_variant_unref(state);
    }
    if (target != nullptr) g_variant_unref(target);
    std::printf("%s\n", line.c_str());
    if (GMenuModel* sub = g_menu_model_get_item_link(menu, i, G_MENU_LINK_SUBMENU)) {
      const bool filled = Print(sub, actions, indent + "  ");
      g_object_unref(sub);
      if (!filled) return false;
    }
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: norvane-sidebar-consumer ACCOUNT [ACTION [TARGET]]\n");
    return 2;
  }
  CloudProvidersCollector* collector = cloud_providers_collector_dup_singleton();
  CloudProvidersAccount* account = nullptr;
  const bool found = WaitFor([&] {
    account = FindAccount(collector, argv[1]);
    return account != nullptr && cloud_providers_account_get_menu_model(account) != nullptr &&
           cloud_providers_account_get_action_group(account) != nullptr &&
           cloud_providers_account_get_path(account) != nullptr;
  });
  if (!found) {
    std::fprintf(stderr, "norvane-sidebar-consumer: no account %s\n", argv[1]);
    return 1;
  }
  GActionGroup* actions = cloud_providers_account_get_action_group(account);
  // The remote action group describes its actions only once asked.
  g_strfreev(g_action_group_list_actions(actions));
  WaitFor([actions] { return g_action_group_has_action(actions, "sign-out"); });
  std::printf("account %s\n", cloud_providers_account_get_name(account));
  std::printf("path %s\n", cloud_providers_account_get_path(account));
  const gchar* details = cloud_providers_account_get_status_details(account);
  std::printf("status %d %s\n", static_cast<int>(cloud_providers_account_get_status(account)),
              details != nullptr ? details : "");
  if (!Print(cloud_providers_account_get_menu_model(account), actions, "")) {
    std::fprintf(stderr, "norvane-sidebar-consumer: the menu did not fill\n");
    return 1;
  }
  if (argc >= 3) {
    GVariant* target = argc >= 4 ? g_variant_new_string(argv[3]) : nullptr;
    g_action_group_activate_action(actions, argv[2], target);
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (bus != nullptr) {
      g_dbus_connection_flush_sync(bus, nullptr, nullptr);
      g_object_unref(bus);
    }
    std::printf("activated %s\n", argv[2]);
  }
  std::fflush(stdout);
  g_object_unref(collector);
  return 0;
}
