// Mounting a volume: its device, its worker thread that opens the host,
// unlocks the header and then serves the volume's requests in the order
// they came, and its removal.
#pragma once
#include <string>
#include <string_view>
#include <vector>

#include "driver/control/driver_state.h"
#include "platform/kio/io.h"
#include "platform/ntstatus.h"

namespace Norvane::driver {

std::u16string VolumeDeviceName(int drive);  // "\Device\NorvaneVolumeX"
std::u16string DriveLinkName(int drive);     // "\DosDevices\X:"

// Links the drive letter to the volume device.
NTSTATUS CreateDriveLink(int drive);
// Sends a buffered control request to the device of a name and waits for
// it; `buffer` holds the input and has room for `outputLength` bytes.
NTSTATUS SendIoctlByName(std::u16string_view name, uint32_t code, std::vector<uint8_t>& buffer,
                         uint32_t inputLength, uint32_t outputLength);
// The bytes read and written through the volume so far.
void VolumeByteTotals(const VolumeExtension& volume, uint64_t& read, uint64_t& written);

// The volume's share of DispatchIrp: queues a request for the worker.
NTSTATUS QueueVolumeRequest(kio::DeviceObject* device, kio::Irp* irp);
// Ends the worker (it drains its list, stops the queue and closes the host)
// and releases what the extension owns. Safe on a half-built volume.
void TearDownVolume(VolumeExtension& volume);

}  // namespace Norvane::driver
