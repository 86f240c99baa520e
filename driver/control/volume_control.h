// What the control interface calls of the volume mount, dismount and device
// queries. The mount itself is in volume_mount.cpp.
#pragma once
#include <cstdint>
#include <memory>
#include <string_view>

#include "driver/control/driver_state.h"

#include "platform/kio/file_io.h"
#include "platform/kio/io.h"
#include "platform/ntstatus.h"

namespace Norvane::driver {

// The 716-byte MountRequest, in the request's buffer. Takes DriverMutex
// itself, but not while the host is opened and read.
NTSTATUS HandleMountRequest(kio::DriverObject* driver, uint8_t* request);
// The identifier a volume gives the mount manager: this text and the drive
// letter, 8-bit, without NUL.
inline constexpr char kVolumeIdPrefix[] = "NorvaneVolume";

// Answers a disk or mount-device control request of a volume on its worker
// thread, and completes it.
NTSTATUS VolumeIoctlHandler(kio::DeviceObject* device, const VolumeExtension& volume, kio::Irp* irp);

// Locks and dismounts the volume's file system, removes its mount points
// and drive letter, and deletes the device (under DriverMutex). Result 0,
// or 6 when the file system cannot be locked (or, without force, the volume
// cannot be opened through its letter); the volume then stays.
int32_t DismountOneVolume(kio::DeviceObject* volume, bool force);

// The steps of a dismount.
void RemoveMountManagerPoints(int drive);
void RemoveDriveLink(int drive);
// Opens the volume through its drive letter (read, shared).
[[nodiscard]] NTSTATUS OpenVolumeThroughLetter(const VolumeExtension& volume, kio::KFile& handle);
void CloseVolumeHandle(kio::KFile& handle);
[[nodiscard]] NTSTATUS SendFsControl(kio::FileObject* file, uint32_t code);
// Every mounted volume the requester may touch (all of them for an
// administrator or the system); the last nonzero result, else 0. Takes
// DriverMutex itself.
int32_t DismountEveryVolume(kio::DeviceObject* anyDevice, bool force, const kio::Requester& requester);
// Deletes a device of the driver and returns the next one of the list.
kio::DeviceObject* RemoveVolumeDevice(kio::DeviceObject* device);

// The readable size of a device: its reported length, then 512-byte reads
// until one fails. STATUS_TIMEOUT (with the reported length) after 180 s.
[[nodiscard]] NTSTATUS MeasureDeviceSize(kio::DeviceObject* device, kio::FileObject* file,
                                         uint64_t& size);
// The target of a link into a 520-byte buffer (cleared first).
[[nodiscard]] NTSTATUS ResolveSymbolicLink(std::u16string_view link, uint8_t* buffer, size_t size);

}  // namespace Norvane::driver
