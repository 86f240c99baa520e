// Control requests with any code, lengths and bytes: the handler must stay
// inside the system buffer and never report more bytes than the output
// buffer holds.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "driver/control/control_device.h"
#include "driver/interface/control_interface.h"
#include "platform/kio/file_io.h"
#include "platform/kio/io.h"
#include "platform/kio/mount_manager.h"

namespace {

using namespace Norvane;

kio::DriverObject* Setup() {
  static kio::DriverObject driver{u"\\Driver\\norvane"};
  setenv("NORVANE_REGISTRY_ROOT", "/tmp/norvane-control-fuzz", 1);
  PathMap map;
  map.SetDrive(u'C', "/tmp");
  kio::SetPathMap(std::move(map));
  if (!NT_SUCCESS(kio::StartMountManager())) std::abort();
  if (!NT_SUCCESS(driver::DriverEntry(&driver, u"SYSTEM\\CurrentControlSet\\Services\\norvane"))) std::abort();
  return &driver;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static kio::DriverObject* driver = Setup();
  if (size < 6) return 0;
  // The code: one of the interface's codes near the table, or any value.
  uint32_t code = data[0] < 0xF0 ? 0x222000 + 4u * (data[0] % 30) : (uint32_t(data[1]) << 16 | data[2] << 2);
  uint32_t outputLength = (uint32_t(data[3]) << 8 | data[4]) % 16384;
  const uint8_t* input = data + 5;
  uint32_t inputLength = uint32_t(size - 5);
  std::vector<uint8_t> buffer(std::max<size_t>({inputLength, outputLength, 1}), 0);
  std::memcpy(buffer.data(), input, inputLength);
  auto irp = kio::IoAllocateIrp();
  irp->requester.systemThread = false;
  irp->requester.uid = data[0] & 1 ? 0 : 65534;
  irp->stack.majorFunction = kio::IRP_MJ_DEVICE_CONTROL;
  irp->stack.deviceIoControl = {outputLength, inputLength, code};
  irp->systemBuffer = buffer.data();
  kio::IoCallDriver(driver->deviceObject, irp.get());
  irp->completed.Wait();
  if (NT_SUCCESS(irp->ioStatus.status) && irp->ioStatus.information > outputLength) std::abort();
  return 0;
}
