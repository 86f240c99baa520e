#include "driver/control/volume_control.h"

#include <chrono>
#include <cstring>

#include "driver/control/control_device.h"
#include "driver/control/driver_state.h"
#include "driver/control/volume_mount.h"
#include "driver/interface/control_interface.h"
#include "platform/byte_order.h"
#include "platform/kio/ioctl_codes.h"

namespace Norvane::driver {

int32_t DismountOneVolume(kio::DeviceObject*, bool) {
  // No volume can be mounted yet, so none is ever found to dismount.
  return kResultFilesOpen;
}

int32_t DismountEveryVolume(kio::DeviceObject* anyDevice, bool force, const kio::Requester& requester) {
  if (!anyDevice || !anyDevice->driverObject) return int32_t(STATUS_INVALID_PARAMETER);
  AcquireDriverMutex();
  int32_t last = 0;
  for (kio::DeviceObject* device = kio::FirstDevice(anyDevice->driverObject); device;) {
    kio::DeviceObject* next = kio::NextDevice(device);
    VolumeExtension* volume = MountedVolume(device);
    if (volume && VolumeVisibleTo(*volume, requester)) {
      int32_t result = DismountOneVolume(device, force);
      if (result) last = result;
    }
    device = next;
  }
  ReleaseDriverMutex();
  return last;
}

kio::DeviceObject* RemoveVolumeDevice(kio::DeviceObject* device) {
  if (KindOf(device).isControlDevice) (void)kio::IoDeleteSymbolicLink(kControlLinkName);
  else {
    auto* volume = static_cast<VolumeExtension*>(device->deviceExtension);
    if (!KindOf(device).isFilterDevice && device->extensionSize >= sizeof(VolumeExtension) &&
        volume->signature == kVolumeSignature) {
      if (Driver().volumeObserver) Driver().volumeObserver->VolumeRemoved(device);
      // A volume the dismount did not reach still has its drive letter.
      std::u16string target;
      if (NT_SUCCESS(kio::QuerySymbolicLink(DriveLinkName(volume->driveNumber), target)) &&
          target == VolumeDeviceName(volume->driveNumber))
        (void)kio::IoDeleteSymbolicLink(DriveLinkName(volume->driveNumber));
      TearDownVolume(*volume);
      volume->~VolumeExtension();
    }
    if (device->referenceCount.load() > 0) Driver().staleDeleteFlag = 1;
  }
  kio::DeviceObject* next = kio::NextDevice(device);
  kio::IoDeleteDevice(device);
  return next;
}

NTSTATUS MeasureDeviceSize(kio::DeviceObject* device, kio::FileObject* file, uint64_t& size) {
  kio::PoolBlock sector(512, kPoolTag);
  if (!sector) return STATUS_INSUFFICIENT_RESOURCES;
  uint8_t length[8] = {};
  NTSTATUS status = kio::SendDeviceControl(device, file, kio::IOCTL_DISK_GET_LENGTH_INFO, length, 0,
                                           sizeof length);
  if (!NT_SUCCESS(status)) return status;
  uint64_t reported = LoadLe64(length);
  uint64_t offset = reported;
  auto start = std::chrono::steady_clock::now();
  for (;;) {
    uint64_t read = 0;
    if (!NT_SUCCESS(kio::SendTransfer(device, file, false, int64_t(offset), sector.data(), 512, &read)) ||
        read != 512)
      break;
    offset += 512;
    if (std::chrono::steady_clock::now() - start > std::chrono::seconds(180)) {
      size = reported;
      return STATUS_TIMEOUT;
    }
  }
  size = offset;
  return STATUS_SUCCESS;
}

NTSTATUS ResolveSymbolicLink(std::u16string_view link, uint8_t* buffer, size_t size) {
  std::u16string target;
  NTSTATUS status = kio::QuerySymbolicLink(link, target);
  std::memset(buffer, 0, size);
  if (!NT_SUCCESS(status)) return status;
  if (target.size() * 2 > size) return STATUS_BUFFER_TOO_SMALL;
  for (size_t i = 0; i < target.size(); ++i) StoreLe16(buffer + 2 * i, uint16_t(target[i]));
  return STATUS_SUCCESS;
}

}  // namespace Norvane::driver
