// norvaned: the volume daemon. Runs the volume driver over the kernel-I/O
// layer and serves its control device on a socket until SIGTERM or SIGINT,
// then unloads the driver.
//
//   norvaned [--admin-group NAME|GID] [--disk N=PATH]... [--service-key PATH]
//            [--physical-memory PATH]
//
// --admin-group  members of this group count as administrators (root always)
// --disk         disk N ("\Device\HarddiskN\...") is the block device or
//                image PATH; without any, the host's hardware disks in order
// --service-key  the machine-hive key of the driver's service (its "Start"
//                value selects boot-filter mode: a filter then sits on each
//                --disk that is an image file or a loop device, and never
//                on the host's own disks)
// --physical-memory  the file that stands for physical memory from 0x90000
// The socket's folder is NORVANE_RUN_DIR or /run/norvane; the path map is
// NORVANE_PATH_MAP or /etc/norvane/path-map.conf, read again after a change.
#include <grp.h>
#include <signal.h>
#include <syslog.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "driver/control/control_device.h"
#include "driver/norvaned/control_server.h"
#include "driver/norvaned/volume_files.h"
#include "platform/device_io/control_channel.h"
#include "platform/kio/disk.h"
#include "platform/kio/file_io.h"
#include "platform/kio/modules.h"
#include "platform/kio/mount_manager.h"
#include "platform/kio/physical_memory.h"
#include "platform/kio/pnp.h"
#include "platform/kio/requester.h"
#include "platform/path_map.h"

namespace {

constexpr char16_t kDefaultServiceKey[] = u"SYSTEM\\CurrentControlSet\\Services\\norvane";

int Usage() {
  std::fprintf(stderr,
               "usage: norvaned [--admin-group NAME|GID] [--disk N=PATH]... [--service-key PATH]\n"
               "                [--physical-memory PATH]\n");
  return 2;
}

std::optional<gid_t> GroupId(const std::string& text) {
  char* end = nullptr;
  unsigned long v = std::strtoul(text.c_str(), &end, 10);
  if (!text.empty() && end && *end == 0) return gid_t(v);
  if (group* g = getgrnam(text.c_str())) return g->gr_gid;
  return std::nullopt;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace Norvane;
  std::u16string serviceKey = kDefaultServiceKey;
  std::vector<std::string> givenDisks;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (i + 1 >= argc) return Usage();
    std::string value = argv[++i];
    if (arg == "--admin-group") {
      auto gid = GroupId(value);
      if (!gid) {
        std::fprintf(stderr, "norvaned: unknown group %s\n", value.c_str());
        return 2;
      }
      kio::SetAdministratorGroup(*gid);
    } else if (arg == "--disk") {
      auto eq = value.find('=');
      std::string number = value.substr(0, eq == std::string::npos ? 0 : eq);
      char* end = nullptr;
      long n = std::strtol(number.c_str(), &end, 10);
      if (eq == std::string::npos || eq == 0 || *end != 0 || n < 0 || n > 999) return Usage();
      kio::SetDisk(int(n), value.substr(eq + 1));
      givenDisks.push_back(value.substr(eq + 1));
    } else if (arg == "--physical-memory") {
      kio::SetPhysicalMemoryFile(value);
    } else if (arg == "--service-key") {
      serviceKey.assign(value.begin(), value.end());
    } else {
      return Usage();
    }
  }
  openlog("norvaned", LOG_PID, LOG_DAEMON);

  // Signals are taken by sigwait below; every thread inherits the mask.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  signal(SIGPIPE, SIG_IGN);

  // Read again when a request needs it after a change: letters added while
  // the daemon runs are found.
  std::string error;
  if (!kio::UsePathMapFile(PathMap::DefaultFile(), &error)) {
    std::fprintf(stderr, "norvaned: %s\n", error.c_str());
    return 1;
  }
  if (givenDisks.empty()) kio::LoadHostDisks();
  if (!NT_SUCCESS(kio::StartMountManager())) {
    std::fprintf(stderr, "norvaned: cannot start the mount-point manager\n");
    return 1;
  }

  // The driver's own entry in the module list, where its hibernation hook
  // starts its walks.
  static kio::LoadedModule self{0x10000, u"norvane.sys"};
  kio::LoadKernelModule(self);
  kio::DriverObject driver{u"\\Driver\\norvane"};
  NTSTATUS status = driver::DriverEntry(&driver, serviceKey);
  if (!NT_SUCCESS(status)) {
    std::fprintf(stderr, "norvaned: the driver did not load (0x%08X)\n", unsigned(status));
    kio::StopMountManager();
    return 1;
  }

  // Boot-filter mode: the named disks' stacks, each with the filter.
  std::vector<kio::DeviceObject*> stacks;
  if (driver.addDevice) {
    for (const std::string& path : givenDisks) {
      kio::DeviceObject* disk = nullptr;
      NTSTATUS made = kio::CreatePhysicalDisk(path, &disk);
      if (NT_SUCCESS(made)) made = kio::PnpAddAndStart(&driver, disk);
      if (NT_SUCCESS(made)) stacks.push_back(disk);
      else syslog(LOG_WARNING, "no filter on %s (0x%08X)", path.c_str(), unsigned(made));
      if (!NT_SUCCESS(made) && disk) {
        if (disk->attachedDevice) (void)kio::PnpRemove(disk);
        kio::DeletePhysicalDisk(disk);
      }
    }
    kio::PnpBootDevicesStarted(&driver);
  }
  auto removeStacks = [&stacks] {
    for (kio::DeviceObject* disk : stacks) {
      (void)kio::PnpRemove(disk);
      kio::DeletePhysicalDisk(disk);
    }
    stacks.clear();
  };

  driver::ControlServer server;
  std::string runDir = control_channel::RunDirectory();
  auto started = server.Start(runDir, &error);
  if (started != driver::ControlServer::StartResult::Started) {
    std::fprintf(stderr, "norvaned: %s\n", error.c_str());
    removeStacks();
    driver.driverUnload(&driver);
    kio::StopMountManager();
    return started == driver::ControlServer::StartResult::AlreadyRunning ? 3 : 1;
  }
  // Ready means the volume files work: a mount without them would answer
  // success with nothing to read.
  driver::VolumeFiles volumeFiles;
  if (!volumeFiles.Start(runDir)) {
    std::fprintf(stderr, "norvaned: FUSE cannot mount %s/volumes\n", runDir.c_str());
    server.Stop();
    removeStacks();
    driver.driverUnload(&driver);
    kio::StopMountManager();
    return 1;
  }
  driver::Driver().volumeObserver = &volumeFiles;
  syslog(LOG_INFO, "serving %s/control", runDir.c_str());
  std::fprintf(stdout, "norvaned: ready\n");
  std::fflush(stdout);

  int caught = 0;
  while (sigwait(&signals, &caught) != 0) {
  }
  syslog(LOG_INFO, "stopping on signal %d", caught);
  server.Stop();
  volumeFiles.Stop();
  removeStacks();
  driver.driverUnload(&driver);
  driver::Driver().volumeObserver = nullptr;
  kio::StopMountManager();
  kio::ClearDisks();
  closelog();
  return 0;
}
