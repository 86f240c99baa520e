/*
 * Takes volumes down and answers questions about devices and links. A dismount goes through the
 * drive letter: the file system is locked and told to dismount, the names are removed, the volume
 * is marked as going, and RemoveVolumeDevice then stops its worker and deletes the device.
 * DismountOneVolume expects the caller to hold the driver mutex, while DismountEveryVolume takes
 * it for its whole walk. The mark has to come after the file system's dismount, since a marked
 * volume refuses new requests.
 */
#include "driver/control/volume_control.h"

#include <chrono>
#include <cstring>
#include <vector>

#include "driver/control/control_device.h"
#include "driver/control/driver_state.h"
#include "driver/control/volume_mount.h"
#include "driver/interface/control_interface.h"
#include "platform/byte_order.h"
#include "platform/kio/ioctl_codes.h"

namespace Norvane::driver {

// The reply room of a mount-point deletion.
inline constexpr uint32_t kMountPointsReply = 300;

// Only the link name is filled in, so the points are chosen by drive letter alone. Lengths are in
// bytes: \DosDevices\C: has 14 characters and gives 28. The buffer is larger than the input
// because the reply comes back in it.
void RemoveMountManagerPoints(int drive) {
  namespace p = kio::mount_point;
  const std::u16string link = DriveLinkName(drive);
  std::vector<uint8_t> buffer(kMountPointsReply, 0);
  StoreLe32(buffer.data() + p::kLinkOffset, p::kSize);
  StoreLe16(buffer.data() + p::kLinkLength, uint16_t(link.size() * 2));
  for (size_t i = 0; i < link.size(); ++i) StoreLe16(buffer.data() + p::kSize + 2 * i, uint16_t(link[i]));
  (void)SendIoctlByName(u"\\Device\\MountPointManager", kio::IOCTL_MOUNTMGR_DELETE_POINTS, buffer,
                        uint32_t(p::kSize + link.size() * 2), kMountPointsReply);
}

void RemoveDriveLink(int drive) { (void)kio::IoDeleteSymbolicLink(DriveLinkName(drive)); }

NTSTATUS OpenVolumeThroughLetter(const VolumeExtension& volume, kio::KFile& handle) {
  return kio::KFile::Open(DriveLinkName(volume.driveNumber), kio::GENERIC_READ | kio::SYNCHRONIZE,
                          kio::FILE_SHARE_READ | kio::FILE_SHARE_WRITE, kio::FILE_SYNCHRONOUS_IO_NONALERT,
                          handle);
}

void CloseVolumeHandle(kio::KFile& handle) { handle.Close(); }

NTSTATUS SendFsControl(kio::FileObject* file, uint32_t code) { return kio::SendFileSystemControl(file, code); }

int32_t DismountOneVolume(kio::DeviceObject* device, bool force) {
  auto& volume = *static_cast<VolumeExtension*>(device->deviceExtension);
  kio::KFile handle;
  bool writesLost = false;
  NTSTATUS status = OpenVolumeThroughLetter(volume, handle);
  if (!NT_SUCCESS(status)) {
    // The letter may have been taken away from outside: put it back to
    // reach the volume; the dismount removes it again.
    (void)CreateDriveLink(volume.driveNumber);
    status = OpenVolumeThroughLetter(volume, handle);
    if (!NT_SUCCESS(status) && !force) return kResultFilesOpen;
  }
  // With force, the volume may have no open handle here; locking and dismounting the file system
  // are then skipped and the device is removed all the same.
  if (handle.IsOpen()) {
    if (!NT_SUCCESS(SendFsControl(handle.Object(), kio::FSCTL_LOCK_VOLUME)) && !force) {
      CloseVolumeHandle(handle);
      return kResultFilesOpen;
    }
    // The file system answers a dismount with what it could not store.
    writesLost = SendFsControl(handle.Object(), kio::FSCTL_DISMOUNT_VOLUME) == STATUS_LOST_WRITEBEHIND_DATA;
  }
  if (volume.mountManager) RemoveMountManagerPoints(volume.driveNumber);
  RemoveDriveLink(volume.driveNumber);
  // From here on MountedVolume returns null and new requests fail as not ready. Set any earlier,
  // it would also turn away the last writes the file system makes while it dismounts.
  volume.beingDismounted = 1;
  if (handle.IsOpen()) CloseVolumeHandle(handle);
  (void)RemoveVolumeDevice(device);
  return writesLost ? kResultWritesLost : kResultSuccess;
}

int32_t DismountEveryVolume(kio::DeviceObject* anyDevice, bool force, const kio::Requester& requester) {
  if (!anyDevice || !anyDevice->driverObject) return int32_t(STATUS_INVALID_PARAMETER);
  AcquireDriverMutex();
  int32_t last = 0;
  for (kio::DeviceObject* device = kio::FirstDevice(anyDevice->driverObject); device;) {
    // The next device is fetched first because a dismount deletes the current one.
    kio::DeviceObject* next = kio::NextDevice(device);
    VolumeExtension* volume = MountedVolume(device);
    // Neither the control device nor a filter, and not being dismounted.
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
      // The observer is told while the extension is still whole, before the worker and its
      // contents are torn down.
      if (Driver().volumeObserver) Driver().volumeObserver->VolumeRemoved(device);
      // A volume the dismount did not reach still has its drive letter.
      std::u16string target;
      // The letter is deleted only if it still points at this volume, so a link that now leads
      // elsewhere is left alone.
      if (NT_SUCCESS(kio::QuerySymbolicLink(DriveLinkName(volume->driveNumber), target)) &&
          target == VolumeDeviceName(volume->driveNumber))
        (void)kio::IoDeleteSymbolicLink(DriveLinkName(volume->driveNumber));
      TearDownVolume(*volume);
      // The extension was constructed in place inside the device's memory, so its destructor must
      // be run by hand before the device is deleted.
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
  // Reading starts at the reported end, so the result is never below the reported length. If
  // 1,048,576 bytes are reported and two more sectors can be read, the reads at 1,048,576 and
  // 1,049,088 succeed, the next one fails, and the size is 1,049,600.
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
  // Cleared before the status is checked, so a failed lookup leaves zeros and not the buffer's old
  // bytes.
  std::memset(buffer, 0, size);
  if (!NT_SUCCESS(status)) return status;
  if (target.size() * 2 > size) return STATUS_BUFFER_TOO_SMALL;
  for (size_t i = 0; i < target.size(); ++i) StoreLe16(buffer + 2 * i, uint16_t(target[i]));
  return STATUS_SUCCESS;
}

}  // namespace Norvane::driver
