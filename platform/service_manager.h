// The service manager: the programs the system runs as services (the volume
// daemon), with the Windows service-control results their callers read.
//
// A service is the key "SYSTEM\CurrentControlSet\Services\<name>" of the
// machine hive, with the values Type, Start, ErrorControl, DisplayName and
// ImagePath (an absolute program path, started directly with no arguments
// and no shell, in a session of its own, stdin and stderr on /dev/null).
// The program is ready when it writes its first line to stdout; after that
// its stdout leads nowhere. Stopping sends SIGTERM and waits.
//
// The running process is kept beside the entry (ProcessId and its start
// time, so a reused pid is never taken for the service), and so is a stop
// or a deletion still under way: a service deleted while its process runs
// stays "marked for deletion" and goes when the process has ended.
//
// Opening the manager needs write access to the machine hive (root). Calls
// answer Win32 codes (platform/win32_errors.h).
#pragma once
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/registry.h"

namespace Norvane::service {

inline constexpr uint32_t SERVICE_KERNEL_DRIVER = 1;
inline constexpr uint32_t SERVICE_SYSTEM_START = 1;
inline constexpr uint32_t SERVICE_ERROR_NORMAL = 1;

enum class ServiceState { Stopped = 1, StartPending = 2, StopPending = 3, Running = 4 };

struct ServiceConfig {
  std::u16string displayName;
  uint32_t type = SERVICE_KERNEL_DRIVER;
  uint32_t startType = SERVICE_SYSTEM_START;
  uint32_t errorControl = SERVICE_ERROR_NORMAL;
  std::string imagePath;
};

// How long a start waits for the program to be ready, and a stop for it to
// end.
struct ServiceTimes {
  std::chrono::milliseconds start{30000};
  std::chrono::milliseconds stop{10000};
};
void SetServiceTimesForTesting(const ServiceTimes& times);

class Service;

class ServiceManager {
 public:
  // OpenSCManager with all access: ERROR_ACCESS_DENIED without write access
  // to the machine hive.
  [[nodiscard]] static uint32_t Open(ServiceManager& out);
  bool IsOpen() const { return services_.IsOpen(); }

  // CreateService: ERROR_SERVICE_EXISTS, or ERROR_SERVICE_MARKED_FOR_DELETE
  // while a deleted service's process still runs. An image path that is not
  // absolute is ERROR_INVALID_PARAMETER.
  [[nodiscard]] uint32_t CreateService(std::u16string_view name, const ServiceConfig& config, Service& out) const;
  // OpenService: ERROR_SERVICE_DOES_NOT_EXIST.
  [[nodiscard]] uint32_t OpenService(std::u16string_view name, Service& out) const;

 private:
  registry::RegKey services_;
};

class Service {
 public:
  // StartService: waits until the program is ready. ERROR_SERVICE_ALREADY_RUNNING
  // (running, starting or stopping), ERROR_SERVICE_MARKED_FOR_DELETE,
  // ERROR_FILE_NOT_FOUND / ERROR_ACCESS_DENIED for the program,
  // ERROR_GEN_FAILURE when it ends before it is ready,
  // ERROR_SERVICE_REQUEST_TIMEOUT when it is not ready in time (it is then
  // killed).
  [[nodiscard]] uint32_t Start() const;
  // ControlService(STOP): ERROR_SERVICE_NOT_ACTIVE when not running,
  // ERROR_SERVICE_CANNOT_ACCEPT_CTRL while starting or stopping. Success
  // once SIGTERM went; `state` says whether it ended in time (Stopped) or
  // not (StopPending).
  [[nodiscard]] uint32_t Stop(ServiceState* state = nullptr) const;
  // DeleteService: gone at once when not running, else marked for
  // deletion; ERROR_SERVICE_MARKED_FOR_DELETE when marked already.
  [[nodiscard]] uint32_t Delete() const;
  [[nodiscard]] uint32_t QueryState(ServiceState& out) const;

 private:
  friend class ServiceManager;
  registry::RegKey key_;
};

}  // namespace Norvane::service
