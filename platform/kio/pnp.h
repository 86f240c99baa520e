// The plug-and-play side of the disk stack: physical disk devices over the
// disks of the simulated stack, the AddDevice call and the start, removal,
// usage-notification and set-power requests that the system sends down a
// disk's stack.
//
// Only image files and loop devices become physical disks: a boot-start
// driver here never attaches to, reads or writes the host's own disks.
#pragma once
#include <string>

#include "platform/kio/io.h"

namespace Norvane::kio {

// A physical disk device over `path` (a regular file or a loop device),
// opened read-write as the system. STATUS_ACCESS_DENIED for anything else.
[[nodiscard]] NTSTATUS CreatePhysicalDisk(const std::string& path, DeviceObject** disk);
// Deletes a physical disk device (after its removal request).
void DeletePhysicalDisk(DeviceObject* disk);

// Builds the stack: the driver's AddDevice for the disk, then the start
// request down from the top of the stack.
[[nodiscard]] NTSTATUS PnpAddAndStart(DriverObject* driver, DeviceObject* disk);
// Sends the removal request down from the top of the stack.
NTSTATUS PnpRemove(DeviceObject* disk);
[[nodiscard]] NTSTATUS PnpUsageNotification(DeviceObject* disk, uint32_t type, bool inPath);
// Every disk present at start has been started: the boot driver's
// reinitialization routine runs.
void PnpBootDevicesStarted(DriverObject* driver);
[[nodiscard]] NTSTATUS PowerSetDevice(DeviceObject* disk, uint32_t state, uint32_t shutdownType);

}  // namespace Norvane::kio
