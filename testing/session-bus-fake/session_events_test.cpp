// The session's events from private buses: logind's sleep with its delay
// inhibitor, the session's lock, unlock and activity, the screen saver, the
// session's Lock method, SIGTERM; and a signal from anyone but the owner
// of the name changes nothing.
#include "platform/session_events.h"

#include <fcntl.h>
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "testing/support/test_support.h"

// Each test talks to three child processes: two private bus daemons and the fake that plays the
// services on them. SetUp starts the daemons first and puts the address each one prints into the
// environment, then starts the fake, which finds the buses there. A test sends the fake a command
// and waits for the effect, with FakeSays for the fake's output and Heard for handler calls. Both
// waits go through Pump, which keeps GLib's default context running meanwhile.
extern char** environ;

namespace Norvane {
namespace {

// A child with its stdout (and stdin, when asked) on pipes.
struct Child {
  // 0 means no running child, which makes Stop do nothing.
  pid_t pid = 0;
  int in = -1;
  int out = -1;
  // The start of a line whose newline has not been read yet, kept from one Lines call to the next.
  std::string buffer;

  // args[0] must be a path, since posix_spawn does not search PATH.
  bool Start(const std::vector<std::string>& args, bool withInput) {
    int outPipe[2], inPipe[2] = {-1, -1};
    if (pipe(outPipe) != 0 || (withInput && pipe(inPipe) != 0)) return false;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, outPipe[1], STDOUT_FILENO);
    if (withInput) posix_spawn_file_actions_adddup2(&actions, inPipe[0], STDIN_FILENO);
    // The actions run in order, so this must follow the dup2 calls. It keeps the child from
    // inheriting pipe ends, such as the write end of its own stdin, which would stop it from ever
    // seeing end of file.
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    const int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(outPipe[1]);
    out = outPipe[0];
    // Lines must return at once when there is nothing to read, or Pump would hang in it past its
    // limit.
    fcntl(out, F_SETFL, O_NONBLOCK);
    if (withInput) {
      close(inPipe[0]);
      in = inPipe[1];
    }
    return rc == 0;
  }
  // The lines so far, taken.
  std::vector<std::string> Lines() {
    char chunk[512];
    ssize_t n;
    while ((n = read(out, chunk, sizeof chunk)) > 0) buffer.append(chunk, static_cast<size_t>(n));
    std::vector<std::string> lines;
    size_t end;
    // Only whole lines are taken: "ready\ninh" gives "ready" and leaves "inh" in the buffer.
    while ((end = buffer.find('\n')) != std::string::npos) {
      lines.push_back(buffer.substr(0, end));
      buffer.erase(0, end + 1);
    }
    return lines;
  }
  // Needs a child started with input. The newline ends the command for the fake's line reader, so
  // "sleep 1" goes out as 8 bytes.
  void Send(const std::string& line) const { (void)!write(in, (line + "\n").data(), line.size() + 1); }
  void Stop() {
    if (pid <= 0) return;
    kill(pid, SIGTERM);  // our own child, by its id
    // Waits for the child's exit and reaps it, so no zombie stays behind.
    waitpid(pid, nullptr, 0);
    pid = 0;
    if (in >= 0) close(in);
    if (out >= 0) close(out);
  }
};

class SessionEventsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (auto* bus : {&system_, &session_}) {
      // With dir= each daemon picks its own socket name, so both can share the one folder; the
      // address comes out on stdout, where Lines reads it.
      ASSERT_TRUE(bus->Start({"/usr/bin/dbus-daemon", "--session", "--nofork", "--print-address=1",
                              "--address=unix:dir=" + dir_.path()},
                             false));
      std::string address;
      ASSERT_TRUE(Pump([&] {
        for (auto& line : bus->Lines()) address = line;
        return !address.empty();
      }));
      setenv(bus == &system_ ? "DBUS_SYSTEM_BUS_ADDRESS" : "DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
    }
    // The id of the login session that runs the tests has nothing to do with the fake's one
    // session.
    unsetenv("XDG_SESSION_ID");
    ASSERT_TRUE(fake_.Start({NORVANE_SESSION_BUS_FAKE}, true));
    // A test may start only when both names are owned.
    ASSERT_TRUE(FakeSays("ready"));
  }
  void TearDown() override {
    fake_.Stop();
    system_.Stop();
    session_.Stop();
  }

  // Serves the GLib loop until `done` holds (5 s at most).
  static bool Pump(const std::function<bool()>& done) {
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!done()) {
      if (std::chrono::steady_clock::now() > limit) return false;
      // Does not block: the children's pipes are no GLib sources, so done() has to be polled for
      // them.
      g_main_context_iteration(nullptr, FALSE);
      usleep(2000);
    }
    return true;
  }
  // Takes out the first equal line and keeps the others for later calls. Order is therefore not
  // checked, but each expected line needs a line of its own.
  bool FakeSays(const std::string& expected) {
    return Pump([&] {
      for (auto& line : fake_.Lines()) said_.push_back(line);
      for (auto it = said_.begin(); it != said_.end(); ++it) {
        if (*it == expected) {
          said_.erase(it);
          return true;
        }
      }
      return false;
    });
  }
  // Removes the event it finds, so whatever is left in heard_ at the end was not expected.
  bool Heard(const std::string& event) {
    return Pump([&] {
      for (auto it = heard_.begin(); it != heard_.end(); ++it) {
        if (*it == event) {
          heard_.erase(it);
          return true;
        }
      }
      return false;
    });
  }
  // The handlers capture this, so the SessionEvents that gets them must not outlive the fixture.
  SessionEventHandlers Recording() {
    SessionEventHandlers h;
    h.prepareForSleep = [this](bool on) { heard_.push_back(on ? "suspend" : "resume"); };
    h.sessionLock = [this](bool on) { heard_.push_back(on ? "lock" : "unlock"); };
    h.sessionActive = [this](bool on) { heard_.push_back(on ? "active" : "inactive"); };
    h.screenSaver = [this](bool on) { heard_.push_back(on ? "saver on" : "saver off"); };
    h.endSession = [this] { heard_.push_back("end"); };
    return h;
  }

  test::TempDir dir_;
  Child system_, session_, fake_;
  std::vector<std::string> said_, heard_;
};

TEST_F(SessionEventsTest, EventsArriveAndTheSleepDelayIsHeldUntilTheLocks) {
  SessionEvents events(Recording());
  EXPECT_TRUE(FakeSays("inhibit sleep delay"));
  fake_.Send("sleep 1");
  EXPECT_TRUE(Heard("suspend"));
  // The fake prints this when its pipe hangs up, which shows that the inhibitor's fd was closed.
  EXPECT_TRUE(FakeSays("inhibitor released"));
  fake_.Send("sleep 0");
  EXPECT_TRUE(Heard("resume"));
  EXPECT_TRUE(FakeSays("inhibit sleep delay"));  // again for the next sleep

  fake_.Send("lock");
  EXPECT_TRUE(Heard("lock"));
  fake_.Send("unlock");
  EXPECT_TRUE(Heard("unlock"));
  fake_.Send("active 0");
  EXPECT_TRUE(Heard("inactive"));
  fake_.Send("active 1");
  EXPECT_TRUE(Heard("active"));
  fake_.Send("saver 1");
  EXPECT_TRUE(Heard("saver on"));
  fake_.Send("saver 0");
  EXPECT_TRUE(Heard("saver off"));

  // LockWorkStation: the session's Lock method (whose signal comes back).
  EXPECT_TRUE(events.LockSession());
  EXPECT_TRUE(FakeSays("session-lock"));
  EXPECT_TRUE(Heard("lock"));

  // Goes to the test process itself, so events must still be alive to take it; the default action
  // would end the test run.
  raise(SIGTERM);
  EXPECT_TRUE(Heard("end"));
  // A second delivery of one of the events above would still be in the list.
  EXPECT_TRUE(heard_.empty());
}

TEST_F(SessionEventsTest, ASignalFromAnyoneButTheOwnerIsIgnored) {
  SessionEvents events(Recording());
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  ASSERT_NE(bus, nullptr);
  // Path, interface and member are those of the fake's "saver 1"; only the sender differs.
  g_dbus_connection_emit_signal(bus, nullptr, "/org/freedesktop/ScreenSaver", "org.freedesktop.ScreenSaver",
                                "ActiveChanged", g_variant_new("(b)", TRUE), nullptr);
  g_dbus_connection_flush_sync(bus, nullptr, nullptr);
  // Our signal was flushed before the fake gets its command, so the bus handles it first. Once
  // "saver off" is heard, a "saver on" from us would already be recorded.
  fake_.Send("saver 0");  // the owner's, after ours
  EXPECT_TRUE(Heard("saver off"));
  EXPECT_TRUE(heard_.empty()) << heard_.front();
  g_object_unref(bus);
}

}  // namespace
}  // namespace Norvane
