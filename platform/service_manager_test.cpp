/*
 * Drives a real test program through creation, start, stop and deletion as a service, and checks
 * the Win32-style codes and states at each step. The cases share a fixture that puts the registry
 * root in a temporary folder, where the service record with the pid and start time of its process
 * is kept. NORVANE_TEST_SERVICE_MODE selects how the program behaves and is set before Start.
 * Several cases read the recorded pid back to identify the process, or to kill it without telling
 * the manager. The last test checks the process helpers without any service.
 */
#include "platform/service_manager.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>

#include "platform/processes.h"
#include "platform/win32_errors.h"
#include "testing/support/as_nobody.h"
#include "testing/support/test_support.h"

namespace Norvane::service {
namespace {

using namespace std::chrono_literals;

class ServiceManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Set before the manager opens, so that its records land in this case's own folder.
    setenv("NORVANE_REGISTRY_ROOT", (dir_.path() + "/registry").c_str(), 1);
    unsetenv("NORVANE_TEST_SERVICE_MODE");
    SetServiceTimesForTesting({5s, 300ms});
    ASSERT_EQ(ERROR_SUCCESS, ServiceManager::Open(manager_));
  }
  void TearDown() override {
    // Whatever a case left running goes.
    registry::RegKey key;
    uint32_t pid = 0;
    if (registry::RegKey::Open(registry::Hive::LocalMachine, u"SYSTEM\\CurrentControlSet\\Services\\test",
                               registry::Access::Read, key) == ERROR_SUCCESS &&
        key.GetDword(u"ProcessId", pid) == ERROR_SUCCESS)
      KillRecorded(pid);
    SetServiceTimesForTesting({});
    unsetenv("NORVANE_TEST_SERVICE_MODE");
  }
  // The pid must be that of a child of this process, as waitpid reaps no other, and never 0, which
  // kill takes as the whole process group of the test. SIGKILL also ends a program that ignores
  // SIGTERM, and the blocking wait means the process has gone on return.
  static void KillRecorded(uint32_t pid) {
    kill(pid_t(pid), SIGKILL);
    waitpid(pid_t(pid), nullptr, 0);
  }
  // Gives 0 when the key or the value is missing, which the cases read as "no process recorded".
  uint32_t RecordedPid() {
    registry::RegKey key;
    uint32_t pid = 0;
    if (registry::RegKey::Open(registry::Hive::LocalMachine, u"SYSTEM\\CurrentControlSet\\Services\\test",
                               registry::Access::Read, key) != ERROR_SUCCESS ||
        key.GetDword(u"ProcessId", pid) != ERROR_SUCCESS)
      return 0;
    return pid;
  }
  ServiceConfig Config(std::string image = NORVANE_TEST_SERVICE_PATH) {
    ServiceConfig config;
    config.displayName = u"test";
    config.imagePath = std::move(image);
    return config;
  }
  // A failed query is reported but does not end the case; the caller then compares a
  // zero-initialized state.
  ServiceState State(const Service& service) {
    ServiceState state{};
    EXPECT_EQ(ERROR_SUCCESS, service.QueryState(state));
    return state;
  }

  // Declared before the manager, so the folder is destroyed after it.
  test::TempDir dir_{"service-manager-test"};
  ServiceManager manager_;
};

TEST_F(ServiceManagerTest, LifeOfAService) {
  Service service;
  ASSERT_EQ(ERROR_SUCCESS, manager_.CreateService(u"test", Config(), service));
  EXPECT_EQ(ServiceState::Stopped, State(service));
  Service again;
  // The name differs only in case from the one just created and still collides: service names
  // ignore case.
  EXPECT_EQ(ERROR_SERVICE_EXISTS, manager_.CreateService(u"TEST", Config(), again));

  ASSERT_EQ(ERROR_SUCCESS, service.Start());
  EXPECT_EQ(ServiceState::Running, State(service));
  pid_t pid = pid_t(RecordedPid());
  // The kernel reports an executable by its resolved path, so links in the build path are resolved
  // before comparing.
  EXPECT_EQ(std::filesystem::canonical(NORVANE_TEST_SERVICE_PATH).string(), ProcessExecutable(pid));
  EXPECT_EQ(ERROR_SERVICE_ALREADY_RUNNING, service.Start());

  Service opened;
  // A second handle to the same service. The stop made through it is seen by the first, because
  // the state belongs to the service and not to the handle.
  ASSERT_EQ(ERROR_SUCCESS, manager_.OpenService(u"Test", opened));
  ServiceState state{};
  ASSERT_EQ(ERROR_SUCCESS, opened.Stop(&state));
  EXPECT_EQ(ServiceState::Stopped, state);
  // A start time of 0 means that no live process has this pid: Stop came back only after the
  // process had ended.
  EXPECT_EQ(0u, ProcessStartTime(pid));
  EXPECT_EQ(ERROR_SERVICE_NOT_ACTIVE, service.Stop());

  ASSERT_EQ(ERROR_SUCCESS, service.Delete());
  // The handle outlives the service; each call looks the service up again and finds it gone.
  EXPECT_EQ(ERROR_SERVICE_DOES_NOT_EXIST, opened.Delete());
  EXPECT_EQ(ERROR_SERVICE_DOES_NOT_EXIST, opened.Start());
  EXPECT_EQ(ERROR_SERVICE_DOES_NOT_EXIST, manager_.OpenService(u"test", opened));
}

TEST_F(ServiceManagerTest, StartFailures) {
  struct Case {
    const char* mode;
    std::string image;
    uint32_t expected;
  } cases[] = {
      {"exit", NORVANE_TEST_SERVICE_PATH, ERROR_GEN_FAILURE},
      {"silent", NORVANE_TEST_SERVICE_PATH, ERROR_SERVICE_REQUEST_TIMEOUT},
      {"ready", dir_.path() + "/no-such-program", ERROR_FILE_NOT_FOUND},
  };
  // The first time drops from 5 s to 500 ms so that the "silent" program runs into its timeout
  // sooner.
  SetServiceTimesForTesting({500ms, 300ms});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    setenv("NORVANE_TEST_SERVICE_MODE", c.mode, 1);
    Service service;
    ASSERT_EQ(ERROR_SUCCESS, manager_.CreateService(u"test", Config(c.image), service));
    EXPECT_EQ(c.expected, service.Start());
    EXPECT_EQ(ServiceState::Stopped, State(service));
    // A failed start must leave no pid behind, or the Stop below would find a process to act on.
    EXPECT_EQ(0u, RecordedPid());
    EXPECT_EQ(ERROR_SERVICE_NOT_ACTIVE, service.Stop());
    ASSERT_EQ(ERROR_SUCCESS, service.Delete());
  }
  Service service;
  EXPECT_EQ(ERROR_INVALID_PARAMETER, manager_.CreateService(u"test", Config("relative/program"), service));
  // A backslash separates registry keys, so such a name would address a key nested below another.
  EXPECT_EQ(ERROR_INVALID_PARAMETER, manager_.CreateService(u"a\\b", Config(), service));
}

// A service that does not end on SIGTERM stays "stopping"; deleted, it is
// marked until its process has gone.
TEST_F(ServiceManagerTest, AServiceThatWillNotStopIsMarkedForDeletion) {
  setenv("NORVANE_TEST_SERVICE_MODE", "ignore-term", 1);
  Service service;
  ASSERT_EQ(ERROR_SUCCESS, manager_.CreateService(u"test", Config(), service));
  ASSERT_EQ(ERROR_SUCCESS, service.Start());
  ServiceState state{};
  // Success here means only that the request was made; the state says that the process is still
  // running.
  ASSERT_EQ(ERROR_SUCCESS, service.Stop(&state));
  EXPECT_EQ(ServiceState::StopPending, state);
  EXPECT_EQ(ServiceState::StopPending, State(service));
  EXPECT_EQ(ERROR_SERVICE_CANNOT_ACCEPT_CTRL, service.Stop());
  EXPECT_EQ(ERROR_SERVICE_ALREADY_RUNNING, service.Start());

  // The first Delete succeeds but leaves a mark, which the second Delete and a new service of the
  // same name both run into.
  ASSERT_EQ(ERROR_SUCCESS, service.Delete());
  EXPECT_EQ(ERROR_SERVICE_MARKED_FOR_DELETE, service.Delete());
  Service created;
  EXPECT_EQ(ERROR_SERVICE_MARKED_FOR_DELETE, manager_.CreateService(u"test", Config(), created));

  KillRecorded(RecordedPid());
  // With the process gone the marked service no longer exists, and its name is free for the
  // CreateService below.
  EXPECT_EQ(ERROR_SERVICE_DOES_NOT_EXIST, service.Start());
  // The next process must obey SIGTERM again, or the last Stop could not end it.
  unsetenv("NORVANE_TEST_SERVICE_MODE");
  ASSERT_EQ(ERROR_SUCCESS, manager_.CreateService(u"test", Config(), created));
  ASSERT_EQ(ERROR_SUCCESS, created.Start());
  EXPECT_EQ(ERROR_SUCCESS, created.Stop());
}

// A recorded process that has ended, or a pid now used by another process,
// is not the service.
TEST_F(ServiceManagerTest, AnEndedProcessIsNotTheService) {
  Service service;
  ASSERT_EQ(ERROR_SUCCESS, manager_.CreateService(u"test", Config(), service));
  ASSERT_EQ(ERROR_SUCCESS, service.Start());
  // The kill bypasses the manager, so the state below has to come from looking at the process, not
  // from the record alone.
  KillRecorded(RecordedPid());
  EXPECT_EQ(ServiceState::Stopped, State(service));
  EXPECT_EQ(ERROR_SERVICE_NOT_ACTIVE, service.Stop());

  // Our own pid with a start time that is not ours.
  registry::RegKey key;
  ASSERT_EQ(ERROR_SUCCESS, registry::RegKey::Open(registry::Hive::LocalMachine,
                                                  u"SYSTEM\\CurrentControlSet\\Services\\test",
                                                  registry::Access::Write, key));
  ASSERT_EQ(ERROR_SUCCESS, key.SetDword(u"ProcessId", uint32_t(getpid())));
  // The pid is alive but the start time is off by one. If the pid alone were compared, Stop would
  // signal the test itself.
  ASSERT_EQ(ERROR_SUCCESS, key.SetQword(u"ProcessStartTime", ProcessStartTime(getpid()) + 1));
  EXPECT_EQ(ERROR_SERVICE_NOT_ACTIVE, service.Stop());
  // TearDown kills whatever pid is still recorded, here the test's own, so the record must be gone
  // by then.
  EXPECT_EQ(ERROR_SUCCESS, service.Delete());
}

TEST_F(ServiceManagerTest, OnlyAnAdministratorOpensTheManager) {
  auto results = test::AsNobody([] {
    ServiceManager manager;
    return std::vector<uint32_t>{ServiceManager::Open(manager)};
  });
  // Checked before the index below, which would be out of range if no answer came back.
  ASSERT_EQ(1u, results.size());
  EXPECT_NE(ERROR_SUCCESS, results[0]);
}

TEST(Processes, ListExecutableAndStartTime) {
  auto ids = ListProcessIds();
  EXPECT_NE(ids.end(), std::find(ids.begin(), ids.end(), getpid()));
  EXPECT_EQ(std::filesystem::read_symlink("/proc/self/exe").string(), ProcessExecutable(getpid()));
  EXPECT_NE(0u, ProcessStartTime(getpid()));

  pid_t child = fork();
  // _exit skips the exit handlers and stream buffers copied from the parent, so no test output is
  // written twice.
  if (child == 0) _exit(0);
  // A zombie counts as ended.
  for (int i = 0; i < 200 && ProcessStartTime(child) != 0; ++i) usleep(10000);
  // The child is not reaped until the last line, so it is still a zombie here; the loop above gave
  // it up to 200 x 10 ms = 2 s to end.
  EXPECT_EQ(0u, ProcessStartTime(child));
  EXPECT_EQ("", ProcessExecutable(child));
  waitpid(child, nullptr, 0);
}

}  // namespace
}  // namespace Norvane::service
