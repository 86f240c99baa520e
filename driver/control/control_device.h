// The driver's entry and unload, the routing of every request, and the
// control device with its control codes (the records are in
// driver/interface/control_interface.h).
#pragma once
#include <string_view>

#include "platform/kio/io.h"
#include "platform/ntstatus.h"

namespace Norvane::driver {

// Reads the service's "Start" value under `serviceKey` (machine hive); 0
// (boot start) selects boot-filter mode. Creates the control device and its
// link.
[[nodiscard]] NTSTATUS DriverEntry(kio::DriverObject* driver, std::u16string_view serviceKey);
[[nodiscard]] NTSTATUS CreateControlDevice(kio::DriverObject* driver);
NTSTATUS DispatchIrp(kio::DeviceObject* device, kio::Irp* irp);
NTSTATUS ControlIoctlHandler(kio::DeviceObject* device, kio::Irp* irp);
void DriverUnload(kio::DriverObject* driver);

void AcquireDriverMutex();
void ReleaseDriverMutex();
// Whether the requesting thread may open the mount-point manager for
// reading and writing.
bool CallerIsAdministrator();
NTSTATUS CompleteRequest(kio::Irp* irp, NTSTATUS status, uint64_t information);

}  // namespace Norvane::driver
