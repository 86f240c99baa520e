// The boot-drive side of the driver as the control interface reaches it.
// Until the boot-drive filter and in-place encryption are built, the driver
// never runs as a boot filter here: it finds no loader arguments and no
// boot drive, and every code answers as it does for a driver that was not
// started as a boot filter.
#pragma once
#include <atomic>
#include <cstdint>

#include "platform/kio/io.h"
#include "platform/ntstatus.h"

namespace Norvane::driver {

// What the filter knows of the boot drive.
struct BootDriveState {
  std::atomic<bool> filterAttached{false};
  std::atomic<bool> loaderArgumentsFound{false};
  std::atomic<bool> keysLoaded{false};
  std::atomic<NTSTATUS> lastEncryptionResult{STATUS_SUCCESS};
};
BootDriveState& BootDrive();

// There is no loader argument block in this system's memory.
[[nodiscard]] NTSTATUS ReadBootLoaderArguments();
NTSTATUS BootFilterAddDevice(kio::DriverObject* driver, kio::DeviceObject* physical);
NTSTATUS BootFilterDispatch(kio::DeviceObject* device, kio::Irp* irp);
bool IsBootDriveMounted();

// Handlers of the control codes; each sets the IRP's status and
// information and returns the status (none completes the IRP).
NTSTATUS ReportLoaderVersion(kio::Irp* irp);
NTSTATUS FillBootStatus(kio::Irp* irp);
NTSTATUS FillBootVolumeProperties(kio::Irp* irp);
NTSTATUS ReportBootCipherName(kio::Irp* irp);
NTSTATUS StartBootEncryption(kio::Irp* irp);
NTSTATUS AbortBootEncryption();
NTSTATUS RefreshBootHeader(kio::Irp* irp);
NTSTATUS LastBootEncryptionResult();

}  // namespace Norvane::driver
