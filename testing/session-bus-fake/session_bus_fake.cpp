// norvane-session-bus-fake: logind and the screen saver as a session's
// events need them, on the buses of DBUS_SYSTEM_BUS_ADDRESS and
// DBUS_SESSION_BUS_ADDRESS (private daemons of a test).
//
// It owns org.freedesktop.login1 (Manager: Inhibit, GetSession,
// GetSessionByPID; one Session with Lock) and org.freedesktop.ScreenSaver.
// Lines on stdin emit signals:
//   sleep 1|0      PrepareForSleep
//   lock | unlock  the session's Lock or Unlock
//   active 1|0     the session's Active property changed
//   saver 1|0      ActiveChanged of the screen saver
// and it prints one line per event on stdout: "ready" once both names are
// owned, "inhibit <what> <mode>", "inhibitor released", "session-lock".
#include <gio/gio.h>
#include <gio/gunixfdlist.h>
#include <glib-unix.h>
#include <unistd.h>

#include <cstdio>
#include <string>

namespace {

// A single GLib main loop serves two inputs: D-Bus calls, which reach OnManagerCall and
// OnSessionCall, and lines on stdin, which OnLine turns into signals through Emit. main connects
// to both buses and registers the objects before it asks for the names, so a client that sees the
// login1 name finds its objects in place. The handlers share the two connections, which are set
// before the loop starts. Say reports to whoever reads stdout, and the end of stdin ends the loop
// and the process.
constexpr const char* kSessionPath = "/org/freedesktop/login1/session/test";

// GDBus checks incoming calls against this description before a handler runs, so the signatures
// here must agree with the format strings in OnManagerCall.
constexpr const char* kLogindXml = R"(<node>
  <interface name="org.freedesktop.login1.Manager">
    <method name="Inhibit"><arg type="s" direction="in"/><arg type="s" direction="in"/>
      <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="h" direction="out"/></method>
    <method name="GetSession"><arg type="s" direction="in"/><arg type="o" direction="out"/></method>
    <method name="GetSessionByPID"><arg type="u" direction="in"/><arg type="o" direction="out"/></method>
    <signal name="PrepareForSleep"><arg type="b"/></signal>
  </interface>
</node>)";
constexpr const char* kSessionXml = R"(<node>
  <interface name="org.freedesktop.login1.Session">
    <method name="Lock"/>
    <signal name="Lock"/>
    <signal name="Unlock"/>
  </interface>
</node>)";

GDBusConnection* g_system = nullptr;
GDBusConnection* g_session = nullptr;
// Names acquired so far, counted over both buses.
int g_owned = 0;

void Say(const std::string& line) {
  std::printf("%s\n", line.c_str());
  // Stdout on a pipe is block buffered; without the flush a reader waiting for a line would not
  // get it.
  std::fflush(stdout);
}

// The inhibitor's end: logind sees it released when the client closes its fd.
gboolean OnInhibitorClosed(gint fd, GIOCondition, gpointer) {
  char byte;
  // The read gives 0 once every write end is closed, and that counts as the release. A byte that
  // was really written keeps the watch going.
  if (read(fd, &byte, 1) > 0) return G_SOURCE_CONTINUE;
  close(fd);
  Say("inhibitor released");
  return G_SOURCE_REMOVE;
}

// Inhibit has its own branch; GetSession and GetSessionByPID share the last line and give the same
// path whatever id or pid is asked for.
void OnManagerCall(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                   GVariant* parameters, GDBusMethodInvocation* invocation, gpointer) {
  if (g_strcmp0(method, "Inhibit") == 0) {
    const gchar *what, *who, *why, *mode;
    // The & makes the strings borrowed from parameters, so they are not freed here.
    g_variant_get(parameters, "(&s&s&s&s)", &what, &who, &why, &mode);
    Say(std::string("inhibit ") + what + " " + mode);
    int fds[2];
    if (pipe(fds) != 0) {
      g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.Failed", "pipe");
      return;
    }
    // The read end stays here under watch, while the write end goes to the client as its
    // inhibitor.
    g_unix_fd_add(fds[0], static_cast<GIOCondition>(G_IO_IN | G_IO_HUP), OnInhibitorClosed, nullptr);
    // The list takes over fds[1] and closes it when it goes. No copy may stay open in this
    // process, or the hang-up would not come when the client closes its own.
    GUnixFDList* list = g_unix_fd_list_new_from_array(&fds[1], 1);
    // The "h" value is an index into the list, not a descriptor: 0 means its first entry.
    g_dbus_method_invocation_return_value_with_unix_fd_list(invocation, g_variant_new("(h)", 0), list);
    g_object_unref(list);
    return;
  }
  g_dbus_method_invocation_return_value(invocation, g_variant_new("(o)", kSessionPath));
}

// Lock is the only method in kSessionXml, so the method name is not looked at. The caller gets its
// reply first, then the signal.
void OnSessionCall(GDBusConnection* bus, const gchar*, const gchar*, const gchar*, const gchar*, GVariant*,
                   GDBusMethodInvocation* invocation, gpointer) {
  Say("session-lock");
  g_dbus_method_invocation_return_value(invocation, nullptr);
  g_dbus_connection_emit_signal(bus, nullptr, kSessionPath, "org.freedesktop.login1.Session", "Lock", nullptr,
                                nullptr);
}

void Owned(GDBusConnection*, const gchar*, gpointer) {
  // The two names may arrive in either order; the second one takes the count from 1 to 2 and
  // prints the line.
  if (++g_owned == 2) Say("ready");
}

void Emit(GDBusConnection* bus, const char* path, const char* interface, const char* member, GVariant* value) {
  g_dbus_connection_emit_signal(bus, nullptr, path, interface, member, value, nullptr);
  // Emitting only queues the message; the flush gets it out before the next command is read.
  g_dbus_connection_flush_sync(bus, nullptr, nullptr);
}

gboolean OnLine(GIOChannel* channel, GIOCondition, gpointer loop) {
  gchar* line = nullptr;
  // End of file or a read error stops the loop, so closing our stdin is a way to end the process.
  if (g_io_channel_read_line(channel, &line, nullptr, nullptr, nullptr) != G_IO_STATUS_NORMAL) {
    g_main_loop_quit(static_cast<GMainLoop*>(loop));
    return G_SOURCE_REMOVE;
  }
  std::string command(line);
  g_free(line);
  while (!command.empty() && (command.back() == '\n' || command.back() == '\r')) command.pop_back();
  // Only the last character counts: "sleep 1" gives true, "sleep 0" or a bare "sleep" gives false.
  const bool on = !command.empty() && command.back() == '1';
  if (command.rfind("sleep", 0) == 0) {
    Emit(g_system, "/org/freedesktop/login1", "org.freedesktop.login1.Manager", "PrepareForSleep",
         g_variant_new("(b)", on));
  } else if (command == "lock" || command == "unlock") {
    Emit(g_system, kSessionPath, "org.freedesktop.login1.Session", command == "lock" ? "Lock" : "Unlock", nullptr);
  } else if (command.rfind("active", 0) == 0) {
    GVariantBuilder changed;
    g_variant_builder_init(&changed, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&changed, "{sv}", "Active", g_variant_new_boolean(on));
    // This uses up the builder, so it needs no clearing. The nullptr stands for an empty list of
    // invalidated properties.
    Emit(g_system, kSessionPath, "org.freedesktop.DBus.Properties", "PropertiesChanged",
         g_variant_new("(sa{sv}as)", "org.freedesktop.login1.Session", &changed, nullptr));
  } else if (command.rfind("saver", 0) == 0) {
    // Nothing is registered at this path; a signal can be sent without an object behind it.
    Emit(g_session, "/org/freedesktop/ScreenSaver", "org.freedesktop.ScreenSaver", "ActiveChanged",
         g_variant_new("(b)", on));
  }
  return G_SOURCE_CONTINUE;
}

}  // namespace

int main() {
  GError* error = nullptr;
  g_system = g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, &error);
  g_session = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (g_system == nullptr || g_session == nullptr) {
    std::fprintf(stderr, "no bus: %s\n", error ? error->message : "?");
    return 1;
  }
  GDBusNodeInfo* logind = g_dbus_node_info_new_for_xml(kLogindXml, nullptr);
  GDBusNodeInfo* session = g_dbus_node_info_new_for_xml(kSessionXml, nullptr);
  static const GDBusInterfaceVTable managerTable = {OnManagerCall, nullptr, nullptr, {}};
  static const GDBusInterfaceVTable sessionTable = {OnSessionCall, nullptr, nullptr, {}};
  g_dbus_connection_register_object(g_system, "/org/freedesktop/login1", logind->interfaces[0], &managerTable,
                                    nullptr, nullptr, nullptr);
  g_dbus_connection_register_object(g_system, kSessionPath, session->interfaces[0], &sessionTable, nullptr, nullptr,
                                    nullptr);
  // The request is asynchronous: Owned runs only once the main loop below is running.
  g_bus_own_name_on_connection(g_system, "org.freedesktop.login1", G_BUS_NAME_OWNER_FLAGS_NONE, Owned, nullptr,
                               nullptr, nullptr);
  g_bus_own_name_on_connection(g_session, "org.freedesktop.ScreenSaver", G_BUS_NAME_OWNER_FLAGS_NONE, Owned,
                               nullptr, nullptr, nullptr);
  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  GIOChannel* input = g_io_channel_unix_new(STDIN_FILENO);
  // G_IO_HUP wakes OnLine also when the writer closes stdin without sending more.
  g_io_add_watch(input, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP), OnLine, loop);
  g_main_loop_run(loop);
  return 0;
}
