/*
 * Puts a filter device above each disk it is given, unlocks at most one of them as the boot drive
 * at device start, and answers control codes about it. ReadBootLoaderArguments copies the loader's
 * block first; BootFilterAddDevice then attaches a filter and usually starts its queue, and the
 * completion of the start IRP tries the unlock. Once BootDriveState::bootDrive is set, reads and
 * writes of that filter go through its queue and other filters pass theirs down. Device start,
 * removal and BootDevicesStarted take the driver mutex around this shared state. Removal has to
 * stop the conversion and the queue before keys and extension go.
 */
#include "driver/control/boot_drive.h"

#include <cstring>
#include <new>

#include "driver/cipher_queue/driver_pool.h"
#include "driver/control/control_device.h"
#include "driver/control/driver_state.h"
#include "driver/interface/control_interface.h"
#include "driver/volume/crc32.h"
#include "platform/byte_order.h"
#include "platform/kio/ioctl_codes.h"
#include "platform/kio/physical_memory.h"
#include "platform/kio/pool.h"
#include "platform/registry.h"

namespace Norvane::driver {

namespace {

namespace la = loader_arguments;

// Fills in the result and hands the status back, so a handler can end in one return. The IRP is
// not completed here.
NTSTATUS SetStatus(kio::Irp* irp, NTSTATUS status, uint64_t information) {
  irp->ioStatus = {status, information};
  return status;
}

// The extension holds a FilterExtension from the placement new in BootFilterAddDevice until
// TearDownFilter destroys it; the reference must not be used after that.
FilterExtension& FilterOf(kio::DeviceObject* device) {
  return *static_cast<FilterExtension*>(device->deviceExtension);
}

NTSTATUS PassDown(FilterExtension& filter, kio::Irp* irp) {
  return kio::IoCallDriver(filter.lowerDevice, irp);
}

// Clears the password bytes but keeps the rest of the block, because ReportLoaderVersion and
// FillBootStatus still read the version from it. An empty block has nothing to wipe.
void WipeLoaderPassword() {
  BootDriveState& boot = BootDrive();
  if (!boot.loaderArguments.empty())
    SecureWipe(boot.loaderArguments.data() + la::kPassword, header_password::kSize);
}

// Tries the loader's password on one disk that has just started. The caller holds the driver
// mutex. A failed try is ignored: bootDrive stays null, the disk goes on unconverted, and the
// password is kept for the next disk.
void UnlockFromLoaderArguments(FilterExtension& filter) {
  BootDriveState& boot = BootDrive();
  if (!boot.loaderArgumentsFound.load() || boot.bootDrive.load()) return;
  const uint8_t* args = boot.loaderArguments.data();
  uint32_t crc = LoadLe32(args + la::kSaltCrc);
  SecretBuffer password(sizeof(HeaderPassword));
  std::memcpy(password.data(), args + la::kPassword, sizeof(HeaderPassword));
  (void)UnlockBootDrive(&crc, filter, *reinterpret_cast<const HeaderPassword*>(password.data()));
}

// Takes the filter out of its stack and frees it (removal).
void TearDownFilter(kio::DeviceObject* device) {
  // The boot-drive codes read the extension under the mutex.
  kio::KMutexGuard guard(Driver().driverMutex);
  // Order matters from here on: conversion, detach, queue, keys, boot-drive pointer, then the
  // extension that holds them all.
  FilterExtension& filter = FilterOf(device);
  BootDriveState& boot = BootDrive();
  bool wasBootDrive = boot.bootDrive.load() == &filter;
  // A conversion works on this disk's queue and contexts.
  if (wasBootDrive) StopBootEncryption();
  kio::IoDetachDevice(filter.lowerDevice);
  // queueStarted is 0 for a disk added after the boot drive was found; its queue was not started
  // and is not stopped. Stopping comes before the key release because the queue holds a raw
  // pointer to the crypto context.
  if (filter.queueStarted && filter.queue.IsRunning()) filter.queue.Stop();
  if (filter.driveMounted.load()) ReleaseBootDriveKeys(filter);
  if (wasBootDrive) {
    FilterExtension* expected = &filter;
    boot.bootDrive.compare_exchange_strong(expected, nullptr);
  }
  // The extension was built by placement new inside the device object, so its destructor is called
  // by hand, before IoDeleteDevice gives the memory back. The reference is dead from here.
  filter.~FilterExtension();
  kio::IoDeleteDevice(device);
}

NTSTATUS PowerHandler(FilterExtension& filter, kio::Irp* irp) {
  BootDriveState& boot = BootDrive();
  const auto& power = irp->stack.power;
  bool deviceSetPower = irp->stack.minorFunction == kio::IRP_MN_SET_POWER &&
                        power.type == kio::DevicePowerState;
  // A hibernating power-down asks the conversion to stop and holds the IRP until running clears,
  // looking every 200 ms. There is no test for the boot drive, so the IRP of another disk's filter
  // stops it too.
  if (deviceSetPower && power.shutdownType == kio::PowerActionHibernate && boot.running.load()) {
    boot.abort = true;
    while (boot.running.load()) std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  // Keys go at the power-down that follows a shutdown request. A power change for sleep without
  // that request leaves them, so the drive can still be read on resume.
  if (deviceSetPower && Driver().shutdown.load() && boot.bootDrive.load() == &filter &&
      filter.driveMounted.load()) {
    if (filter.queueStarted && filter.queue.IsRunning()) filter.queue.Stop();
    ReleaseBootDriveKeys(filter);
  }
  // Called before the remove lock is tried, so the next power IRP is let through on the refused
  // path as well.
  kio::PoStartNextPowerIrp(irp);
  NTSTATUS status = filter.removeLock.Acquire();
  if (!NT_SUCCESS(status)) return CompleteRequest(irp, status, 0);
  status = kio::PoCallDriver(filter.lowerDevice, irp);
  filter.removeLock.Release();
  return status;
}

// The remove lock taken here is given back once on each path: in the completion routine for start
// and usage notifications, by ReleaseAndWait for removal, and directly otherwise.
NTSTATUS PnpHandler(kio::DeviceObject* device, FilterExtension& filter, kio::Irp* irp) {
  NTSTATUS status = filter.removeLock.Acquire();
  if (!NT_SUCCESS(status)) return CompleteRequest(irp, status, 0);
  switch (irp->stack.minorFunction) {
    case kio::IRP_MN_START_DEVICE:
      // The unlock reads the disk, so it waits until the lower device has completed its start. The
      // captured filter stays valid meanwhile, because removal waits for the lock that is released
      // as the last step.
      kio::IoSetCompletionRoutine(irp, [&filter, device](kio::Irp* done) {
        if (done->pendingReturned) kio::IoMarkIrpPending(done);
        device->characteristics |= filter.lowerDevice->characteristics & kio::FILE_REMOVABLE_MEDIA;
        {
          kio::KMutexGuard guard(Driver().driverMutex);
          UnlockFromLoaderArguments(filter);
        }
        filter.removeLock.Release();
      });
      return PassDown(filter, irp);
    case kio::IRP_MN_REMOVE_DEVICE: {
      // Gives back this handler's own hold and waits for the other holders, so no request that
      // took the lock still uses the extension when it is torn down.
      filter.removeLock.ReleaseAndWait();
      status = PassDown(filter, irp);
      // The lower device may finish later than PassDown returns, so the final status is read from
      // the IRP after the wait, and before the filter is destroyed.
      irp->completed.Wait();
      status = irp->ioStatus.status;
      TearDownFilter(device);
      return status;
    }
    case kio::IRP_MN_DEVICE_USAGE_NOTIFICATION: {
      const auto& usage = irp->stack.usageNotification;
      BootDriveState& boot = BootDrive();
      // Dump and hibernation writes go through a dump driver's write routine, not through this
      // filter, and would land unencrypted. Dump files are therefore refused outright, hibernation
      // unless the hook is installed. A notification that the use has ended (inPath false) passes.
      if (usage.inPath) {
        bool dumpFile = usage.type == kio::DeviceUsageTypeDumpFile;
        bool hibernation = usage.type == kio::DeviceUsageTypeHibernation && !boot.hibernationHookInstalled;
        if (dumpFile || hibernation) {
          if (hibernation) ++boot.hibernationRefused;
          filter.removeLock.Release();
          return CompleteRequest(irp, STATUS_UNSUCCESSFUL, 0);
        }
      }
      // The pagable flag is set on the way down and taken back in the completion routine if the
      // lower device turns out not to be pagable: a device must not be pagable above one that is
      // not.
      if (!device->attachedDevice || (device->attachedDevice->flags & kio::DO_POWER_PAGABLE))
        device->flags |= kio::DO_POWER_PAGABLE;
      kio::IoSetCompletionRoutine(irp, [&filter, device](kio::Irp* done) {
        if (done->pendingReturned) kio::IoMarkIrpPending(done);
        if (!(filter.lowerDevice->flags & kio::DO_POWER_PAGABLE)) device->flags &= ~kio::DO_POWER_PAGABLE;
        filter.removeLock.Release();
      });
      return PassDown(filter, irp);
    }
    default:
      status = PassDown(filter, irp);
      filter.removeLock.Release();
      return status;
  }
}

}  // namespace

// The state outlives an unload of the driver, so ForgetBootLoaderArguments has to reset what a
// second load must not inherit.
BootDriveState& BootDrive() {
  static BootDriveState state;
  return state;
}

NTSTATUS ReadBootLoaderArguments() {
  uint8_t* mapped = kio::MmMapIoSpace(kLoaderArgumentsAddress, la::kSize);
  if (!mapped) return STATUS_INSUFFICIENT_RESOURCES;
  NTSTATUS status = STATUS_UNSUCCESSFUL;
  // Without the signature the memory is left untouched and nothing is copied. With it the source
  // is wiped right after the copy, so the password no longer lies in physical memory.
  if (std::memcmp(mapped + la::kSignature, la::kSignatureBytes, sizeof la::kSignatureBytes) == 0) {
    BootDriveState& boot = BootDrive();
    boot.loaderArguments.Resize(la::kSize);
    std::memcpy(boot.loaderArguments.data(), mapped, la::kSize);
    boot.loaderArgumentsFound = true;
    SecureWipe(mapped, la::kSize);
    status = STATUS_SUCCESS;
  }
  kio::MmUnmapIoSpace(mapped, la::kSize);
  return status;
}

void ReadBootDriveConfiguration(std::u16string_view serviceKey) {
  // Reset first, so a missing key or value leaves the drive without a journal instead of with the
  // offset of an earlier load.
  BootDrive().journalOffset = kNoArea;
  registry::RegKey key;
  if (registry::RegKey::Open(registry::Hive::LocalMachine, serviceKey, registry::Access::Read, key) !=
      ERROR_SUCCESS)
    return;
  uint64_t offset = 0;
  if (key.GetQword(u"BootJournalOffset", offset) == ERROR_SUCCESS) BootDrive().journalOffset = offset;
}

void BootDevicesStarted(kio::DriverObject*) {
  // The mutex keeps this wipe from running while a disk's unlock reads the same password. If a
  // boot drive was found, UnlockBootDrive has already wiped it.
  kio::KMutexGuard guard(Driver().driverMutex);
  if (!BootDrive().bootDrive.load()) WipeLoaderPassword();
}

// Leaves bootDrive alone: TearDownFilter clears it when the disk is removed.
void ForgetBootLoaderArguments() {
  BootDriveState& boot = BootDrive();
  RemoveHibernationHook();
  boot.loaderArguments.Clear();
  boot.loaderArgumentsFound = false;
  boot.filterAttached = false;
  boot.hibernationRefused = 0;
  boot.journalOffset = kNoArea;
  boot.driveLength = 0;
  boot.lastEncryptionResult = STATUS_SUCCESS;
}

NTSTATUS BootFilterAddDevice(kio::DriverObject* driver, kio::DeviceObject* physical) {
  kio::DeviceObject* device = nullptr;
  NTSTATUS status = kio::IoCreateDevice(driver, sizeof(FilterExtension), u"", kio::FILE_DEVICE_DISK, 0,
                                        false, &device);
  if (!NT_SUCCESS(status)) return status;
  auto* filter = new (device->deviceExtension) FilterExtension;
  kio::DeviceObject* lower = kio::IoAttachDeviceToDeviceStack(device, physical);
  if (!lower) {
    filter->~FilterExtension();
    kio::IoDeleteDevice(device);
    return STATUS_DEVICE_REMOVED;
  }
  filter->device = device;
  filter->lowerDevice = lower;
  filter->physicalDevice = physical;
  // The queue's fields are set before Start. It shares the filter's remove lock, which removal
  // waits on.
  filter->queue.filterMode = true;
  filter->queue.device = device;
  filter->queue.lowerDevice = lower;
  filter->queue.removeLock = &filter->removeLock;
  // Until the boot drive is known each disk may turn out to be it, so each gets a running queue.
  // Later disks need none, and BootFilterDispatch passes their requests down.
  if (!BootDrive().bootDrive.load()) {
    status = filter->queue.Start();
    if (!NT_SUCCESS(status)) {
      kio::IoDetachDevice(lower);
      filter->~FilterExtension();
      kio::IoDeleteDevice(device);
      return status;
    }
    filter->queueStarted = 1;
  }
  // Takes over the lower device's buffering flags, so requests arrive with their data in the form
  // the lower device expects.
  device->flags |= lower->flags & (kio::DO_BUFFERED_IO | kio::DO_DIRECT_IO | kio::DO_POWER_PAGABLE);
  device->flags &= ~kio::DO_DEVICE_INITIALIZING;
  BootDrive().filterAttached = true;
  return STATUS_SUCCESS;
}

NTSTATUS BootFilterDispatch(kio::DeviceObject* device, kio::Irp* irp) {
  FilterExtension& filter = FilterOf(device);
  switch (irp->stack.majorFunction) {
    case kio::IRP_MJ_READ:
    case kio::IRP_MJ_WRITE: {
      FilterExtension* boot = BootDrive().bootDrive.load();
      // While no boot drive is known, a filter uses its own queue. Once one is known, the others
      // pass requests straight down.
      if ((boot && boot != &filter) || !filter.queueStarted) return PassDown(filter, irp);
      NTSTATUS status = filter.queue.Enqueue(irp);
      // STATUS_PENDING means the queue has taken the IRP and will complete it. With another status
      // it was not taken and is completed here.
      if (status != STATUS_PENDING) return CompleteRequest(irp, status, 0);
      return status;
    }
    case kio::IRP_MJ_POWER:
      return PowerHandler(filter, irp);
    case kio::IRP_MJ_PNP:
      return PnpHandler(device, filter, irp);
    default:
      return PassDown(filter, irp);
  }
}

// Goes to the lower device directly, past the filter's own queue, so the bytes move as they lie on
// the disk, without encryption or decryption.
NTSTATUS BootDiskTransfer(FilterExtension& filter, bool write, uint64_t offset, uint8_t* data,
                          uint32_t length) {
  uint64_t done = 0;
  NTSTATUS status = kio::SendTransfer(filter.lowerDevice, nullptr, write, int64_t(offset), data, length, &done);
  if (NT_SUCCESS(status) && done != length) status = STATUS_END_OF_FILE;
  // A write counts as done only after a flush. The journal depends on this: a later step must not
  // reach the disk before an earlier one when the power fails.
  if (NT_SUCCESS(status) && write) {
    auto irp = kio::IoAllocateIrp();
    if (!irp) return STATUS_INSUFFICIENT_RESOURCES;
    irp->stack.majorFunction = kio::IRP_MJ_FLUSH_BUFFERS;
    kio::IoCallDriver(filter.lowerDevice, irp.get());
    irp->completed.Wait();
    status = irp->ioStatus.status;
  }
  return status;
}

NTSTATUS UnlockBootDrive(const uint32_t* expectedSaltCrc, FilterExtension& filter,
                         const HeaderPassword& password) {
  BootDriveState& boot = BootDrive();
  kio::PoolBlock area(kHeaderAreaSize, kPoolTag);
  if (!area) return STATUS_INSUFFICIENT_RESOURCES;
  NTSTATUS status = BootDiskTransfer(filter, false, kBootHeaderOffset, area.data(), kHeaderAreaSize);
  if (!NT_SUCCESS(status)) return status;
  // The salt's checksum picks the disk before the password is tried on its header. A null
  // expectedSaltCrc skips the comparison.
  uint32_t crc = Crc32(area.data(), kSaltSize);
  if (expectedSaltCrc && crc != *expectedSaltCrc) return STATUS_UNSUCCESSFUL;
  filter.saltCrc = crc;

  filter.headerContext = NewCryptoContext();
  if (!filter.headerContext) return STATUS_INSUFFICIENT_RESOURCES;
  std::span<const uint8_t, kHeaderAreaSize> header(area.data(), kHeaderAreaSize);
  if (HeaderUnlock(true, header, password, &filter.cryptoContext, filter.headerContext.get()) != kMountSuccess) {
    FreeCryptoContext(filter.headerContext);
    return STATUS_UNSUCCESSFUL;
  }
  const VolumeCryptoContext& ctx = *filter.cryptoContext;
  filter.queue.cryptoContext = filter.cryptoContext.get();
  // Both ends are inclusive: a start of 0x10000 and a size of 0x300000 give a last byte of
  // 0x30FFFF. A size of zero means no area.
  filter.configuredFirst = ctx.volumeSize ? ctx.encryptedAreaStart : kNoArea;
  filter.configuredLast = ctx.volumeSize ? ctx.encryptedAreaStart + ctx.volumeSize - 1 : kNoArea;
  filter.headerPresent = 1;
  filter.driveMounted = 1;
  filter.isBootDrive = 1;

  uint8_t length[8] = {};
  boot.driveLength = NT_SUCCESS(kio::SendDeviceControl(filter.lowerDevice, nullptr,
                                                       kio::IOCTL_DISK_GET_LENGTH_INFO, length, 0, 8))
                         ? LoadLe64(length)
                         : 0;
  // No request may see the area before a chunk that a cut left half done
  // is finished.
  bool paused = filter.queueStarted && NT_SUCCESS(filter.queue.PauseWhenIdle(0));
  // The part encrypted so far, which may be less than the configured area. With 0x200000 bytes
  // done from 0x10000 the queue's area ends at 0x20FFFF; with none done both ends are kNoArea.
  uint64_t encrypted = ctx.encryptedAreaSize;
  if (filter.configuredFirst != kNoArea && boot.journalOffset != kNoArea) {
    filter.queue.areaFirst = encrypted ? filter.configuredFirst : kNoArea;
    filter.queue.areaLast = encrypted ? filter.configuredFirst + encrypted - 1 : kNoArea;
    (void)CompleteBootJournal(filter);
  } else {
    filter.queue.areaFirst = encrypted && filter.configuredFirst != kNoArea ? filter.configuredFirst : kNoArea;
    filter.queue.areaLast = encrypted && filter.configuredFirst != kNoArea ? filter.configuredFirst + encrypted - 1
                                                                           : kNoArea;
  }
  if (paused) filter.queue.Resume();

  const uint8_t* args = boot.loaderArguments.empty() ? nullptr : boot.loaderArguments.data();
  // The loader's key data lies outside its argument block, at a 16-bit offset from the physical
  // base, so it is wiped separately. A length of zero means there is none.
  if (args && LoadLe16(args + la::kKeyDataLength) != 0) {
    size_t length = LoadLe16(args + la::kKeyDataLength);
    if (uint8_t* keyData = kio::MmMapIoSpace(kio::kPhysicalMemoryBase + LoadLe16(args + la::kKeyDataOffset),
                                             length)) {
      SecureWipe(keyData, length);
      kio::MmUnmapIoSpace(keyData, length);
    }
  }
  // Published after the contexts and the area are in place, because BootFilterDispatch loads this
  // pointer without the mutex and acts on it at once.
  boot.bootDrive = &filter;
  WipeLoaderPassword();
  if (!boot.hibernationHookInstalled) InstallHibernationHook();
  return STATUS_SUCCESS;
}

// The queue's raw pointer is cleared before the context it points to is freed. Both callers in
// this file stop the queue first. bootDrive stays set, which is why IsBootDriveMounted also looks
// at driveMounted.
void ReleaseBootDriveKeys(FilterExtension& filter) {
  filter.queue.cryptoContext = nullptr;
  FreeCryptoContext(filter.cryptoContext);
  FreeCryptoContext(filter.headerContext);
  filter.driveMounted = 0;
}

bool IsBootDriveMounted() {
  FilterExtension* boot = BootDrive().bootDrive.load();
  return boot && boot->driveMounted.load();
}

NTSTATUS ReportLoaderVersion(kio::Irp* irp) {
  BootDriveState& boot = BootDrive();
  if (!boot.loaderArgumentsFound.load()) return SetStatus(irp, STATUS_INVALID_PARAMETER, 0);
  std::memcpy(irp->systemBuffer, boot.loaderArguments.data() + la::kVersion, 2);
  return SetStatus(irp, STATUS_SUCCESS, 2);
}

NTSTATUS FillBootStatus(kio::Irp* irp) {
  namespace b = boot_drive_status;
  BootDriveState& boot = BootDrive();
  uint8_t* out = irp->systemBuffer;
  // Zeroed first, so without a boot drive the request still succeeds and the drive's fields read
  // as 0.
  std::memset(out, 0, b::kSize);
  StoreLe32(out + b::kFilterAttached, boot.filterAttached.load() ? 1 : 0);
  if (boot.loaderArgumentsFound.load()) std::memcpy(out + b::kLoaderVersion, boot.loaderArguments.data() + la::kVersion, 2);
  StoreLe32(out + b::kEncryptionRunning, boot.running.load() ? 1 : 0);
  StoreLe32(out + b::kEncryptionMode, boot.mode);
  StoreLe32(out + b::kWaitingForIdle, boot.waitingForIdle.load() ? 1 : 0);
  if (FilterExtension* f = boot.bootDrive.load()) {
    uint64_t currentFirst = f->queue.areaFirst.load();
    uint64_t currentLast = f->queue.areaLast.load();
    // During a conversion the end comes from liveEnd, a plain 64-bit value that progressLock
    // guards.
    if (boot.running.load()) {
      kio::SpinLockGuard lock(boot.progressLock);
      currentLast = boot.liveEnd;
    }
    StoreLe32(out + b::kKeysLoaded, f->driveMounted.load());
    StoreLe32(out + b::kHeaderPresent, f->headerPresent);
    StoreLe32(out + b::kHasEncryptedArea, currentFirst != kNoArea ? 1 : 0);
    StoreLe64(out + b::kDriveLength, boot.driveLength);
    StoreLe64(out + b::kConfiguredFirst, f->configuredFirst);
    StoreLe64(out + b::kConfiguredLast, f->configuredLast);
    StoreLe64(out + b::kCurrentFirst, currentFirst);
    StoreLe64(out + b::kCurrentLast, currentLast);
    StoreLe32(out + b::kSaltCrc, f->saltCrc);
    StoreLe32(out + b::kHibernationRefused, boot.hibernationRefused.load());
  }
  return SetStatus(irp, STATUS_SUCCESS, b::kSize);
}

NTSTATUS FillBootVolumeProperties(kio::Irp* irp) {
  namespace v = volume_properties;
  uint8_t* out = irp->systemBuffer;
  std::memset(out, 0, v::kSize);
  FilterExtension* f = BootDrive().bootDrive.load();
  if (!f) return SetStatus(irp, STATUS_INVALID_PARAMETER, 0);
  if (f->configuredFirst != kNoArea) StoreLe64(out + v::kVolumeSize, f->configuredLast - f->configuredFirst + 1);
  // The context is gone once the keys are released; the cipher fields then stay zero while sizes
  // and byte counts are still reported.
  if (const VolumeCryptoContext* ctx = f->cryptoContext.get()) {
    StoreLe32(out + v::kAlgorithm, uint32_t(ctx->algorithm));
    StoreLe32(out + v::kMode, uint32_t(ctx->mode));
    StoreLe32(out + v::kPrf, uint32_t(ctx->prf));
    StoreLe32(out + v::kIterations, uint32_t(ctx->iterations));
    StoreLe64(out + v::kVolumeCreationTime, ctx->volumeCreationTime);
    StoreLe64(out + v::kHeaderCreationTime, ctx->headerTime);
  }
  StoreLe64(out + v::kBytesRead, f->queue.BytesRead());
  StoreLe64(out + v::kBytesWritten, f->queue.BytesWritten());
  return SetStatus(irp, STATUS_SUCCESS, v::kSize);
}

NTSTATUS ReportBootCipherName(kio::Irp* irp) {
  FilterExtension* f = BootDrive().bootDrive.load();
  if (!f || !f->driveMounted.load() || !f->cryptoContext) return SetStatus(irp, STATUS_INVALID_PARAMETER, 0);
  std::memset(irp->systemBuffer, 0, kBootCipherNameSize);
  std::string name = AlgorithmName(f->cryptoContext->algorithm);
  // At most kBootCipherNameSize - 1 bytes are copied over the zeroed buffer, so the name ends in a
  // zero byte even when it is cut short.
  std::memcpy(irp->systemBuffer, name.data(), std::min(name.size(), kBootCipherNameSize - 1));
  return SetStatus(irp, STATUS_SUCCESS, kBootCipherNameSize);
}

}  // namespace Norvane::driver
