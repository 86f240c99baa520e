/*
 * Runs a control device whose requests all enter through Dispatch, which the start call puts in
 * every major-function slot. Each request is completed before Dispatch returns, with names first
 * copied out of the system buffer through the bounds check in NameAt. Link requests pass on to the
 * symbolic-link calls and keep nothing here, while arrival names gather in a list until the device
 * is stopped. One mutex guards that list and the device pointer.
 */
#include "platform/kio/mount_manager.h"

#include <mutex>

#include "platform/byte_order.h"
#include "platform/kio/io.h"
#include "platform/kio/ioctl_codes.h"

namespace Norvane::kio {
namespace {

std::mutex g_mutex;
DriverObject g_driver{u"\\Driver\\MountMgr"};
DeviceObject* g_device = nullptr;
std::vector<std::u16string> g_arrivals;

NTSTATUS Complete(Irp* irp, NTSTATUS status, uint64_t information) {
  irp->ioStatus = {status, information};
  IoCompleteRequest(irp);
  return status;
}

// A UTF-16 name of `bytes` bytes at `offset` of the buffer, checked.
bool NameAt(const uint8_t* buffer, uint32_t size, uint32_t offset, uint32_t bytes, std::u16string& out) {
  // Subtracting after the offset test keeps the arithmetic from wrapping: with size 10 and offset
  // 6, 4 bytes pass and 6 are refused. Zero bytes pass and give an empty name, so callers that
  // need a name test for that themselves.
  if (bytes % 2 || offset > size || bytes > size - offset) return false;
  out.clear();
  for (uint32_t i = 0; i < bytes; i += 2) out += char16_t(LoadLe16(buffer + offset + i));
  return true;
}

NTSTATUS Dispatch(DeviceObject*, Irp* irp) {
  auto& io = irp->stack.deviceIoControl;
  switch (irp->stack.majorFunction) {
    case IRP_MJ_CREATE:
    case IRP_MJ_CLEANUP:
    case IRP_MJ_CLOSE:
      return Complete(irp, STATUS_SUCCESS, 0);
    case IRP_MJ_DEVICE_CONTROL:
      break;
    default:
      return Complete(irp, STATUS_INVALID_DEVICE_REQUEST, 0);
  }
  const uint8_t* in = irp->systemBuffer;
  uint32_t size = io.inputBufferLength;
  std::u16string link, device;
  switch (io.ioControlCode) {
    case IOCTL_MOUNTMGR_VOLUME_ARRIVAL_NOTIFICATION: {
      // The name's byte length is a u16 at offset 0 and the name follows at 2, so a two-letter
      // name needs size 6.
      if (size < 2 || !NameAt(in, size, 2, LoadLe16(in), device))
        return Complete(irp, STATUS_INVALID_PARAMETER, 0);
      std::lock_guard lock(g_mutex);
      g_arrivals.push_back(device);
      return Complete(irp, STATUS_SUCCESS, 0);
    }
    case IOCTL_MOUNTMGR_CREATE_POINT:
      // Link offset, link length, device offset, device length (u16 each).
      if (size < 8 || !NameAt(in, size, LoadLe16(in), LoadLe16(in + 2), link) ||
          !NameAt(in, size, LoadLe16(in + 4), LoadLe16(in + 6), device) || link.empty())
        return Complete(irp, STATUS_INVALID_PARAMETER, 0);
      return Complete(irp, IoCreateSymbolicLink(link, device), 0);
    case IOCTL_MOUNTMGR_DELETE_POINTS: {
      // The 24-byte mount point record: link offset u32, link length u16.
      if (size < 24 || !NameAt(in, size, LoadLe32(in), LoadLe16(in + 4), link) || link.empty())
        return Complete(irp, STATUS_INVALID_PARAMETER, 0);
      // The link goes before the reply space is checked, so a short output buffer still yields
      // success, with no bytes returned.
      NTSTATUS status = IoDeleteSymbolicLink(link);
      if (!NT_SUCCESS(status)) return Complete(irp, status, 0);
      // The reply: size and number of the deleted points.
      if (io.outputBufferLength < 8) return Complete(irp, STATUS_SUCCESS, 0);
      StoreLe32(irp->systemBuffer, 8);
      StoreLe32(irp->systemBuffer + 4, 0);
      return Complete(irp, STATUS_SUCCESS, 8);
    }
    default:
      return Complete(irp, STATUS_INVALID_DEVICE_REQUEST, 0);
  }
}

}  // namespace

NTSTATUS StartMountManager() {
  std::lock_guard lock(g_mutex);
  if (g_device) return STATUS_SUCCESS;
  g_driver.majorFunction.fill(Dispatch);
  NTSTATUS status = IoCreateDevice(&g_driver, 0, u"\\Device\\MountPointManager", FILE_DEVICE_MOUNTMGR,
                                   0, false, &g_device);
  if (!NT_SUCCESS(status)) return status;
  // Set while the device is still marked as initializing, so that it is not shown as ready without
  // the restriction.
  g_device->administratorsOnly = true;
  g_device->flags &= ~DO_DEVICE_INITIALIZING;
  return STATUS_SUCCESS;
}

void StopMountManager() {
  std::lock_guard lock(g_mutex);
  if (g_device) IoDeleteDevice(g_device);
  g_device = nullptr;
  g_arrivals.clear();
}

std::vector<std::u16string> MountManagerArrivals() {
  std::lock_guard lock(g_mutex);
  return g_arrivals;
}

}  // namespace Norvane::kio
