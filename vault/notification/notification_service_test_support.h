// A notification service stand-in (org.freedesktop.Notifications) on a
// private session bus of the test's own.
#pragma once
#include <gio/gio.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "testing/support/test_support.h"

// Handed to posix_spawn below, so that the daemon gets this process's environment.
extern char** environ;

namespace Norvane::test {

// The argument types must match what the notifier sends: the inputs of Notify add up to
// (susssasa{sv}i) and its answer to (u). The two signals are not listed, since emitting a signal
// does not consult this description.
inline constexpr const char* kNotificationsXml = R"(<node><interface name="org.freedesktop.Notifications">
  <method name="Notify"><arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
    <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="as" direction="in"/>
    <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/><arg type="u" direction="out"/></method>
  <method name="CloseNotification"><arg type="u" direction="in"/></method>
</interface></node>)";

// What the stand-in does once a notification is up.
enum class Answer { kSelect, kDismiss, kNothing };

// org.freedesktop.Notifications on its own thread and main context.
class NotificationService {
 public:
  // The thread starts in the body, after ready_ and loop_ have their initial values; started from
  // the initializer list it could run before them, as both are declared after thread_. The loop
  // then polls up to 500 times 10 ms, so about 5 seconds, for Run to set ready_.
  NotificationService(const std::string& address, Answer answer) : answer_(answer) {
    thread_ = std::thread([this, address] { Run(address); });
    for (int i = 0; i < 500 && !ready_; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Quitting makes g_main_loop_run return in Run. The join has to finish before the members go,
  // because Run and OnCall work on this object from the other thread.
  ~NotificationService() {
    if (loop_ != nullptr) g_main_loop_quit(loop_);
    thread_.join();
  }
  bool Ready() const { return ready_; }

  // Guards the recorded values below: OnCall writes them on the service's thread while a test
  // reads them on its own, so a reader holds it as well.
  std::mutex mutex;
  std::string summary, body;
  std::vector<std::string> actions;
  int notifications = 0;
  int closes = 0;

 private:
  // Runs on the service's thread, dispatched by the loop in Run. Notify is recorded, then answered
  // with id 7, then followed by the signal that answer_ selects; the other branch serves
  // CloseNotification, the only other method declared.
  static void OnCall(GDBusConnection* bus, const gchar*, const gchar* path, const gchar* interface,
                     const gchar* method, GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) {
    auto* self = static_cast<NotificationService*>(data);
    if (g_strcmp0(method, "Notify") == 0) {
      const gchar *app = nullptr, *icon = nullptr, *summary = nullptr, *body = nullptr;
      guint32 replaces = 0;
      gint32 timeout = 0;
      GVariantIter* actions = nullptr;
      GVariant* hints = nullptr;
      // The &s strings point into parameters and are copied under the lock below, while actions
      // and hints are handed over as owned and must be freed here.
      g_variant_get(parameters, "(&su&s&s&sas@a{sv}i)", &app, &replaces, &icon, &summary, &body, &actions, &hints,
                    &timeout);
      {
        std::lock_guard l(self->mutex);
        ++self->notifications;
        self->summary = summary;
        self->body = body;
        const gchar* action = nullptr;
        while (g_variant_iter_next(actions, "&s", &action)) self->actions.push_back(action);
      }
      g_variant_iter_free(actions);
      g_variant_unref(hints);
      // The reply carries the same id 7 as the signals after it; the notifier ignores signals with
      // another id.
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", 7u));
      if (self->answer_ == Answer::kSelect)
        g_dbus_connection_emit_signal(bus, nullptr, path, interface, "ActionInvoked", g_variant_new("(us)", 7u, "sign-in"),
                                      nullptr);
      else if (self->answer_ == Answer::kDismiss)
        g_dbus_connection_emit_signal(bus, nullptr, path, interface, "NotificationClosed",
                                      g_variant_new("(uu)", 7u, 2u), nullptr);
    } else {
      {
        std::lock_guard l(self->mutex);
        ++self->closes;
      }
      g_dbus_method_invocation_return_value(invocation, nullptr);
    }
  }

  // The thread's whole life: connect, export the object, ask for the well-known name, serve until
  // the destructor quits the loop, then give everything back in reverse.
  void Run(const std::string& address) {
    GMainContext* context = g_main_context_new();
    // Pushed before the object is registered, because GDBus delivers method calls to the context
    // that is the thread's default at registration, and that must be the one loop_ runs.
    g_main_context_push_thread_default(context);
    GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kNotificationsXml, nullptr);
    static const GDBusInterfaceVTable vtable = {&OnCall, nullptr, nullptr, {}};
    if (bus != nullptr && node != nullptr) {
      g_dbus_connection_register_object(bus, "/org/freedesktop/Notifications", node->interfaces[0], &vtable, this,
                                        nullptr, nullptr);
      GVariant* owned = g_dbus_connection_call_sync(
          bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
          g_variant_new("(su)", "org.freedesktop.Notifications", 4u), nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr,
          nullptr);
      if (owned != nullptr) g_variant_unref(owned);
      loop_ = g_main_loop_new(context, FALSE);
      // Set after loop_: the atomic store is what makes the plain pointer visible to the thread
      // that polls ready_ and later quits the loop.
      ready_ = true;
      g_main_loop_run(loop_);
      g_main_loop_unref(loop_);
    }
    ready_ = true;
    if (node != nullptr) g_dbus_node_info_unref(node);
    if (bus != nullptr) g_object_unref(bus);
    g_main_context_pop_thread_default(context);
    g_main_context_unref(context);
  }

  Answer answer_;
  std::thread thread_;
  std::atomic<bool> ready_{false};
  GMainLoop* loop_ = nullptr;
};

// A dbus-daemon of its own, listening in a private folder; ended by its id.
class PrivateSessionBus {
 public:
  // Starts the daemon with its standard output on a pipe and reads the address it prints, up to
  // the newline. A failed pipe or spawn leaves address_ empty.
  PrivateSessionBus() {
    int out[2];
    if (pipe(out) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    // Runs after the dup2, so the child keeps the pipe only as its standard output and none of the
    // parent's other descriptors.
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    const std::string listen = "--address=unix:dir=" + dir_.path();
    char* argv[] = {const_cast<char*>("/usr/bin/dbus-daemon"), const_cast<char*>("--session"),
                    const_cast<char*>("--nofork"), const_cast<char*>("--print-address=1"),
                    const_cast<char*>(listen.c_str()), nullptr};
    // A failed spawn leaves the id unspecified; 0 keeps the read loop and the destructor from
    // using it.
    if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv, environ) != 0) pid_ = 0;
    posix_spawn_file_actions_destroy(&actions);
    // With the parent's write end closed, a daemon that exits early ends the read loop at end of
    // file instead of blocking it.
    close(out[1]);
    char c = 0;
    while (pid_ > 0 && read(out[0], &c, 1) == 1 && c != '\n') address_ += c;
    close(out[0]);
  }
  ~PrivateSessionBus() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);  // our own child, by its id
      waitpid(pid_, nullptr, 0);
    }
  }
  PrivateSessionBus(const PrivateSessionBus&) = delete;
  PrivateSessionBus& operator=(const PrivateSessionBus&) = delete;

  // Empty when the daemon did not start.
  const std::string& address() const { return address_; }
  const std::string& folder() const { return dir_.path(); }

 private:
  // Declared first, so it is destroyed last, after the destructor has waited for the daemon that
  // listens in it.
  TempDir dir_{"norvane-notify"};
  pid_t pid_ = 0;
  std::string address_;
};

}  // namespace Norvane::test
