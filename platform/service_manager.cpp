/*
 * Keeps each service as a registry key and runs its program as a child process. What must outlast
 * a call (pid, start time, pending and delete flags) is in the key, not in the Service object, so
 * QueryState, Start, Stop and Delete first call Refresh to square the key with the process that is
 * really there. Start spawns the program and waits on a pipe for its first line; Stop signals it
 * and waits for its end. The wait times and the set of children to reap are shared by the whole
 * process, each under its own mutex.
 */
#include "platform/service_manager.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <set>

#include "platform/processes.h"
#include "platform/unique_fd.h"
#include "platform/win32_errors.h"

extern char** environ;

namespace Norvane::service {
namespace {

using registry::Access;
using registry::RegKey;

constexpr std::u16string_view kServicesKey = u"SYSTEM\\CurrentControlSet\\Services";
constexpr std::u16string_view kType = u"Type";
constexpr std::u16string_view kStart = u"Start";
constexpr std::u16string_view kErrorControl = u"ErrorControl";
constexpr std::u16string_view kDisplayName = u"DisplayName";
constexpr std::u16string_view kImagePath = u"ImagePath";
constexpr std::u16string_view kDeleteFlag = u"DeleteFlag";
constexpr std::u16string_view kProcessId = u"ProcessId";
constexpr std::u16string_view kProcessStartTime = u"ProcessStartTime";
constexpr std::u16string_view kStartPending = u"StartPending";
constexpr std::u16string_view kStopPending = u"StopPending";

std::mutex timesMutex;
ServiceTimes times;

// Returns a copy, so the mutex is not held during the long waits that use it.
ServiceTimes Times() {
  std::lock_guard lock(timesMutex);
  return times;
}

// Service processes this process started: only these are reaped here.
std::mutex childrenMutex;
std::set<pid_t> children;

// With wait set this blocks until the child ends, holding childrenMutex all the while; without it,
// a result of 0 means the child still runs and it stays in the set. ECHILD means there is nothing
// left to wait for, so the pid is dropped as well.
void ReapIfOurs(pid_t pid, bool wait) {
  std::lock_guard lock(childrenMutex);
  if (!children.count(pid)) return;
  int status = 0;
  pid_t rc;
  while ((rc = waitpid(pid, &status, wait ? 0 : WNOHANG)) < 0 && errno == EINTR) {
  }
  if (rc == pid || (rc < 0 && errno == ECHILD)) children.erase(pid);
}

uint32_t Missing(uint32_t rc) {
  return rc == ERROR_KEY_DELETED || rc == ERROR_FILE_NOT_FOUND ? ERROR_SERVICE_DOES_NOT_EXIST : rc;
}

// A value that is absent or cannot be read counts as false, so deleting a flag is enough to clear
// it.
bool Flag(const RegKey& key, std::u16string_view name) {
  uint32_t value = 0;
  return key.GetDword(name, value) == ERROR_SUCCESS && value != 0;
}

// pid and startTime are filled in only when the recorded process was found alive; otherwise they
// stay 0 and the state stays Stopped.
struct Status {
  ServiceState state = ServiceState::Stopped;
  bool marked = false;
  pid_t pid = 0;
  uint64_t startTime = 0;
};

void ClearProcess(const RegKey& key) {
  for (auto name : {kProcessId, kProcessStartTime, kStartPending, kStopPending}) (void)key.DeleteValue(name);
}

// The entry's state. A process that has ended is forgotten, and a marked
// entry whose process has ended goes (ERROR_SERVICE_DOES_NOT_EXIST).
uint32_t Refresh(const RegKey& key, Status& out) {
  out = Status{};
  if (uint32_t rc = key.QueryInfo(nullptr, nullptr); rc != ERROR_SUCCESS) return Missing(rc);
  out.marked = Flag(key, kDeleteFlag);
  uint32_t pid = 0;
  uint64_t start = 0;
  bool recorded = key.GetDword(kProcessId, pid) == ERROR_SUCCESS &&
                  key.GetQword(kProcessStartTime, start) == ERROR_SUCCESS && pid != 0;
  // An ended child keeps its pid as a zombie until it is waited for, so it is reaped before its
  // start time is looked up.
  if (recorded) ReapIfOurs(pid_t(pid), false);
  // With pid 500 recorded at start time 9000, a later process 500 that started at 12000 does not
  // match, and the service counts as ended. A recorded start time of 0 proves nothing and counts
  // the same.
  if (recorded && start != 0 && ProcessStartTime(pid_t(pid)) == start) {
    out.pid = pid_t(pid);
    out.startTime = start;
    out.state = Flag(key, kStartPending)  ? ServiceState::StartPending
                : Flag(key, kStopPending) ? ServiceState::StopPending
                                          : ServiceState::Running;
    return ERROR_SUCCESS;
  }
  if (recorded) ClearProcess(key);
  // Finishes a deletion asked for while the process still ran: the first refresh after its end
  // removes the key.
  if (out.marked) {
    (void)key.DeleteKey(u"");
    return ERROR_SERVICE_DOES_NOT_EXIST;
  }
  return ERROR_SUCCESS;
}

// Takes errno values and also the result of posix_spawn, which returns its error instead of
// setting errno.
uint32_t FromErrno(int error) {
  switch (error) {
    case ENOENT:
    case ENOTDIR:
      return ERROR_FILE_NOT_FOUND;
    case EACCES:
    case EPERM:
      return ERROR_ACCESS_DENIED;
    default:
      return ERROR_GEN_FAILURE;
  }
}

// Waits for the first line on `fd`: true when it came, false at its end or
// when `limit` has passed (`timedOut`).
bool WaitForLine(int fd, std::chrono::milliseconds limit, bool& timedOut) {
  // One fixed deadline, so interrupted polls and output without a newline do not lengthen the
  // wait.
  auto deadline = std::chrono::steady_clock::now() + limit;
  timedOut = false;
  for (;;) {
    // The cast drops fractions: 0.4 ms left becomes 0 and counts as timed out.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      timedOut = true;
      return false;
    }
    pollfd p{fd, POLLIN, 0};
    int rc = poll(&p, 1, int(left.count()));
    if (rc < 0 && errno == EINTR) continue;
    if (rc < 0) return false;
    if (rc == 0) continue;
    char buffer[256];
    ssize_t n = read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    // 0 means that no write end is open any more: the program ended or closed its stdout without
    // finishing a line.
    if (n <= 0) return false;
    for (ssize_t i = 0; i < n; ++i) {
      if (buffer[i] == '\n') return true;
    }
  }
}

// A backslash separates registry keys, so a name holding one would reach a nested key. 255 UTF-16
// units pass, 256 do not.
bool ValidName(std::u16string_view name) {
  return !name.empty() && name.size() <= 255 && name.find(u'\\') == std::u16string_view::npos;
}

}  // namespace

void SetServiceTimesForTesting(const ServiceTimes& value) {
  std::lock_guard lock(timesMutex);
  times = value;
}

uint32_t ServiceManager::Open(ServiceManager& out) {
  RegKey key;
  uint32_t rc = RegKey::Create(registry::Hive::LocalMachine, kServicesKey, Access::Write, key);
  if (rc != ERROR_SUCCESS) return rc;
  out.services_ = std::move(key);
  return ERROR_SUCCESS;
}

uint32_t ServiceManager::CreateService(std::u16string_view name, const ServiceConfig& config, Service& out) const {
  if (!IsOpen()) return ERROR_INVALID_HANDLE;
  if (!ValidName(name) || config.imagePath.empty() || config.imagePath[0] != '/') return ERROR_INVALID_PARAMETER;
  RegKey existing;
  if (services_.OpenSubKey(name, Access::Write, existing) == ERROR_SUCCESS) {
    Status status;
    // Refresh may remove a marked entry whose process has ended; the name is then free and a new
    // entry is made below.
    uint32_t rc = Refresh(existing, status);
    if (rc == ERROR_SUCCESS) return status.marked ? ERROR_SERVICE_MARKED_FOR_DELETE : ERROR_SERVICE_EXISTS;
    if (rc != ERROR_SERVICE_DOES_NOT_EXIST) return rc;
  }
  RegKey key;
  uint32_t rc = services_.CreateSubKey(name, Access::Write, key);
  // The first failure skips the remaining writes, and the half-written key is deleted so that it
  // does not block the name.
  if (rc == ERROR_SUCCESS) rc = key.SetDword(kType, config.type);
  if (rc == ERROR_SUCCESS) rc = key.SetDword(kStart, config.startType);
  if (rc == ERROR_SUCCESS) rc = key.SetDword(kErrorControl, config.errorControl);
  if (rc == ERROR_SUCCESS) rc = key.SetString(kDisplayName, config.displayName);
  if (rc == ERROR_SUCCESS) rc = key.SetStringUtf8(kImagePath, config.imagePath);
  if (rc != ERROR_SUCCESS) {
    if (key.IsOpen()) (void)key.DeleteKey(u"");
    return rc;
  }
  out.key_ = std::move(key);
  return ERROR_SUCCESS;
}

uint32_t ServiceManager::OpenService(std::u16string_view name, Service& out) const {
  if (!IsOpen()) return ERROR_INVALID_HANDLE;
  if (!ValidName(name)) return ERROR_INVALID_NAME;
  RegKey key;
  // The entry is not refreshed here, so a marked service whose process has ended can still open;
  // the next call on it then reports that it does not exist.
  uint32_t rc = services_.OpenSubKey(name, Access::Write, key);
  if (rc != ERROR_SUCCESS) return Missing(rc);
  out.key_ = std::move(key);
  return ERROR_SUCCESS;
}

uint32_t Service::QueryState(ServiceState& out) const {
  Status status;
  uint32_t rc = Refresh(key_, status);
  if (rc == ERROR_SUCCESS) out = status.state;
  return rc;
}

uint32_t Service::Start() const {
  Status status;
  if (uint32_t rc = Refresh(key_, status); rc != ERROR_SUCCESS) return rc;
  if (status.marked) return ERROR_SERVICE_MARKED_FOR_DELETE;
  if (status.state != ServiceState::Stopped) return ERROR_SERVICE_ALREADY_RUNNING;
  std::string image;
  if (uint32_t rc = key_.GetStringUtf8(kImagePath, image); rc != ERROR_SUCCESS) return Missing(rc);
  if (image.empty() || image[0] != '/') return ERROR_PATH_NOT_FOUND;
  if (access(image.c_str(), X_OK) != 0) return FromErrno(errno);

  int ends[2];
  // Close-on-exec keeps programs started by other threads from inheriting the write end, which
  // would hide this program's end from the reader.
  if (pipe2(ends, O_CLOEXEC) != 0) return ERROR_NO_SYSTEM_RESOURCES;
  UniqueFd readEnd(ends[0]), writeEnd(ends[1]);
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  if (posix_spawn_file_actions_init(&actions) != 0) return ERROR_NOT_ENOUGH_MEMORY;
  if (posix_spawnattr_init(&attr) != 0) {
    posix_spawn_file_actions_destroy(&actions);
    return ERROR_NOT_ENOUGH_MEMORY;
  }
  // A session of its own, and none of the caller's blocked or ignored signals.
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  for (int s : {SIGTERM, SIGINT, SIGHUP, SIGPIPE, SIGCHLD}) sigaddset(&defaults, s);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  // The duplicate on stdout does not carry close-on-exec, so it survives into the program.
  posix_spawn_file_actions_adddup2(&actions, writeEnd.get(), STDOUT_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  // Comes last, since the pipe's own descriptor must stay open until it has been duplicated.
  posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
  char* argv[] = {image.data(), nullptr};
  pid_t pid = 0;
  int spawned;
  {
    // Held across both steps, so ReapIfOurs cannot run between the child's start and its entry in
    // the set.
    std::lock_guard lock(childrenMutex);
    spawned = posix_spawn(&pid, image.c_str(), &actions, &attr, argv, environ);
    if (spawned == 0) children.insert(pid);
  }
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (spawned != 0) return FromErrno(spawned);
  // While this process held a write end, the read below would not see the end of the pipe if the
  // program died early.
  writeEnd.reset();

  (void)key_.SetDword(kProcessId, uint32_t(pid));
  (void)key_.SetQword(kProcessStartTime, ProcessStartTime(pid));
  (void)key_.SetDword(kStartPending, 1);
  (void)key_.DeleteValue(kStopPending);

  bool timedOut = false;
  // The pid and the pending flag are already in the key, so other callers see StartPending during
  // this wait.
  bool ready = WaitForLine(readEnd.get(), Times().start, timedOut);
  // From here on the program's writes to stdout find no reader and raise SIGPIPE, which was set
  // back to its default above.
  readEnd.reset();
  if (ready) {
    (void)key_.DeleteValue(kStartPending);
    return ERROR_SUCCESS;
  }
  if (timedOut) kill(pid, SIGKILL);
  ReapIfOurs(pid, true);
  ClearProcess(key_);
  syslog(LOG_ERR, "norvane: service program %s %s", image.c_str(),
         timedOut ? "was not ready in time and was ended" : "ended before it was ready");
  return timedOut ? ERROR_SERVICE_REQUEST_TIMEOUT : ERROR_GEN_FAILURE;
}

uint32_t Service::Stop(ServiceState* state) const {
  Status status;
  if (uint32_t rc = Refresh(key_, status); rc != ERROR_SUCCESS) return rc;
  if (status.state == ServiceState::Stopped) return ERROR_SERVICE_NOT_ACTIVE;
  if (status.state != ServiceState::Running) return ERROR_SERVICE_CANNOT_ACCEPT_CTRL;
  // Opened before the start time is compared: a pid reused by then shows up as a mismatch, and
  // later the signal goes to this descriptor, not to a number.
  UniqueFd process(OpenProcessFd(status.pid));
  // The pid is held now; it must still be the service's process.
  if (process.get() < 0 || ProcessStartTime(status.pid) != status.startTime) {
    ClearProcess(key_);
    return ERROR_SERVICE_NOT_ACTIVE;
  }
  if (SignalProcessFd(process.get(), SIGTERM) != 0) return FromErrno(errno);
  (void)key_.SetDword(kStopPending, 1);
  pollfd p{process.get(), POLLIN, 0};
  int rc;
  while ((rc = poll(&p, 1, int(Times().stop.count()))) < 0 && errno == EINTR) {
  }
  // Running out of time is still success: StopPending stays in the key until a later Refresh finds
  // the process gone.
  if (rc <= 0) {
    if (state) *state = ServiceState::StopPending;
    return ERROR_SUCCESS;
  }
  ReapIfOurs(status.pid, true);
  ClearProcess(key_);
  if (status.marked) (void)key_.DeleteKey(u"");
  if (state) *state = ServiceState::Stopped;
  return ERROR_SUCCESS;
}

uint32_t Service::Delete() const {
  Status status;
  if (uint32_t rc = Refresh(key_, status); rc != ERROR_SUCCESS) return rc;
  if (status.marked) return ERROR_SERVICE_MARKED_FOR_DELETE;
  // The key must outlive the process it records, so only the flag is set; Stop or a later Refresh
  // removes the key.
  if (status.state != ServiceState::Stopped) return key_.SetDword(kDeleteFlag, 1);
  return Missing(key_.DeleteKey(u""));
}

}  // namespace Norvane::service
