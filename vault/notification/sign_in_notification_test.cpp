// The desktop notifier against a notification service stand-in on a
// private session bus.
#include "vault/notification/sign_in_notification.h"

#include <fcntl.h>
#include <gio/gio.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include "testing/support/test_support.h"

extern char** environ;

namespace Norvane {
namespace {

constexpr const char* kXml = R"(<node><interface name="org.freedesktop.Notifications">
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
  NotificationService(const std::string& address, Answer answer) : answer_(answer) {
    thread_ = std::thread([this, address] { Run(address); });
    for (int i = 0; i < 500 && !ready_; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ~NotificationService() {
    if (loop_ != nullptr) g_main_loop_quit(loop_);
    thread_.join();
  }
  bool Ready() const { return ready_; }

  std::mutex mutex;
  std::string summary, body;
  std::vector<std::string> actions;
  int closes = 0;

 private:
  static void OnCall(GDBusConnection* bus, const gchar*, const gchar* path, const gchar* interface,
                     const gchar* method, GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) {
    auto* self = static_cast<NotificationService*>(data);
    if (g_strcmp0(method, "Notify") == 0) {
      const gchar *app = nullptr, *icon = nullptr, *summary = nullptr, *body = nullptr;
      guint32 replaces = 0;
      gint32 timeout = 0;
      GVariantIter* actions = nullptr;
      GVariant* hints = nullptr;
      g_variant_get(parameters, "(&su&s&s&sas@a{sv}i)", &app, &replaces, &icon, &summary, &body, &actions, &hints,
                    &timeout);
      {
        std::lock_guard l(self->mutex);
        self->summary = summary;
        self->body = body;
        const gchar* action = nullptr;
        while (g_variant_iter_next(actions, "&s", &action)) self->actions.push_back(action);
      }
      g_variant_iter_free(actions);
      g_variant_unref(hints);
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

  void Run(const std::string& address) {
    GMainContext* context = g_main_context_new();
    g_main_context_push_thread_default(context);
    GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kXml, nullptr);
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

class DesktopNotifier : public ::testing::Test {
 protected:
  void SetUp() override {
    int out[2];
    ASSERT_EQ(pipe(out), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    const std::string listen = "--address=unix:dir=" + dir_.path();
    char* argv[] = {const_cast<char*>("/usr/bin/dbus-daemon"), const_cast<char*>("--session"),
                    const_cast<char*>("--nofork"), const_cast<char*>("--print-address=1"),
                    const_cast<char*>(listen.c_str()), nullptr};
    ASSERT_EQ(posix_spawn(&bus_, argv[0], &actions, nullptr, argv, environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    char c = 0;
    while (read(out[0], &c, 1) == 1 && c != '\n') address_ += c;
    close(out[0]);
    ASSERT_FALSE(address_.empty());
  }
  void TearDown() override {
    if (bus_ > 0) {
      kill(bus_, SIGTERM);  // our own child, by its id
      waitpid(bus_, nullptr, 0);
    }
  }

  test::TempDir dir_{"norvane-notify"};
  pid_t bus_ = 0;
  std::string address_;
};

TEST_F(DesktopNotifier, SelectingTheSignInActionAnswersTrue) {
  NotificationService service(address_, Answer::kSelect);
  ASSERT_TRUE(service.Ready());
  EXPECT_TRUE(MakeDesktopNotifier(address_, 5000)->Show("Select this message", "Sign In Required"));
  std::lock_guard l(service.mutex);
  EXPECT_EQ(service.summary, "Sign In Required");
  EXPECT_EQ(service.body, "Select this message");
  EXPECT_EQ(service.actions, (std::vector<std::string>{"default", "Sign In", "sign-in", "Sign In"}));
  EXPECT_EQ(service.closes, 0);
}

TEST_F(DesktopNotifier, DismissedOrTimedOutAnswersFalse) {
  {
    NotificationService service(address_, Answer::kDismiss);
    ASSERT_TRUE(service.Ready());
    EXPECT_FALSE(MakeDesktopNotifier(address_, 5000)->Show("t", "T"));
  }
  NotificationService service(address_, Answer::kNothing);
  ASSERT_TRUE(service.Ready());
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(MakeDesktopNotifier(address_, 300)->Show("t", "T"));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(4)) << "the wait is bounded";
  std::lock_guard l(service.mutex);
  EXPECT_EQ(service.closes, 1) << "taken off the screen";
}

TEST_F(DesktopNotifier, NoServiceAnswersFalse) {
  EXPECT_FALSE(MakeDesktopNotifier(address_, 300)->Show("t", "T"));
  EXPECT_FALSE(MakeDesktopNotifier("unix:path=" + dir_.path() + "/none", 300)->Show("t", "T"));
}

}  // namespace
}  // namespace Norvane
