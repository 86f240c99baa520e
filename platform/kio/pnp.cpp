/*
 * Serves reads, writes and flushes of a disk device from a file descriptor, and plays the system
 * above it by sending plug-and-play and power requests. A disk is created first, then a driver may
 * stack its own device on it, and requests built here enter at the top of that stack through
 * SendDown, which waits for the result. Those that reach the bottom end in PhysicalDiskDispatch,
 * which completes each before it returns. The descriptor and length sit in the device extension
 * from creation to deletion.
 */
#include "platform/kio/pnp.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>

#include "platform/byte_order.h"
#include "platform/kio/file_io.h"
#include "platform/kio/ioctl_codes.h"

namespace Norvane::kio {
namespace {

constexpr unsigned kLoopMajor = 7;

struct PhysicalDiskExtension {
  int fd;
  uint64_t length;
};

PhysicalDiskExtension& DiskOf(DeviceObject* device) {
  return *static_cast<PhysicalDiskExtension*>(device->deviceExtension);
}

NTSTATUS Complete(Irp* irp, NTSTATUS status, uint64_t information) {
  irp->ioStatus = {status, information};
  IoCompleteRequest(irp);
  return status;
}

NTSTATUS Transfer(DeviceObject* device, Irp* irp) {
  PhysicalDiskExtension& disk = DiskOf(device);
  bool write = irp->stack.majorFunction == IRP_MJ_WRITE;
  auto& rw = irp->stack.readWrite;
  // The sign test comes first because the cast would turn a negative offset into a huge one. A
  // transfer may end exactly at the disk's length but not beyond.
  if (rw.byteOffset < 0 || uint64_t(rw.byteOffset) + rw.length > disk.length || !irp->userBuffer)
    return Complete(irp, STATUS_INVALID_PARAMETER, 0);
  uint64_t done = 0;
  // pread and pwrite may move fewer bytes than asked: if 1024 of 4096 go through, the next turn
  // asks for 3072 at byteOffset + 1024. An error or end of file reports the bytes already moved.
  while (done < rw.length) {
    off_t at = off_t(uint64_t(rw.byteOffset) + done);
    ssize_t n = write ? pwrite(disk.fd, irp->userBuffer + done, rw.length - done, at)
                      : pread(disk.fd, irp->userBuffer + done, rw.length - done, at);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Complete(irp, StatusFromErrno(errno), done);
    if (n == 0) return Complete(irp, STATUS_END_OF_FILE, done);
    done += uint64_t(n);
  }
  return Complete(irp, STATUS_SUCCESS, done);
}

NTSTATUS PhysicalDiskDispatch(DeviceObject* device, Irp* irp) {
  switch (irp->stack.majorFunction) {
    case IRP_MJ_READ:
    case IRP_MJ_WRITE:
      return Transfer(device, irp);
    case IRP_MJ_FLUSH_BUFFERS:
      return Complete(irp, fsync(DiskOf(device).fd) == 0 ? STATUS_SUCCESS : STATUS_IO_DEVICE_ERROR, 0);
    case IRP_MJ_DEVICE_CONTROL:
      if (irp->stack.deviceIoControl.ioControlCode != IOCTL_DISK_GET_LENGTH_INFO)
        return Complete(irp, STATUS_INVALID_DEVICE_REQUEST, 0);
      if (irp->stack.deviceIoControl.outputBufferLength < 8) return Complete(irp, STATUS_BUFFER_TOO_SMALL, 0);
      StoreLe64(irp->systemBuffer, DiskOf(device).length);
      return Complete(irp, STATUS_SUCCESS, 8);
    case IRP_MJ_PNP:
      switch (irp->stack.minorFunction) {
        case IRP_MN_START_DEVICE:
        case IRP_MN_REMOVE_DEVICE:
        case IRP_MN_DEVICE_USAGE_NOTIFICATION:
          return Complete(irp, STATUS_SUCCESS, 0);
        default:
          return Complete(irp, STATUS_NOT_SUPPORTED, 0);
      }
    case IRP_MJ_POWER:
    case IRP_MJ_CREATE:
    case IRP_MJ_CLOSE:
    case IRP_MJ_CLEANUP:
      return Complete(irp, STATUS_SUCCESS, 0);
    default:
      return Complete(irp, STATUS_INVALID_DEVICE_REQUEST, 0);
  }
}

DriverObject& PhysicalDiskDriver() {
  // One driver object serves all disks; the static is filled once, on the first call, even with
  // several threads.
  static DriverObject driver = [] {
    DriverObject d{u"\\Driver\\PhysicalDisk"};
    d.majorFunction.fill(PhysicalDiskDispatch);
    return d;
  }();
  return driver;
}

// A request down the disk's stack as the system sends it, waited for.
NTSTATUS SendDown(DeviceObject* disk, uint8_t major, uint8_t minor, Irp* irp) {
  irp->requester = Requester::System();
  irp->stack.majorFunction = major;
  irp->stack.minorFunction = minor;
  irp->ioStatus = {STATUS_NOT_SUPPORTED, 0};
  IoCallDriver(IoGetAttachedDevice(disk), irp);
  // The callers release the request when they return, so the wait must come first. The status is
  // then read from the request, since IoCallDriver may return before completion.
  irp->completed.Wait();
  return irp->ioStatus.status;
}

}  // namespace

NTSTATUS CreatePhysicalDisk(const std::string& path, DeviceObject** disk) {
  *disk = nullptr;
  int fd = open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return StatusFromErrno(errno);
  struct stat st {};
  uint64_t length = 0;
  bool image = fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  bool loop = !image && S_ISBLK(st.st_mode) && major(st.st_rdev) == kLoopMajor;
  // st_size gives no capacity for a block device, so a loop device is asked by ioctl; if that
  // fails, loop is cleared and the path is refused below.
  if (image) length = uint64_t(st.st_size);
  else if (loop && ioctl(fd, BLKGETSIZE64, &length) != 0) loop = false;
  if (!image && !loop) {
    close(fd);
    return STATUS_ACCESS_DENIED;
  }
  DeviceObject* device = nullptr;
  NTSTATUS status = IoCreateDevice(&PhysicalDiskDriver(), sizeof(PhysicalDiskExtension), u"",
                                   FILE_DEVICE_DISK, 0, false, &device);
  if (!NT_SUCCESS(status)) {
    close(fd);
    return status;
  }
  // From here the extension owns fd; the failures above close it themselves. It is filled before
  // the initializing flag is cleared.
  DiskOf(device) = {fd, length};
  device->flags = (device->flags & ~DO_DEVICE_INITIALIZING) | DO_DIRECT_IO | DO_POWER_PAGABLE;
  *disk = device;
  return STATUS_SUCCESS;
}

void DeletePhysicalDisk(DeviceObject* disk) {
  if (!disk) return;
  // The descriptor is stored in the device's extension, so it is read and closed before the device
  // is deleted.
  close(DiskOf(disk).fd);
  IoDeleteDevice(disk);
}

NTSTATUS PnpAddAndStart(DriverObject* driver, DeviceObject* disk) {
  if (!driver->addDevice) return STATUS_INVALID_DEVICE_REQUEST;
  // This must precede the start request, so that a device the driver attaches is on top of the
  // stack and sees it.
  NTSTATUS status = driver->addDevice(driver, disk);
  if (!NT_SUCCESS(status)) return status;
  auto irp = IoAllocateIrp();
  if (!irp) return STATUS_INSUFFICIENT_RESOURCES;
  return SendDown(disk, IRP_MJ_PNP, IRP_MN_START_DEVICE, irp.get());
}

NTSTATUS PnpRemove(DeviceObject* disk) {
  auto irp = IoAllocateIrp();
  if (!irp) return STATUS_INSUFFICIENT_RESOURCES;
  return SendDown(disk, IRP_MJ_PNP, IRP_MN_REMOVE_DEVICE, irp.get());
}

NTSTATUS PnpUsageNotification(DeviceObject* disk, uint32_t type, bool inPath) {
  auto irp = IoAllocateIrp();
  if (!irp) return STATUS_INSUFFICIENT_RESOURCES;
  irp->stack.usageNotification = {inPath, type};
  return SendDown(disk, IRP_MJ_PNP, IRP_MN_DEVICE_USAGE_NOTIFICATION, irp.get());
}

void PnpBootDevicesStarted(DriverObject* driver) {
  if (driver->bootReinitialize) driver->bootReinitialize(driver);
}

NTSTATUS PowerSetDevice(DeviceObject* disk, uint32_t state, uint32_t shutdownType) {
  auto irp = IoAllocateIrp();
  if (!irp) return STATUS_INSUFFICIENT_RESOURCES;
  // SendDown sets the function codes, so only the parameters go in here.
  irp->stack.power = {DevicePowerState, state, shutdownType};
  return SendDown(disk, IRP_MJ_POWER, IRP_MN_SET_POWER, irp.get());
}

}  // namespace Norvane::kio
