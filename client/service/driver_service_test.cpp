/*
 * Runs the service and process calls against real processes, with the registry, run folder and
 * install folder placed in a temporary directory. SetUp points the environment there and records
 * the install path, a test then puts a daemon or client program into the folder, and TearDown ends
 * what is still running. Results are checked from outside: by the service's registry key, a
 * version request to the control device, the signal that ended a child, or a file written by the
 * started program. The environment and the service time limits belong to the whole process, so
 * SetUp sets them anew before a test.
 */
#include "client/service/driver_service.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <wx/msgdlg.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "client/program/process_objects.h"
#include "driver/interface/control_interface.h"
#include "platform/device_io/device_io.h"
#include "platform/processes.h"
#include "platform/registry.h"
#include "platform/service_manager.h"
#include "platform/utf8.h"
#include "platform/win32_errors.h"
#include "testing/dialog-script/dialog_script.h"
#include "testing/support/as_nobody.h"
#include "testing/support/test_support.h"

extern char** environ;

namespace Norvane {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr std::u16string_view kServiceKey = u"SYSTEM\\CurrentControlSet\\Services\\norvane";

// Starts args[0] as a path, without a PATH search, and hands the child this process's environment,
// so variables set by a test reach it. `args` must not be empty. Gives -1 when the start fails;
// otherwise the caller has to reap the child.
pid_t Spawn(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  return posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) == 0 ? pid : -1;
}

// The signal that ended the child, or -1 while it runs (or when it exited).
int EndingSignal(pid_t pid) {
  // Polls for up to 5 seconds (500 times 10 ms). A hit also reaps the child, so a second call for
  // the same pid finds nothing, waits the full time and gives -1.
  for (int i = 0; i < 500; ++i) {
    int status = 0;
    if (waitpid(pid, &status, WNOHANG) == pid) return WIFSIGNALED(status) ? WTERMSIG(status) : -1;
    usleep(10000);
  }
  return -1;
}

// Keeps one temporary installation per test. Children started through StartChild are ended by
// TearDown, and so is the daemon recorded in the service key, even when a test stops early at a
// failed assertion.
class DriverServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    install_ = dir_.path() + "/install/";
    fs::create_directories(install_);
    // These come before SetInstallPath, whose registry write is meant to land below the temporary
    // directory.
    setenv("NORVANE_REGISTRY_ROOT", (dir_.path() + "/registry").c_str(), 1);
    setenv("NORVANE_RUN_DIR", (dir_.path() + "/run").c_str(), 1);
    setenv("NORVANE_PATH_MAP", (dir_.path() + "/no-map.conf").c_str(), 1);
    // An earlier test in this process may have set these, and the programs started here would
    // inherit them.
    for (auto name : {"NORVANE_TEST_SERVICE_MODE", "NORVANE_TEST_SERVICE_STARTS", "NORVANE_TEST_SERVICE_FAILURES",
                      "NORVANE_TEST_CLIENT_RECORD"})
      unsetenv(name);
    // Generous limits for ordinary runs. The tests with a service that ignores its stop lower the
    // second one to 200 ms.
    service::SetServiceTimesForTesting({20s, 10s});
    SetInstallPath(install_);
  }
  void TearDown() override {
    TheDriverHandle().Close();
    registry::RegKey key;
    uint32_t pid = 0;
    // The daemon is not in children_, so its pid is taken from the service key. This is skipped
    // when the service was removed, records no process, or the process is gone.
    if (registry::RegKey::Open(registry::Hive::LocalMachine, kServiceKey, registry::Access::Read, key) ==
            ERROR_SUCCESS &&
        key.GetDword(u"ProcessId", pid) == ERROR_SUCCESS && ProcessStartTime(pid_t(pid)) != 0) {
      kill(pid_t(pid), SIGTERM);
      // Allows about one second for an orderly end before SIGKILL, which a program cannot ignore.
      // The waitpid inside the loop collects the daemon if it is a child of this process;
      // otherwise it just fails.
      for (int i = 0; i < 100 && ProcessStartTime(pid_t(pid)) != 0; ++i) {
        waitpid(pid_t(pid), nullptr, WNOHANG);
        usleep(10000);
      }
      kill(pid_t(pid), SIGKILL);
      waitpid(pid_t(pid), nullptr, 0);
    }
    // SIGKILL also ends clients that wait forever, and the waitpid after it keeps them from
    // staying behind as zombies.
    for (pid_t child : children_) {
      kill(child, SIGKILL);
      waitpid(child, nullptr, 0);
    }
    service::SetServiceTimesForTesting({});
  }

  // A failed ASSERT leaves this function only; SetUp or the calling test goes on.
  static void SetInstallPath(const std::string& path) {
    registry::RegKey key;
    ASSERT_EQ(ERROR_SUCCESS,
              registry::RegKey::Create(registry::Hive::LocalMachine, kInstallKey, registry::Access::Write, key));
    ASSERT_EQ(ERROR_SUCCESS, key.SetStringUtf8(kInstallPathValue, path));
  }
  // The old link has to go first, since create_symlink throws when the name is taken. A link is
  // enough here: the service is registered under the install folder's path, not the link's target.
  void InstallDaemon(const std::string& program) {
    fs::remove(install_ + "norvaned");
    fs::create_symlink(program, install_ + "norvaned");
  }
  // The client is a copy, so that only the clients of this folder match.
  void InstallClient() { fs::copy_file(NORVANE_TEST_CLIENT_PATH, install_ + "norvane"); }
  pid_t StartChild(const std::vector<std::string>& args) {
    pid_t pid = Spawn(args);
    EXPECT_GT(pid, 0);
    if (pid > 0) children_.push_back(pid);
    return pid;
  }
  // A child running `program`, once it does (the start may return first).
  pid_t StartRunning(const std::string& program) {
    pid_t pid = StartChild({program});
    // Until the new program is loaded, the child does not yet count as a client of the install
    // folder, and TerminateOtherClients could miss it. Waits up to 5 seconds.
    for (int i = 0; i < 500 && ProcessExecutable(pid) != program; ++i) usleep(10000);
    EXPECT_EQ(program, ProcessExecutable(pid));
    return pid;
  }
  // Looks at the registry key itself, so the answer does not depend on the service manager calls
  // under test.
  bool ServiceRegistered() {
    registry::RegKey key;
    return registry::RegKey::Open(registry::Hive::LocalMachine, kServiceKey, registry::Access::Read, key) ==
           ERROR_SUCCESS;
  }
  // Expects the service to exist. If a step fails, the test is marked failed and the answer stays
  // Stopped, so use it only after an install that left the service in place.
  service::ServiceState ServiceState() {
    service::ServiceManager manager;
    service::Service driver;
    service::ServiceState state = service::ServiceState::Stopped;
    EXPECT_EQ(ERROR_SUCCESS, service::ServiceManager::Open(manager));
    EXPECT_EQ(ERROR_SUCCESS, manager.OpenService(kDriverServiceName, driver));
    EXPECT_EQ(ERROR_SUCCESS, driver.QueryState(state));
    return state;
  }
  // Tells whether a daemon really serves the control device, whatever the service state says. One
  // 4-byte buffer is both request and reply, and only a full 4-byte reply counts.
  static bool DaemonAnswers() {
    HANDLE h = CreateFileW(driver::kControlWin32Name, 0, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE) return false;
    uint8_t version[4] = {};
    uint32_t returned = 0;
    BOOL ok = DeviceIoControl(h, driver::IOCTL_QUERY_DRIVER_VERSION, version, 4, version, 4, &returned, nullptr);
    CloseHandle(h);
    return ok && returned == 4;
  }
  // Counts the lines of the file that NORVANE_TEST_SERVICE_STARTS names, one for each start of the
  // test service. Without the file the count is 0.
  int StartCount() {
    std::ifstream in(dir_.path() + "/starts");
    int lines = 0;
    for (std::string line; std::getline(in, line);) ++lines;
    return lines;
  }

  test::TempDir dir_{"driver-service-test"};
  // Ends in a slash, so program names are appended directly.
  std::string install_;
  std::vector<pid_t> children_;
};

TEST_F(DriverServiceTest, InstallStartsTheDaemonAndRemoveStopsIt) {
  InstallDaemon(NORVANED_PATH);
  InstallClient();
  int locks = 0;
  auto lockAll = [&](wxWindow* owner) {
    EXPECT_EQ(nullptr, owner);
    ++locks;
    return 0;
  };
  ASSERT_TRUE(InstallDriverService(nullptr, 1, lockAll));
  EXPECT_EQ(0, locks);  // no driver answered before
  EXPECT_TRUE(DaemonAnswers());
  registry::RegKey key;
  ASSERT_EQ(ERROR_SUCCESS,
            registry::RegKey::Open(registry::Hive::LocalMachine, kServiceKey, registry::Access::Read, key));
  std::string image;
  uint32_t start = 0, type = 0;
  EXPECT_EQ(ERROR_SUCCESS, key.GetStringUtf8(u"ImagePath", image));
  EXPECT_EQ(install_ + "norvaned", image);
  EXPECT_EQ(ERROR_SUCCESS, key.GetDword(u"Start", start));
  EXPECT_EQ(ERROR_SUCCESS, key.GetDword(u"Type", type));
  EXPECT_EQ(service::SERVICE_SYSTEM_START, start);
  EXPECT_EQ(service::SERVICE_KERNEL_DRIVER, type);
  // Closed before the reinstall below, which removes this service and creates it again.
  key.Close();

  // A reinstall over a running driver locks the drives and ends the clients.
  pid_t client = StartRunning(install_ + "norvane");
  ASSERT_TRUE(InstallDriverService(nullptr, 1, lockAll));
  EXPECT_EQ(1, locks);
  EXPECT_EQ(SIGKILL, EndingSignal(client));
  EXPECT_EQ(service::ServiceState::Running, ServiceState());
  EXPECT_TRUE(DaemonAnswers());

  // Opened on purpose, so that the check after the removal shows that RemoveDriverService closed
  // it.
  TheDriverHandle().Open();
  ASSERT_TRUE(RemoveDriverService(nullptr, 3));
  EXPECT_FALSE(TheDriverHandle().IsOpen());
  EXPECT_FALSE(DaemonAnswers());
  EXPECT_FALSE(fs::exists(dir_.path() + "/run/control"));
  EXPECT_FALSE(ServiceRegistered());
  EXPECT_TRUE(RemoveDriverService(nullptr, 0));  // no service: removed
}

// Each attempt starts the program once; a service that was created but does
// not run is a failed install.
TEST_F(DriverServiceTest, AStartThatFailsIsRetriedThenReported) {
  InstallDaemon(NORVANE_TEST_SERVICE_PATH);
  setenv("NORVANE_TEST_SERVICE_STARTS", (dir_.path() + "/starts").c_str(), 1);
  // With r retries there are at most r + 1 attempts, and the first `failures` starts fail. For {3,
  // "3"} three starts fail and the fourth runs; for {1, "2"} both attempts are used up and the
  // install fails.
  struct Case {
    int retries;
    const char* failures;
    bool installed;
    int starts;
  } cases[] = {{1, "1", true, 2}, {1, "2", false, 2}, {0, "1", false, 1}, {3, "3", true, 4}};
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.retries << " retries, " << c.failures << " failures");
    // The test service adds to this file, so the count has to begin at 0 for each case.
    fs::remove(dir_.path() + "/starts");
    setenv("NORVANE_TEST_SERVICE_FAILURES", c.failures, 1);
    EXPECT_EQ(c.installed, InstallDriverService(nullptr, c.retries, {}));
    EXPECT_EQ(c.starts, StartCount());
    // The service stays registered after a failed install too, in the Stopped state, and must be
    // removed before the next case.
    ASSERT_TRUE(ServiceRegistered());
    EXPECT_EQ(c.installed ? service::ServiceState::Running : service::ServiceState::Stopped, ServiceState());
    ASSERT_TRUE(RemoveDriverService(nullptr, 0));
  }
  fs::remove(install_ + "norvaned");
  EXPECT_FALSE(InstallDriverService(nullptr, 1, {}));
}

TEST_F(DriverServiceTest, WithoutTheManagerNothingIsInstalledOrRemoved) {
  auto results = test::AsNobody([] {
    // Both answers are false, carried as 0. For the removal this differs from a missing service,
    // which counts as removed and gives true.
    return std::vector<uint32_t>{InstallDriverService(nullptr, 1, {}), RemoveDriverService(nullptr, 3)};
  });
  EXPECT_EQ((std::vector<uint32_t>{0, 0}), results);
}

// A service that cannot accept a stop stays, and counts as removed; the
// install then finds it in place.
TEST_F(DriverServiceTest, AServiceThatCannotAcceptAStopStays) {
  InstallDaemon(NORVANE_TEST_SERVICE_PATH);
  setenv("NORVANE_TEST_SERVICE_MODE", "ignore-term", 1);
  service::SetServiceTimesForTesting({20s, 200ms});
  ASSERT_TRUE(InstallDriverService(nullptr, 0, {}));
  service::ServiceManager manager;
  service::Service driver;
  ASSERT_EQ(ERROR_SUCCESS, service::ServiceManager::Open(manager));
  ASSERT_EQ(ERROR_SUCCESS, manager.OpenService(kDriverServiceName, driver));
  // The stop request succeeds although the process ignores it. The service is left in StopPending,
  // the state in which it accepts no further stop.
  ASSERT_EQ(ERROR_SUCCESS, driver.Stop());
  ASSERT_EQ(service::ServiceState::StopPending, ServiceState());

  EXPECT_TRUE(RemoveDriverService(nullptr, 3));
  EXPECT_TRUE(ServiceRegistered());
  EXPECT_TRUE(InstallDriverService(nullptr, 1, {}));  // it exists
  EXPECT_EQ(service::ServiceState::StopPending, ServiceState());
}

// The old service is still held for deletion: retried after a pause, then
// reported in the box.
TEST_F(DriverServiceTest, AServiceHeldForDeletionIsReported) {
  InstallDaemon(NORVANE_TEST_SERVICE_PATH);
  setenv("NORVANE_TEST_SERVICE_MODE", "ignore-term", 1);
  service::SetServiceTimesForTesting({20s, 200ms});
  ASSERT_TRUE(InstallDriverService(nullptr, 0, {}));
  testing::DialogScript script;
  // Set up before the install, because the box opens and must be answered inside that call.
  script.AnswerBox();
  auto begun = std::chrono::steady_clock::now();
  // Unlike in the test above, the service is still running here, so the removal can ask it to stop
  // and goes on to delete it, while its process lives on.
  EXPECT_FALSE(InstallDriverService(nullptr, 1, {}));
  // The pause before the single retry shows only in the time taken, so a lower bound is checked,
  // on a clock that does not jump.
  EXPECT_GE(std::chrono::steady_clock::now() - begun, 500ms);
  ASSERT_EQ(1u, script.Boxes().size());
  EXPECT_EQ(kDriverInstallFailedCaption, script.Boxes()[0].caption);
  EXPECT_EQ(kDriverInstallFailedText, script.Boxes()[0].text);
  EXPECT_EQ(wxICON_ERROR, script.Boxes()[0].icon);
}

TEST_F(DriverServiceTest, TerminateOtherClientsEndsOneAtATime) {
  InstallClient();
  // Clients listed after many other processes are found all the same.
  std::vector<pid_t> sleepers;
  for (int i = 0; i < 300; ++i) sleepers.push_back(StartChild({"/bin/sleep", "60"}));
  // The same program elsewhere is no client of this installation.
  fs::copy_file(NORVANE_TEST_CLIENT_PATH, dir_.path() + "/norvane");
  pid_t stranger = StartRunning(dir_.path() + "/norvane");
  pid_t first = StartRunning(install_ + "norvane");
  pid_t second = StartRunning(install_ + "norvane");

  // One call ends one client, so two clients take two calls. Neither is reaped until EndingSignal
  // below, so the second call must not be misled by the first one's remains.
  EXPECT_EQ(kTerminateOk, TerminateOtherClients());
  EXPECT_EQ(kTerminateOk, TerminateOtherClients());
  EXPECT_EQ(SIGKILL, EndingSignal(first));
  EXPECT_EQ(SIGKILL, EndingSignal(second));
  EXPECT_EQ(kTerminateNoneLeft, TerminateOtherClients());
  // Signal 0 is not delivered; it only checks that the process still exists.
  EXPECT_EQ(0, kill(stranger, 0));

  // A client whose program has since been replaced is still a client.
  pid_t old = StartRunning(install_ + "norvane");
  // Removing the file first leaves the running process with a deleted executable, and copy_file
  // would throw if the name still existed.
  fs::remove(install_ + "norvane");
  InstallClient();
  EXPECT_EQ(kTerminateOk, TerminateOtherClients());
  EXPECT_EQ(SIGKILL, EndingSignal(old));
  EXPECT_EQ(kTerminateNoneLeft, TerminateOtherClients());

  // A client ending the others never ends itself.
  pid_t other = StartRunning(install_ + "norvane");
  int out[2];
  ASSERT_EQ(0, pipe(out));
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  std::string program = install_ + "norvane";
  char terminate[] = "terminate";
  char* argv[] = {program.data(), terminate, nullptr};
  pid_t self = -1;
  // Started directly rather than by StartChild, because its standard output has to go into the
  // pipe.
  ASSERT_EQ(0, posix_spawn(&self, program.c_str(), &actions, nullptr, argv, environ));
  posix_spawn_file_actions_destroy(&actions);
  // The read loop ends only when no write end is open, so this process must close its own copy.
  close(out[1]);
  std::string printed;
  char buffer[64];
  for (ssize_t n; (n = read(out[0], buffer, sizeof buffer)) > 0;) printed.append(buffer, size_t(n));
  close(out[0]);
  int status = 0;
  ASSERT_EQ(self, waitpid(self, &status, 0));
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  // The first answer is for `other`. The second is kTerminateNoneLeft, although the asking process
  // itself runs the same program.
  EXPECT_EQ("0\n603\n", printed);
  EXPECT_EQ(SIGKILL, EndingSignal(other));
}

TEST_F(DriverServiceTest, InstallPath) {
  // A missing final slash is added; an empty or relative path gives the default. The last two
  // cases mark the length limit: 1 + 518 = 519 stored characters are accepted and become 520 with
  // the slash, while 520 stored characters give the default.
  struct Case {
    std::u16string stored;
    std::string read;
  } cases[] = {
      {u"/srv/norvane/", "/srv/norvane/"},
      {u"/srv/norvane", "/srv/norvane/"},
      {u"", std::string(kDefaultInstallPath)},
      {u"norvane/", std::string(kDefaultInstallPath)},
      {u"/" + std::u16string(518, u'a'), "/" + std::string(518, 'a') + "/"},
      {u"/" + std::u16string(519, u'a'), std::string(kDefaultInstallPath)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.read);
    registry::RegKey key;
    ASSERT_EQ(ERROR_SUCCESS,
              registry::RegKey::Create(registry::Hive::LocalMachine, kInstallKey, registry::Access::Write, key));
    ASSERT_EQ(ERROR_SUCCESS, key.SetString(kInstallPathValue, c.stored));
    EXPECT_EQ(c.read, ReadInstallPath());
  }
  // DeleteTree works from a parent key, so the hive's root is opened by an empty name. A missing
  // key gives the default as well.
  registry::RegKey root;
  ASSERT_EQ(ERROR_SUCCESS, registry::RegKey::Open(registry::Hive::LocalMachine, u"", registry::Access::Write, root));
  ASSERT_EQ(ERROR_SUCCESS, root.DeleteTree(kInstallKey));
  EXPECT_EQ(kDefaultInstallPath, ReadInstallPath());
}

TEST_F(DriverServiceTest, LastLoggedOnUser) {
  EXPECT_TRUE(IsLastLoggedOnUser());  // nothing recorded
  std::string me = getpwuid(geteuid())->pw_name;
  std::string upper = me;
  for (char& c : upper) c = char(std::toupper(static_cast<unsigned char>(c)));
  // The name needs a lowercase letter, or the upper-case entry below could not show that the
  // comparison minds case.
  ASSERT_NE(me, upper);
  // What follows the first backslash must equal the user name exactly. "HOST\x\name" therefore
  // yields "x\name" and fails, a name without a backslash fails, and an empty host part does no
  // harm.
  struct Case {
    std::string stored;
    bool last;
  } cases[] = {
      {"HOST\\" + me, true},
      {"HOST\\" + upper, false},
      {me, false},
      {"HOST\\x\\" + me, false},
      {"\\" + me, true},
  };
  registry::RegKey key;
  ASSERT_EQ(ERROR_SUCCESS,
            registry::RegKey::Create(registry::Hive::LocalMachine, kLogonUiKey, registry::Access::Write, key));
  // Only a missing key counts as nothing recorded; a key that lacks the value gives false.
  EXPECT_FALSE(IsLastLoggedOnUser());  // the key without the value
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored);
    ASSERT_EQ(ERROR_SUCCESS, key.SetStringUtf8(kLastLoggedOnUserValue, c.stored));
    EXPECT_EQ(c.last, IsLastLoggedOnUser());
  }
}

TEST_F(DriverServiceTest, LaunchClientStartsTheInstalledClient) {
  std::string record = dir_.path() + "/arguments";
  // The launched client inherits this, writes its arguments to the file and ends by itself, so no
  // process is left for TearDown.
  setenv("NORVANE_TEST_CLIENT_RECORD", record.c_str(), 1);
  EXPECT_FALSE(LaunchClient(nullptr, {"/S", "/x.nrv"}));  // no client installed
  InstallClient();
  // A path is one argument, whatever it holds.
  std::string path = dir_.path() + "/Work/my \"drive\".nrv";
  ASSERT_TRUE(LaunchClient(nullptr, {"/SL", path}));
  std::string lines;
  // LaunchClient does not wait for the client, so the file is read afresh every 10 ms, for at most
  // 5 seconds.
  for (int i = 0; i < 500; ++i) {
    std::ifstream in(record);
    lines.assign(std::istreambuf_iterator<char>(in), {});
    if (lines.size() > path.size()) break;
    usleep(10000);
  }
  EXPECT_EQ("/SL\n" + path + "\n", lines);

  // The old record must go first, or it would look like a start. W asks for the elevated start,
  // which is expected to fail here; the pause gives a client started all the same time to write.
  fs::remove(record);
  EXPECT_FALSE(LaunchClient(nullptr, {"/W", "10"}));
  usleep(200000);
  EXPECT_FALSE(fs::exists(record));
}

}  // namespace
}  // namespace Norvane
