/*
 * Starts client processes, plain or elevated, ends other running ones, and installs or removes the
 * driver service. LaunchClient looks at the switches to choose between a detached start and
 * StartElevated, which the two elevated entry points share: one returns a query for failure, the
 * other waits for the exit code. InstallDriverService builds on the rest: it locks the drives,
 * ends other clients, removes the old service, then creates and starts the new one. Both service
 * functions repeat their whole sequence until the retries run out.
 */
#include "client/service/driver_service.h"

#include <pwd.h>
#include <signal.h>
#include <syslog.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <future>
#include <memory>
#include <chrono>
#include <filesystem>
#include <thread>

#include "client/program/process_objects.h"
#include "client/progress/progress_display.h"
#include "platform/processes.h"
#include "platform/registry.h"
#include "platform/service_manager.h"
#include "platform/settings.h"
#include "platform/utf8.h"
#include "platform/win32_errors.h"

namespace Norvane {
namespace {

using registry::Access;
using registry::Hive;
using registry::RegKey;

constexpr auto kMarkedForDeletePause = std::chrono::milliseconds(500);
// The last user's and the current user's names: 256 characters at most.
constexpr size_t kUserNameLimit = 256;

std::string ProgramInInstallFolder(std::string_view name) { return ReadInstallPath() + std::string(name); }

// An argument the client reads as switch letters: '-' first, or '/' with no
// other '/' (a native path is a file argument).
bool IsSwitchGroup(std::string_view argument) {
  if (argument.empty()) return false;
  if (argument[0] == '-') return true;
  return argument[0] == '/' && argument.find('/', 1) == std::string_view::npos;
}

// Stands in the shared status until the elevated program ends. Process exit codes run from 0 to
// 255, so none can be mistaken for it.
constexpr int kElevatedRunning = INT32_MIN;

// A w in either case anywhere in a switch group is enough: "-xW" and "/w" ask for elevation, while
// "/home/w" is a path and does not.
bool AsksForElevation(const std::vector<std::string>& arguments) {
  for (const auto& argument : arguments) {
    if (IsSwitchGroup(argument) && argument.find_first_of("Ww") != std::string::npos) return true;
  }
  return false;
}

std::string CurrentUserName() {
  passwd entry{};
  passwd* found = nullptr;
  std::vector<char> buffer(16384);
  // A uid without an entry gives return code 0 and a null result, hence both tests. The name found
  // points into buffer and is copied before that goes away.
  if (getpwuid_r(geteuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || !found) return {};
  std::string name = found->pw_name;
  return name.size() < kUserNameLimit ? name : std::string();
}

}  // namespace

bool IsLastLoggedOnUser() {
  RegKey key;
  // Without the logon key there is nobody to compare with, and the current user is taken as the
  // last one.
  if (RegKey::Open(Hive::LocalMachine, kLogonUiKey, Access::Read, key) != ERROR_SUCCESS) return true;
  std::u16string last;
  if (key.GetString(kLastLoggedOnUserValue, last) != ERROR_SUCCESS || last.size() >= kUserNameLimit) last.clear();
  size_t slash = last.find(u'\\');
  std::u16string name = slash == std::u16string::npos ? std::u16string() : last.substr(slash + 1);
  return Utf16ToUtf8(name) == CurrentUserName();
}

// Ends at most one client per call, so callers repeat it while it returns kTerminateOk. Each call
// lists the processes afresh and therefore also sees clients started in between.
int TerminateOtherClients() {
  std::string client = ProgramInInstallFolder(kClientProgramName);
  // /proc shows the program with its links resolved.
  std::error_code error;
  // On an error this is empty, which matches no process because those without a program path are
  // skipped before the comparison.
  std::string resolved = std::filesystem::weakly_canonical(client, error).string();
  // A client whose program file was replaced since it started.
  const std::string kReplaced = " (deleted)";
  auto isClient = [&](const std::string& program) {
    for (const std::string& name : {client, resolved}) {
      if (program == name || program == name + kReplaced) return true;
    }
    return false;
  };
  const pid_t self = getpid();
  for (pid_t pid : ListProcessIds()) {
    if (pid == self) continue;
    std::string program = ProcessExecutable(pid);
    if (program.empty() || !isClient(program)) continue;
    // The descriptor is opened before the path is read a second time, and the signal goes through
    // it. Signalling by number could hit another process if the pid were reused after the check.
    int process = OpenProcessFd(pid);
    if (process < 0) {
      if (errno == ESRCH) continue;  // gone meanwhile
      return kTerminateCannotOpen;
    }
    // Held now: still the client, or the pid went to another program.
    if (ProcessExecutable(pid) != program) {
      close(process);
      continue;
    }
    int ended = SignalProcessFd(process, SIGKILL);
    close(process);
    return ended == 0 ? kTerminateOk : kTerminateFailed;
  }
  return kTerminateNoneLeft;
}

// Empty when the program could not be started. Otherwise the returned query is true once the
// program has ended with a non-zero code, and false both while it runs and after success.
static std::optional<ElevatedRunFailed> StartElevated(const std::vector<std::string>& arguments, std::string input,
                                                     std::function<void(int)> ended) {
  std::string elevation;
  if (settings::ReadPublicText(kElevationProgramSetting, elevation) != ERROR_SUCCESS || elevation.empty())
    elevation = std::string(kDefaultElevationProgram);
  // Needs an absolute path to an executable, so an elevation program is never looked up through
  // PATH.
  if (elevation.front() != '/' || access(elevation.c_str(), X_OK) != 0) return std::nullopt;
  std::vector<std::string> argv{elevation, ProgramInInstallFolder(kClientProgramName)};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  // Shared by the end callback and the returned query, because either may outlive this call. It is
  // atomic so that the two may run on different threads.
  auto status = std::make_shared<std::atomic<int>>(kElevatedRunning);
  auto whenEnded = [status, ended = std::move(ended)](int code) {
    *status = code;
    if (ended) ended(code);
  };
  if (StartDetachedWithInput(argv, std::move(input), whenEnded) != 0) return std::nullopt;
  return ElevatedRunFailed([status] {
    const int code = *status;
    return code != kElevatedRunning && code != 0;
  });
}

std::optional<ElevatedRunFailed> StartElevatedClient(const std::vector<std::string>& arguments, std::string input) {
  return StartElevated(arguments, std::move(input), nullptr);
}

int RunElevatedClient(const std::vector<std::string>& arguments, std::string input) {
  // A promise cannot be copied, but a std::function needs a copyable callable, so the lambda holds
  // it through a shared pointer.
  auto done = std::make_shared<std::promise<int>>();
  std::future<int> result = done->get_future();
  if (!StartElevated(arguments, std::move(input), [done](int code) { done->set_value(code); })) return -1;
  // Blocks until the elevated client has ended, so its exit code can be returned.
  return result.get();
}

bool LaunchClient(wxWindow*, const std::vector<std::string>& arguments) {
  // True means the elevated client was started; its later exit code is not looked at here.
  if (AsksForElevation(arguments)) return StartElevatedClient(arguments).has_value();
  std::vector<std::string> argv{ProgramInInstallFolder(kClientProgramName)};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  return StartDetached(argv, /*searchPath=*/false) == 0;
}

// Makes one attempt more than retries: 2 allows three, and 0 still allows one. A service that does
// not exist counts as removed.
bool RemoveDriverService(wxWindow*, int retries) {
  for (;; --retries) {
    // Closed anew on each attempt, as the handle is shared by the process and InstallDriverService
    // may just have opened it.
    TheDriverHandle().Close();
    service::ServiceManager manager;
    service::Service driver;
    uint32_t rc = service::ServiceManager::Open(manager);
    if (rc == ERROR_SUCCESS) rc = manager.OpenService(kDriverServiceName, driver);
    if (rc == ERROR_SERVICE_DOES_NOT_EXIST) return true;
    if (rc == ERROR_SUCCESS) {
      rc = driver.Stop();
      if (rc == ERROR_SERVICE_CANNOT_ACCEPT_CTRL) return true;
      // A service that was already stopped can be deleted just like one stopped here.
      if (rc == ERROR_SUCCESS || rc == ERROR_SERVICE_NOT_ACTIVE) {
        rc = driver.Delete();
        if (rc == ERROR_SUCCESS || rc == ERROR_SERVICE_DOES_NOT_EXIST) return true;
      }
    }
    if (retries <= 0) {
      syslog(LOG_ERR, "norvane: the driver service could not be removed (error %u)", rc);
      return false;
    }
  }
}

bool InstallDriverService(wxWindow* owner, int retries, const LockAllDrivesFunction& lockAllDrives) {
  for (;; --retries) {
    DriverHandle& handle = TheDriverHandle();
    if (!handle.IsOpen() && handle.Open()) {
      // The drives are locked before the other clients are killed, and both happen before the
      // service is stopped below.
      if (lockAllDrives) (void)lockAllDrives(owner);
      // Goes on after each client ended, and stops when none is left or one could not be opened or
      // killed.
      while (TerminateOtherClients() == kTerminateOk) {
      }
    }
    (void)RemoveDriverService(owner, kRemoveBeforeInstallRetries);

    service::ServiceManager manager;
    uint32_t rc = service::ServiceManager::Open(manager);
    if (rc == ERROR_SUCCESS) {
      service::ServiceConfig config;
      config.displayName = std::u16string(kDriverServiceName);
      config.type = service::SERVICE_KERNEL_DRIVER;
      config.startType = service::SERVICE_SYSTEM_START;
      config.errorControl = service::SERVICE_ERROR_NORMAL;
      config.imagePath = ProgramInInstallFolder(kDaemonProgramName);
      service::Service driver;
      rc = manager.CreateService(kDriverServiceName, config, driver);
      if (rc == ERROR_SUCCESS) {
        rc = driver.Start();
        if (rc == ERROR_SUCCESS) return true;
        // A service that is created but does not run is no installed driver.
      } else if (rc == ERROR_SERVICE_EXISTS) {
        return true;
      } else if (rc == ERROR_SERVICE_MARKED_FOR_DELETE) {
        if (retries > 0) {
          // Gives the pending deletion time to finish. The continue still runs the loop's
          // decrement, so 3 retries mean at most three pauses, 1.5 seconds together, before the
          // message box.
          std::this_thread::sleep_for(kMarkedForDeletePause);
          continue;
        }
        (void)MessageBoxWithProgress(
            owner, wxString::FromUTF8(kDriverInstallFailedText.data(), kDriverInstallFailedText.size()),
            wxString::FromUTF8(kDriverInstallFailedCaption.data(), kDriverInstallFailedCaption.size()),
            BoxButtons::Ok, BoxIcon::Error);
        return false;
      }
    }
    // Reached when opening the manager, creating or starting failed. A service that was created
    // but did not start is taken away by the removal at the top of the next round.
    if (retries <= 0) {
      syslog(LOG_ERR, "norvane: the driver service could not be installed (error %u)", rc);
      return false;
    }
  }
}

}  // namespace Norvane
