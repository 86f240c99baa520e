// Mounting a volume: its device, its worker thread that opens the host,
// unlocks the header and then serves the volume's requests in the order
// they came, and its removal.
#pragma once
#include <string>

#include "driver/control/driver_state.h"
#include "platform/kio/io.h"
#include "platform/ntstatus.h"

namespace Norvane::driver {

std::u16string VolumeDeviceName(int drive);  // "\Device\NorvaneVolumeX"
std::u16string DriveLinkName(int drive);     // "\DosDevices\X:"

// The volume's share of DispatchIrp: queues a request for the worker.
NTSTATUS QueueVolumeRequest(kio::DeviceObject* device, kio::Irp* irp);
// Ends the worker (it drains its list, stops the queue and closes the host)
// and releases what the extension owns. Safe on a half-built volume.
void TearDownVolume(VolumeExtension& volume);

}  // namespace Norvane::driver
