/*
 * Puts up one desktop notification over D-Bus and blocks the calling thread until the user answers
 * or the time runs out. ShowSignInNotification takes the notifier from the vault options or makes
 * the desktop one, whose Show sets up a private main context and leaves the rest to ShowOn. That
 * connects, subscribes, calls Notify and then iterates the context until a signal or a timer marks
 * the shared Wait as done. The callbacks run inside that iteration, on the same thread, so Wait
 * needs no lock. A failure on the way gives the same false as a dismissal.
 */
#include "vault/notification/sign_in_notification.h"

#include <gio/gio.h>

#include <mutex>

#include "vault/state/vault_module_state.h"

namespace Norvane {
namespace {

constexpr const char* kService = "org.freedesktop.Notifications";
constexpr const char* kPath = "/org/freedesktop/Notifications";
constexpr const char* kInterface = "org.freedesktop.Notifications";
constexpr const char* kAppName = "NorvaneVault";

// One Notify call and the wait for its end, on a main context of its own.
class DesktopNotifier : public SignInNotifier {
 public:
  DesktopNotifier(std::string busAddress, uint32_t waitMs) : busAddress_(std::move(busAddress)), waitMs_(waitMs) {}

  bool Show(std::string_view text, std::string_view title) override {
    GMainContext* context = g_main_context_new();
    // GDBus delivers signals to the context that is the thread's default when subscribing, so this
    // comes before ShowOn. It keeps the wait from running unrelated sources of the application's
    // own main context.
    g_main_context_push_thread_default(context);
    const bool answer = ShowOn(context, text, title);
    g_main_context_pop_thread_default(context);
    g_main_context_unref(context);
    return answer;
  }

 private:
  struct Wait {
    // Filled from the Notify reply. Signals that arrive earlier stay queued in the context until
    // ShowOn iterates it, so OnSignal compares against the real id.
    uint32_t id = 0;
    bool done = false;
    bool selected = false;
  };

  // Both branches give the caller a reference to release, or null on failure; the error's details
  // are dropped. The session bus connection is shared within the process, the one for a given
  // address is new.
  GDBusConnection* Connect() {
    GError* error = nullptr;
    GDBusConnection* bus = nullptr;
    if (busAddress_.empty()) {
      bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    } else {
      bus = g_dbus_connection_new_for_address_sync(
          busAddress_.c_str(),
          static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                            G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
          nullptr, nullptr, &error);
    }
    if (error != nullptr) g_error_free(error);
    return bus;
  }

  // The types are checked before unpacking, since g_variant_get needs a matching format. With id
  // 7, (7, "sign-in") selects and ends the wait, (7, 2) only ends it, and (8, "sign-in") belongs
  // to another notification and is ignored.
  static void OnSignal(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* signal,
                       GVariant* parameters, gpointer data) {
    auto* wait = static_cast<Wait*>(data);
    if (g_strcmp0(signal, "ActionInvoked") == 0 && g_variant_is_of_type(parameters, G_VARIANT_TYPE("(us)"))) {
      guint32 id = 0;
      const gchar* key = nullptr;
      g_variant_get(parameters, "(u&s)", &id, &key);
      if (id == wait->id && (g_strcmp0(key, kSignInActionKey.data()) == 0 || g_strcmp0(key, "default") == 0)) {
        wait->selected = true;
        wait->done = true;
      }
    } else if (g_strcmp0(signal, "NotificationClosed") == 0 &&
               g_variant_is_of_type(parameters, G_VARIANT_TYPE("(uu)"))) {
      guint32 id = 0, reason = 0;
      g_variant_get(parameters, "(uu)", &id, &reason);
      // Leaves selected alone, so a close that follows the user's selection does not undo it.
      if (id == wait->id) wait->done = true;
    }
  }

  static gboolean OnTimeout(gpointer data) {
    static_cast<Wait*>(data)->done = true;
    return G_SOURCE_REMOVE;
  }

  bool ShowOn(GMainContext* context, std::string_view text, std::string_view title) {
    GDBusConnection* bus = Connect();
    if (bus == nullptr) return false;
    Wait wait;
    // Subscribed before Notify, so that an answer that comes at once is seen.
    const guint subscription = g_dbus_connection_signal_subscribe(
        bus, nullptr, kInterface, nullptr, kPath, nullptr, G_DBUS_SIGNAL_FLAGS_NONE, &OnSignal, &wait, nullptr);
    GVariantBuilder actions;
    g_variant_builder_init(&actions, G_VARIANT_TYPE("as"));
    // Actions are a flat list of key and label pairs. The "default" key stands for activating the
    // notification itself and counts as a selection, like the button.
    g_variant_builder_add(&actions, "s", "default");
    g_variant_builder_add(&actions, "s", std::string(kSignInActionLabel).c_str());
    g_variant_builder_add(&actions, "s", std::string(kSignInActionKey).c_str());
    g_variant_builder_add(&actions, "s", std::string(kSignInActionLabel).c_str());
    GVariantBuilder hints;
    g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&hints, "{sv}", "urgency", g_variant_new_byte(1));
    const std::string summary(title), body(text);
    GError* error = nullptr;
    // The id 0 asks for a new notification rather than replacing one. This call may take 5 seconds
    // and the closing one 2, so with the standard wait of 30 seconds Show can block for about 37,
    // besides connecting.
    GVariant* reply = g_dbus_connection_call_sync(
        bus, kService, kPath, kInterface, "Notify",
        g_variant_new("(susssasa{sv}i)", kAppName, 0u, "dialog-password", summary.c_str(), body.c_str(), &actions,
                      &hints, static_cast<gint32>(waitMs_)),
        G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
    bool selected = false;
    if (reply != nullptr) {
      g_variant_get(reply, "(u)", &wait.id);
      g_variant_unref(reply);
      // Started only after the reply, so the user gets the full wait; the expiry sent with Notify
      // is only a request to the service.
      GSource* timer = g_timeout_source_new(waitMs_);
      g_source_set_callback(timer, &OnTimeout, &wait, nullptr);
      g_source_attach(timer, context);
      while (!wait.done) g_main_context_iteration(context, TRUE);
      // Needed when a signal came first, as the timer still points to wait on this stack; after a
      // timeout it does no harm.
      g_source_destroy(timer);
      g_source_unref(timer);
      selected = wait.selected;
      if (!selected) {
        // Timed out or dismissed: take it off the screen.
        GVariant* closed = g_dbus_connection_call_sync(bus, kService, kPath, kInterface, "CloseNotification",
                                                       g_variant_new("(u)", wait.id), nullptr,
                                                       G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr);
        if (closed != nullptr) g_variant_unref(closed);
      }
    } else if (error != nullptr) {
      g_error_free(error);
    }
    // Has to happen before wait goes out of scope, because the subscription holds its address.
    g_dbus_connection_signal_unsubscribe(bus, subscription);
    g_object_unref(bus);
    return selected;
  }

  std::string busAddress_;
  uint32_t waitMs_;
};

}  // namespace

std::shared_ptr<SignInNotifier> MakeDesktopNotifier(std::string busAddress, uint32_t waitMs) {
  return std::make_shared<DesktopNotifier>(std::move(busAddress), waitMs);
}

bool ShowSignInNotification(std::string_view text, std::string_view title) {
  // A shared_ptr of its own keeps the notifier alive through Show, which may block for the whole
  // wait.
  std::shared_ptr<SignInNotifier> notifier = VaultState().options.notifier;
  if (!notifier) notifier = MakeDesktopNotifier();
  return notifier->Show(text, title);
}

}  // namespace Norvane
