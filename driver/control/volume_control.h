// What the control interface calls of the volume mount, dismount and device
// queries. The mount itself is in volume_mount.cpp.
#pragma once
#include <cstdint>
#include <string_view>

#include "platform/kio/io.h"
#include "platform/ntstatus.h"

namespace Norvane::driver {

// The 716-byte MountRequest, in the request's buffer.
NTSTATUS HandleMountRequest(kio::DriverObject* driver, uint8_t* request);
// Result 0 or 6.
int32_t DismountOneVolume(kio::DeviceObject* volume, bool force);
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
