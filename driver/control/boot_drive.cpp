#include "driver/control/boot_drive.h"

#include <cstring>

#include "driver/control/control_device.h"
#include "driver/interface/control_interface.h"
#include "platform/byte_order.h"
#include "platform/kio/system_thread.h"
#include "platform/secret_buffer.h"

namespace Norvane::driver {

namespace {
NTSTATUS SetStatus(kio::Irp* irp, NTSTATUS status, uint64_t information) {
  irp->ioStatus = {status, information};
  return status;
}
}  // namespace

BootDriveState& BootDrive() {
  static BootDriveState state;
  return state;
}

NTSTATUS ReadBootLoaderArguments() { return STATUS_UNSUCCESSFUL; }

NTSTATUS BootFilterAddDevice(kio::DriverObject*, kio::DeviceObject*) { return STATUS_NOT_SUPPORTED; }

NTSTATUS BootFilterDispatch(kio::DeviceObject*, kio::Irp* irp) {
  irp->ioStatus = {STATUS_INVALID_DEVICE_REQUEST, 0};
  kio::IoCompleteRequest(irp);
  return STATUS_INVALID_DEVICE_REQUEST;
}

bool IsBootDriveMounted() { return BootDrive().keysLoaded.load(); }

NTSTATUS ReportLoaderVersion(kio::Irp* irp) { return SetStatus(irp, STATUS_INVALID_PARAMETER, 0); }

NTSTATUS FillBootStatus(kio::Irp* irp) {
  namespace b = boot_drive_status;
  uint8_t* out = irp->systemBuffer;
  std::memset(out, 0, b::kSize);
  StoreLe32(out + b::kFilterAttached, BootDrive().filterAttached.load() ? 1 : 0);
  return SetStatus(irp, STATUS_SUCCESS, b::kSize);
}

NTSTATUS FillBootVolumeProperties(kio::Irp* irp) {
  std::memset(irp->systemBuffer, 0, volume_properties::kSize);
  return SetStatus(irp, STATUS_INVALID_PARAMETER, 0);
}

NTSTATUS ReportBootCipherName(kio::Irp* irp) { return SetStatus(irp, STATUS_INVALID_PARAMETER, 0); }

NTSTATUS StartBootEncryption(kio::Irp* irp) {
  if (!CallerIsAdministrator()) return SetStatus(irp, STATUS_ACCESS_DENIED, 0);
  // No boot drive has been found.
  return SetStatus(irp, STATUS_INVALID_PARAMETER, 0);
}

NTSTATUS AbortBootEncryption() {
  if (!kio::IsSystemThread() && !CallerIsAdministrator()) return STATUS_ACCESS_DENIED;
  return STATUS_SUCCESS;  // nothing runs
}

NTSTATUS RefreshBootHeader(kio::Irp* irp) {
  NTSTATUS status = STATUS_INVALID_PARAMETER;
  if (!kio::IsSystemThread() && !CallerIsAdministrator()) status = STATUS_ACCESS_DENIED;
  else if (irp->stack.deviceIoControl.inputBufferLength < header_password::kSize)
    status = STATUS_BUFFER_TOO_SMALL;
  if (irp->stack.deviceIoControl.inputBufferLength >= header_password::kSize)
    SecureWipe(irp->systemBuffer, header_password::kSize);
  return SetStatus(irp, status, 0);
}

NTSTATUS LastBootEncryptionResult() { return BootDrive().lastEncryptionResult.load(); }

}  // namespace Norvane::driver
