/*
 * Turns D-Bus signals from logind and the screen savers, and two Unix signals, into calls of the
 * handlers given at construction. The constructor connects to both buses with blocking calls,
 * looks up the session and subscribes; later the static callbacks run from the GLib main loop and
 * reach the shared State through their data pointer. State also holds the sleep delay, a file
 * descriptor that makes logind wait until it is closed. The destructor withdraws the callbacks
 * before State is freed.
 */
#include "platform/session_events.h"

#include <gio/gio.h>
#include <gio/gunixfdlist.h>
#include <glib-unix.h>
#include <signal.h>
#include <syslog.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace Norvane {
namespace {

constexpr const char* kLogind = "org.freedesktop.login1";
constexpr const char* kLogindPath = "/org/freedesktop/login1";
constexpr const char* kManager = "org.freedesktop.login1.Manager";
constexpr const char* kSession = "org.freedesktop.login1.Session";
constexpr const char* kProperties = "org.freedesktop.DBus.Properties";
// Limit for each blocking call. The calls run on the caller's thread, so a logind that does not
// answer can hold up the main loop for 5 s.
constexpr int kCallTimeoutMs = 5000;

constexpr const char* kScreenSavers[] = {"org.freedesktop.ScreenSaver", "org.gnome.ScreenSaver"};

}  // namespace

// GLib keeps the address of this object as callback data, so it must not move while subscribed;
// the owner therefore holds it by pointer.
struct SessionEvents::State {
  SessionEventHandlers handlers;
  // Null when the bus could not be reached; otherwise one reference, dropped in the destructor.
  GDBusConnection* system = nullptr;
  GDBusConnection* session = nullptr;
  // Empty when logind named no session; the lock and activity signals are then not subscribed and
  // LockSession fails.
  std::string sessionPath;
  // An id is valid only on the connection that issued it, so the two are kept together.
  std::vector<std::pair<GDBusConnection*, guint>> subscriptions;
  std::vector<guint> unixSignals;
  // An open descriptor while a delay is held, otherwise -1.
  int sleepDelay = -1;
  bool ended = false;

  // Does nothing while a delay is held, so a repeated call cannot overwrite, and so leak, an open
  // descriptor. A failure is only logged: the events still come, but sleep is not held up for
  // them.
  void TakeSleepDelay() {
    if (system == nullptr || sleepDelay >= 0) return;
    GUnixFDList* fds = nullptr;
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_with_unix_fd_list_sync(
        system, kLogind, kLogindPath, kManager, "Inhibit",
        g_variant_new("(ssss)", "sleep", "Norvane", "Lock the secure drives", "delay"), G_VARIANT_TYPE("(h)"),
        G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, &fds, nullptr, &error);
    if (reply != nullptr) {
      gint32 index = -1;
      g_variant_get(reply, "(h)", &index);
      // The reply carries an index into the descriptor list, not a descriptor. The getter returns
      // a duplicate, which stays open after the list is freed, or -1 on failure, the same value as
      // "none held".
      if (fds != nullptr) sleepDelay = g_unix_fd_list_get(fds, index, nullptr);
      g_variant_unref(reply);
    } else {
      syslog(LOG_NOTICE, "norvane: no sleep delay from logind: %s", error ? error->message : "?");
    }
    if (fds != nullptr) g_object_unref(fds);
    if (error != nullptr) g_error_free(error);
  }

  void ReleaseSleepDelay() {
    if (sleepDelay >= 0) close(sleepDelay);
    sleepDelay = -1;
  }

  // Needs the system bus. Asks by XDG_SESSION_ID when it is set and not empty, otherwise by our
  // own pid. On failure the path just stays empty.
  void FindSession() {
    GError* error = nullptr;
    const char* id = std::getenv("XDG_SESSION_ID");
    GVariant* reply =
        id != nullptr && *id != '\0'
            ? g_dbus_connection_call_sync(system, kLogind, kLogindPath, kManager, "GetSession", g_variant_new("(s)", id),
                                          G_VARIANT_TYPE("(o)"), G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr,
                                          &error)
            : g_dbus_connection_call_sync(system, kLogind, kLogindPath, kManager, "GetSessionByPID",
                                          g_variant_new("(u)", static_cast<guint32>(getpid())),
                                          G_VARIANT_TYPE("(o)"), G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr,
                                          &error);
    if (reply != nullptr) {
      const gchar* path = nullptr;
      g_variant_get(reply, "(&o)", &path);
      // "&o" lends a pointer into the reply, so the path is copied before the reply is released.
      sessionPath = path;
      g_variant_unref(reply);
    }
    if (error != nullptr) g_error_free(error);
  }

  // A null path matches the signal from any object of the sender.
  void Subscribe(GDBusConnection* bus, const char* sender, const char* interface, const char* member,
                 const char* path, GDBusSignalCallback callback) {
    const guint id = g_dbus_connection_signal_subscribe(bus, sender, interface, member, path, nullptr,
                                                        G_DBUS_SIGNAL_FLAGS_NONE, callback, this, nullptr);
    subscriptions.emplace_back(bus, id);
  }

  static State* Of(gpointer data) { return static_cast<State*>(data); }

  static void OnPrepareForSleep(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                                GVariant* parameters, gpointer data) {
    // g_variant_get requires the format to match the value, so a signal of another shape is
    // dropped first.
    if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(b)"))) return;
    gboolean suspending = FALSE;
    g_variant_get(parameters, "(b)", &suspending);
    State* state = Of(data);
    // The handler runs before the delay is released, so what it completes before returning is done
    // while logind still waits. If it has already called SleepReady, the release below does
    // nothing.
    if (state->handlers.prepareForSleep) state->handlers.prepareForSleep(suspending != FALSE);
    if (suspending) {
      state->ReleaseSleepDelay();
    } else {
      // The old descriptor was closed before the sleep, so the next one needs a new delay.
      state->TakeSleepDelay();
    }
  }

  static void OnLock(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* member, GVariant*,
                     gpointer data) {
    State* state = Of(data);
    // Serves both signals: "Lock" gives true, "Unlock" gives false.
    if (state->handlers.sessionLock) state->handlers.sessionLock(g_strcmp0(member, "Lock") == 0);
  }

  static void OnSessionProperties(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                                  GVariant* parameters, gpointer data) {
    if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(sa{sv}as)"))) return;
    const gchar* interface = nullptr;
    GVariant* changed = nullptr;
    // The interface name is borrowed from the parameters, the dictionary is a new reference to
    // release, and the null skips the list of invalidated names.
    g_variant_get(parameters, "(&s@a{sv}@as)", &interface, &changed, nullptr);
    gboolean active = FALSE;
    // The signal covers any property of the session object. A change without a boolean "Active"
    // fails the lookup, and the handler is not called.
    const bool has = g_strcmp0(interface, kSession) == 0 && g_variant_lookup(changed, "Active", "b", &active);
    g_variant_unref(changed);
    State* state = Of(data);
    if (has && state->handlers.sessionActive) state->handlers.sessionActive(active != FALSE);
  }

  static void OnScreenSaver(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                            GVariant* parameters, gpointer data) {
    if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(b)"))) return;
    gboolean active = FALSE;
    g_variant_get(parameters, "(b)", &active);
    State* state = Of(data);
    if (state->handlers.screenSaver) state->handlers.screenSaver(active != FALSE);
  }

  // GLib calls this from the main loop and not inside the signal handler, so endSession may do
  // ordinary work.
  static gboolean OnEndSignal(gpointer data) {
    State* state = Of(data);
    if (!state->ended && state->handlers.endSession) {
      // Set before the call, so a second signal arriving while the handler runs a nested loop does
      // not end the session twice.
      state->ended = true;
      state->handlers.endSession();
    }
    // Keeps the source alive: its id must still be valid for the destructor, and further signals
    // stay caught.
    return G_SOURCE_CONTINUE;
  }
};

SessionEvents::SessionEvents(SessionEventHandlers handlers) : state_(std::make_unique<State>()) {
  State& s = *state_;
  s.handlers = std::move(handlers);
  // From here SIGTERM and SIGHUP no longer end the process by themselves; they wait for the main
  // loop to run.
  for (int signal : {SIGTERM, SIGHUP}) s.unixSignals.push_back(g_unix_signal_add(signal, &State::OnEndSignal, &s));

  GError* error = nullptr;
  s.system = g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, &error);
  if (error != nullptr) {
    syslog(LOG_NOTICE, "norvane: no system bus: %s", error->message);
    // Also resets the pointer to null, which GLib requires before it is passed to the next call.
    g_clear_error(&error);
  }
  if (s.system != nullptr) {
    // Subscribed before the delay is taken, so that no sleep announcement is missed while we hold
    // logind up.
    s.Subscribe(s.system, kLogind, kManager, "PrepareForSleep", kLogindPath, &State::OnPrepareForSleep);
    s.TakeSleepDelay();
    s.FindSession();
    if (!s.sessionPath.empty()) {
      for (const char* member : {"Lock", "Unlock"})
        s.Subscribe(s.system, kLogind, kSession, member, s.sessionPath.c_str(), &State::OnLock);
      s.Subscribe(s.system, kLogind, kProperties, "PropertiesChanged", s.sessionPath.c_str(),
                  &State::OnSessionProperties);
    }
  }
  s.session = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (error != nullptr) {
    syslog(LOG_NOTICE, "norvane: no session bus: %s", error->message);
    g_clear_error(&error);
  }
  if (s.session != nullptr) {
    // Each name serves as both sender and interface. The object path is left open, since the
    // services differ in it.
    for (const char* name : kScreenSavers)
      s.Subscribe(s.session, name, name, "ActiveChanged", nullptr, &State::OnScreenSaver);
  }
}

SessionEvents::~SessionEvents() {
  State& s = *state_;
  // The callbacks carry the address of State and need the connections, so they go before the buses
  // are released.
  for (auto [bus, id] : s.subscriptions) g_dbus_connection_signal_unsubscribe(bus, id);
  for (guint id : s.unixSignals) g_source_remove(id);
  s.ReleaseSleepDelay();
  if (s.system != nullptr) g_object_unref(s.system);
  if (s.session != nullptr) g_object_unref(s.session);
}

bool SessionEvents::LockSession() {
  State& s = *state_;
  if (s.system == nullptr || s.sessionPath.empty()) return false;
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(s.system, kLogind, s.sessionPath.c_str(), kSession, "Lock", nullptr,
                                                nullptr, G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, &error);
  if (reply != nullptr) g_variant_unref(reply);
  if (error != nullptr) {
    syslog(LOG_NOTICE, "norvane: the session could not be locked: %s", error->message);
    g_error_free(error);
    return false;
  }
  // Means that logind accepted the request. The lock itself is reported later, through OnLock.
  return true;
}

void SessionEvents::SleepReady() { state_->ReleaseSleepDelay(); }

}  // namespace Norvane
