/*
 * Brings the driver up, answers the requests sent to it and takes it down again. DriverEntry
 * points the major functions at DispatchIrp, which hands boot filter requests to
 * BootFilterDispatch, queues volume I/O for the volume's worker and passes control codes to
 * ControlIoctlHandler. That handler checks the buffer size, runs a helper that reads its request
 * from the system buffer and writes any reply into the same buffer, and ends in CompleteRequest.
 * The state shared between requests sits in Driver(). ListMounted, QueryVolumeInfo and
 * AnyVolumeMounted walk the device list without locking, so their caller must hold driverMutex.
 */
#include "driver/control/control_device.h"

#include <chrono>
#include <cstring>
#include <thread>

#include "driver/control/boot_drive.h"
#include "driver/control/driver_state.h"
#include "driver/control/volume_control.h"
#include "driver/control/volume_mount.h"
#include "driver/interface/control_interface.h"
#include "platform/byte_order.h"
#include "platform/kio/bug_check.h"
#include "platform/kio/file_io.h"
#include "platform/kio/ioctl_codes.h"
#include "platform/kio/pool.h"
#include "platform/registry.h"
#include "platform/secret_buffer.h"

namespace Norvane::driver {
namespace {

using namespace kio;

constexpr char16_t kMountManagerName[] = u"\\Device\\MountPointManager";
constexpr char kMarker[] = "Norvane";
constexpr size_t kMarkerLength = 7;
// The marker is looked for at offsets 0 to 504 of the first sector.
constexpr size_t kLastMarkerOffset = 504;

// Bug-check sites (first parameter of bug check 0x29).
constexpr uint64_t kSiteUnloadWithBootDrive = 0x101;

// Reads "Start" of the service key; true when it is REG_DWORD 0.
bool ServiceStartsAtBoot(std::u16string_view serviceKey, NTSTATUS& status) {
  // A missing key or value is an ordinary "no" and leaves the status at success. Only a failed
  // allocation sets an error, and DriverEntry then gives up loading instead of going on as a
  // non-boot driver.
  status = STATUS_SUCCESS;
  registry::RegKey key;
  if (registry::RegKey::Open(registry::Hive::LocalMachine, serviceKey, registry::Access::Read, key) !=
      ERROR_SUCCESS)
    return false;
  uint32_t type = 0, size = 0;
  // The first query passes no buffer and only learns the size; the second one fetches the data
  // into a block of that size.
  if (key.QueryValue(u"Start", &type, nullptr, &size) != ERROR_SUCCESS || size == 0) return false;
  PoolBlock value(size, kPoolTag);
  if (!value) {
    status = STATUS_INSUFFICIENT_RESOURCES;
    return false;
  }
  if (key.QueryValue(u"Start", &type, value.data(), &size) != ERROR_SUCCESS) return false;
  // The order matters: the size is known to be 4 before LoadLe32 reads four bytes. A 2-byte value
  // gives false without being read.
  return type == registry::REG_DWORD && size == 4 && LoadLe32(value.data()) == 0;
}

// The path at offset 0 of a request; false when the field holds no NUL.
bool RequestPath(const uint8_t* buffer, std::u16string& path) {
  return ReadPathField({buffer, kPathBytes}, path);
}

// Answers in one of two ways. Without the marker flag the caller gets the exact status of the
// open. With it, the result is either success, meaning the marker was found, or
// STATUS_NO_SUCH_DEVICE for every failure from the open onwards.
NTSTATUS TestOpenPath(Irp* irp) {
  uint8_t* buffer = irp->systemBuffer;
  std::u16string path;
  if (!RequestPath(buffer, path)) return STATUS_INVALID_PARAMETER;
  bool lookForMarker = LoadLe32(buffer + device_path_query::kFields) != 0;
  KFile file;
  // Unbuffered access needs sector-aligned offsets and lengths, which is why the read below starts
  // at 0 and asks for 512 bytes even though the marker is short.
  NTSTATUS status = KFile::Open(path, GENERIC_READ | SYNCHRONIZE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                FILE_SYNCHRONOUS_IO_NONALERT | FILE_RANDOM_ACCESS |
                                    FILE_NO_INTERMEDIATE_BUFFERING,
                                file);
  if (!lookForMarker) return status;
  if (!NT_SUCCESS(status)) return STATUS_NO_SUCH_DEVICE;
  PoolBlock sector(512, kPoolTag);
  if (!sector) return STATUS_NO_SUCH_DEVICE;
  uint32_t read = 0;
  if (!NT_SUCCESS(file.Read(0, sector.data(), 512, &read))) return STATUS_NO_SUCH_DEVICE;
  // The second condition handles a short read: with 100 bytes read, the last offset tried is 93,
  // so bytes that were not filled in are never compared. After a full read the limit of 504 ends
  // the loop first.
  for (size_t at = 0; at <= kLastMarkerOffset && at + kMarkerLength <= read; ++at)
    if (std::memcmp(sector.data() + at, kMarker, kMarkerLength) == 0) return STATUS_SUCCESS;
  return STATUS_NO_SUCH_DEVICE;
}

// Asks for the extended partition record first and falls back to the older request when the device
// refuses it. The caller gets the older layout in both cases, plus a separate flag that says
// whether the disk is GPT.
NTSTATUS QueryPartition(Irp* irp, uint64_t& information) {
  namespace q = device_path_query;
  namespace x = partition_info_ex;
  namespace pi = partition_info;
  uint8_t* buffer = irp->systemBuffer;
  information = 0;
  std::u16string path;
  if (!RequestPath(buffer, path)) return STATUS_INVALID_PARAMETER;
  std::unique_ptr<FileObject> file;
  DeviceObject* device = nullptr;
  NTSTATUS status = GetDeviceObjectPointer(path, FILE_READ_ATTRIBUTES, file, &device);
  if (!NT_SUCCESS(status)) return status;
  // The extended record has another layout than the reply, so it lands in a local array and is
  // copied over field by field.
  uint8_t ex[x::kSize] = {};
  uint8_t* out = buffer + q::kFields;
  status = SendDeviceControl(device, file.get(), IOCTL_DISK_GET_PARTITION_INFO_EX, ex, 0, sizeof ex);
  if (NT_SUCCESS(status)) {
    std::memset(out, 0, pi::kSize);
    std::memcpy(out + pi::kStartingOffset, ex + x::kStartingOffset, 8);
    std::memcpy(out + pi::kPartitionLength, ex + x::kPartitionLength, 8);
    std::memcpy(out + pi::kPartitionNumber, ex + x::kPartitionNumber, 4);
    bool gpt = LoadLe32(ex + x::kStyle) == PARTITION_STYLE_GPT;
    // A GPT partition has no one-byte MBR type, so the field keeps the zero from the memset and
    // the caller must look at the GPT flag.
    if (!gpt) out[pi::kPartitionType] = ex[x::kMbrType];
    StoreLe32(buffer + q::kPartitionGpt, gpt ? 1 : 0);
  } else {
    // The older record already has the reply's layout and goes straight into the buffer. It cannot
    // describe GPT, hence the fixed 0 in the flag.
    status = SendDeviceControl(device, file.get(), IOCTL_DISK_GET_PARTITION_INFO, out, 0, pi::kSize);
    StoreLe32(buffer + q::kPartitionGpt, 0);
  }
  CloseFileObject(file);
  information = q::kPartitionSize;
  return status;
}

NTSTATUS QueryGeometry(Irp* irp, uint64_t& information) {
  uint8_t* buffer = irp->systemBuffer;
  information = 0;
  std::u16string path;
  if (!RequestPath(buffer, path)) return STATUS_INVALID_PARAMETER;
  std::unique_ptr<FileObject> file;
  DeviceObject* device = nullptr;
  NTSTATUS status = GetDeviceObjectPointer(path, FILE_READ_ATTRIBUTES, file, &device);
  if (!NT_SUCCESS(status)) return status;
  status = SendDeviceControl(device, file.get(), IOCTL_DISK_GET_DRIVE_GEOMETRY,
                             buffer + device_path_query::kFields, 0, disk_geometry::kSize);
  // The device pointer came with this file object and is used only until the file object is
  // closed, so the close has to follow the last control request.
  CloseFileObject(file);
  information = device_path_query::kGeometrySize;
  return status;
}

// Running out of time is not an error for the caller: the request succeeds, and kMeasureTimedOut
// set to 1 says that the size comes from a measurement that was cut short. On other failures the
// status is passed on with no reply bytes.
NTSTATUS MeasureSize(Irp* irp, uint64_t& information) {
  namespace q = device_path_query;
  uint8_t* buffer = irp->systemBuffer;
  information = 0;
  std::u16string path;
  if (!RequestPath(buffer, path)) return STATUS_INVALID_PARAMETER;
  std::unique_ptr<FileObject> file;
  DeviceObject* device = nullptr;
  NTSTATUS status = GetDeviceObjectPointer(path, FILE_READ_ATTRIBUTES, file, &device);
  if (!NT_SUCCESS(status)) return status;
  uint64_t size = 0;
  status = MeasureDeviceSize(device, file.get(), size);
  CloseFileObject(file);
  // STATUS_TIMEOUT is tested by name because it must be told apart from a finished measurement,
  // which sets the flag to 0.
  if (status == STATUS_TIMEOUT || NT_SUCCESS(status)) {
    StoreLe64(buffer + q::kFields, size);
    StoreLe32(buffer + q::kMeasureTimedOut, status == STATUS_TIMEOUT ? 1 : 0);
    information = q::kMeasureSize;
    return STATUS_SUCCESS;
  }
  return status;
}

NTSTATUS ListMounted(Irp* irp) {
  namespace l = mounted_volume_list;
  uint8_t* out = irp->systemBuffer;
  // The whole block is returned, so it is cleared first: slots of drives that are not listed read
  // as zero and nothing of the request is left in them.
  std::memset(out, 0, l::kSize);
  uint32_t mask = 0;
  for (DeviceObject* device = FirstDevice(Driver().driverObject); device; device = NextDevice(device)) {
    VolumeExtension* volume = MountedVolume(device);
    // Volumes the requester may not see are left out without a trace; their bit in the mask stays
    // 0 as if the drive were free.
    if (!volume || !VolumeVisibleTo(*volume, irp->requester)) continue;
    int d = volume->driveNumber;
    // The number is used as a shift count and an array index, so it must be in range before
    // either. The mask has 32 bits, so kDriveCount must not grow past 32.
    if (d < 0 || d >= kDriveCount) continue;
    // Each array is indexed by drive number. Drive 2 sets mask bit 4, puts its size at kSizes + 16
    // and its algorithm at kAlgorithms + 8.
    mask |= 1u << d;
    WritePathField({out + l::kPaths + d * kPathBytes, kPathBytes}, volume->storedPath);
    StoreLe64(out + l::kSizes + d * 8, volume->volumeSize);
    const VolumeCryptoContext* ctx = volume->cryptoContext.get();
    StoreLe32(out + l::kAlgorithms + d * 4, ctx ? uint32_t(ctx->algorithm) : 0);
    uint32_t type = 0;
    // Type codes: 1 is a hidden volume, 2 an outer volume with protection on, 3 the same after a
    // protected write was seen, 0 anything else. The write test comes before the plain protection
    // test; the other way round, 3 would be hidden behind 2.
    if (ctx && ctx->hiddenVolume) type = 1;
    else if (ctx && ctx->protectedWriteSeen) type = 3;
    else if (ctx && ctx->protectHiddenVolume) type = 2;
    StoreLe32(out + l::kTypes + d * 4, type);
  }
  StoreLe32(out + l::kMask, mask);
  return STATUS_SUCCESS;
}

NTSTATUS QueryVolumeInfo(Irp* irp, uint64_t& information) {
  namespace v = volume_properties;
  uint8_t* out = irp->systemBuffer;
  information = 0;
  int32_t drive = int32_t(LoadLe32(out + v::kDriveNumber));
  for (DeviceObject* device = FirstDevice(Driver().driverObject); device; device = NextDevice(device)) {
    VolumeExtension* volume = MountedVolume(device);
    // A volume the requester may not see is skipped just like a wrong drive number, so both end in
    // STATUS_INVALID_PARAMETER and the caller cannot tell them apart.
    if (!volume || volume->driveNumber != drive || !VolumeVisibleTo(*volume, irp->requester)) continue;
    const VolumeCryptoContext* ctx = volume->cryptoContext.get();
    // Clearing starts at kMountSequence so that the fields before it stay as the caller sent them.
    // Without a crypto context, the fields set in the block below remain zero.
    std::memset(out + v::kMountSequence, 0, v::kSize - v::kMountSequence);
    StoreLe32(out + v::kMountSequence, uint32_t(volume->mountSequence));
    WritePathField({out + v::kPath, kPathBytes}, volume->storedPath);
    StoreLe64(out + v::kVolumeSize, volume->volumeSize);
    if (ctx) {
      StoreLe32(out + v::kAlgorithm, uint32_t(ctx->algorithm));
      StoreLe32(out + v::kMode, uint32_t(ctx->mode));
      StoreLe32(out + v::kPrf, uint32_t(ctx->prf));
      StoreLe32(out + v::kIterations, uint32_t(ctx->iterations));
      StoreLe32(out + v::kHidden, ctx->hiddenVolume ? 1 : 0);
      StoreLe64(out + v::kVolumeCreationTime, ctx->volumeCreationTime);
      StoreLe64(out + v::kHeaderCreationTime, ctx->headerTime);
      // This scale differs from the type codes in ListMounted: 0 is no protection, 1 is protection
      // on, 2 is protection on with a protected write seen.
      uint32_t protection = !ctx->protectHiddenVolume ? 0 : ctx->protectedWriteSeen ? 2 : 1;
      StoreLe32(out + v::kHiddenProtection, protection);
    }
    StoreLe32(out + v::kReadOnly, volume->readOnly ? 1 : 0);
    uint64_t read = 0, written = 0;
    VolumeByteTotals(*volume, read, written);
    StoreLe64(out + v::kBytesRead, read);
    StoreLe64(out + v::kBytesWritten, written);
    information = v::kSize;
    return STATUS_SUCCESS;
  }
  return STATUS_INVALID_PARAMETER;
}

bool AnyVolumeMounted() {
  for (DeviceObject* device = FirstDevice(Driver().driverObject); device; device = NextDevice(device))
    if (MountedVolume(device)) return true;
  return false;
}

// Reports on two levels: the NTSTATUS covers the request itself, while the outcome of the mount
// goes into kResult. A refused password length therefore returns STATUS_SUCCESS with
// kResultHeaderNotOpened in the block.
NTSTATUS MountVolume(DeviceObject* device, Irp* irp, uint64_t& information) {
  namespace m = mount_request;
  uint8_t* request = irp->systemBuffer;
  information = 0;
  NTSTATUS status;
  std::u16string path;
  int32_t length = int32_t(LoadLe32(request + m::kPassword + header_password::kLength));
  int32_t hiddenLength = int32_t(LoadLe32(request + m::kHiddenPassword + header_password::kLength));
  if (!RequestPath(request + m::kPath, path)) {
    status = STATUS_INVALID_PARAMETER;
  } else if (length > header_password::kMaxLength || hiddenLength > header_password::kMaxLength) {
    // A password record that overruns its block is never used.
    StoreLe32(request + m::kResult, uint32_t(kResultHeaderNotOpened));
    status = STATUS_SUCCESS;
    information = m::kSize;
  } else {
    status = HandleMountRequest(device->driverObject, request);
    information = m::kSize;
  }
  // The request block is also the reply, so both password records are wiped on every path before
  // the caller completes the request. The wipe must stay after HandleMountRequest, which is handed
  // the same block.
  SecureWipe(request + m::kPassword, header_password::kSize);
  SecureWipe(request + m::kHiddenPassword, header_password::kSize);
  return status;
}

// A dismount without force may find handles that were just closed still
// counted (the kernel sends their release after close() returned): it is
// tried again for a while, each time under the mutex, never waiting in it.
template <class Attempt>
int32_t RetriedWhileFilesOpen(bool force, Attempt attempt) {
  constexpr auto kReleaseWait = std::chrono::seconds(1);
  const auto deadline = std::chrono::steady_clock::now() + kReleaseWait;
  // The attempt runs at least once, and a forced one exactly once. Otherwise only kResultFilesOpen
  // is retried, with 10 ms pauses, until a second has passed; the deadline is checked after an
  // attempt, so the last result is the one returned.
  for (;;) {
    int32_t result = attempt();
    if (force || result != kResultFilesOpen || std::chrono::steady_clock::now() >= deadline) return result;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace

// For use in pairs with no return in between, as nothing releases the mutex on an early exit. The
// control codes below release it before they complete the request.
void AcquireDriverMutex() { Driver().driverMutex.Acquire(); }
void ReleaseDriverMutex() { Driver().driverMutex.Release(); }

// The access check is left to the system: being able to open the mount manager for reading and
// writing counts as proof. Any failure of the open, whatever its cause, means no.
bool CallerIsAdministrator() {
  KFile file;
  if (!NT_SUCCESS(KFile::Open(kMountManagerName, GENERIC_READ | GENERIC_WRITE,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                              FILE_SYNCHRONOUS_IO_NONALERT, file)))
    return false;
  file.Close();
  return true;
}

// The status is returned from the parameter and not read back from the request, which must not be
// touched once IoCompleteRequest has been called. Each request must pass through here just once.
NTSTATUS CompleteRequest(Irp* irp, NTSTATUS status, uint64_t information) {
  irp->ioStatus = {status, information};
  IoCompleteRequest(irp);
  return status;
}

NTSTATUS DriverEntry(DriverObject* driver, std::u16string_view serviceKey) {
  DriverState& state = Driver();
  state.driverObject = driver;
  NTSTATUS status;
  // Sets status as well as giving the answer, so the check after this block also catches a failed
  // allocation in the registry lookup.
  if (ServiceStartsAtBoot(serviceKey, status)) {
    (void)ReadBootLoaderArguments();
    ReadBootDriveConfiguration(serviceKey);
    driver->addDevice = BootFilterAddDevice;
    driver->bootReinitialize = BootDevicesStarted;
    state.bootFilterMode = true;
  }
  if (status == STATUS_SUCCESS) {
    // The dispatch table is filled before the control device exists, because requests can arrive
    // as soon as there is a device to open.
    driver->majorFunction.fill(DispatchIrp);
    driver->driverUnload = DriverUnload;
    status = CreateControlDevice(driver);
  }
  if (!NT_SUCCESS(status)) {
    // The driver does not load.
    ForgetBootLoaderArguments();
    state.driverObject = nullptr;
    state.bootFilterMode = false;
  }
  return status;
}

// The device is published in Driver().controlDevice only when both it and its link exist. If the
// link fails the device is deleted again, so a failed call leaves neither behind.
NTSTATUS CreateControlDevice(DriverObject* driver) {
  DeviceObject* device = nullptr;
  // The extension holds no more than a DeviceKind. Code that gets a device must check its kind
  // before treating the extension as a VolumeExtension.
  NTSTATUS status = IoCreateDevice(driver, sizeof(DeviceKind), kControlDeviceName, FILE_DEVICE_UNKNOWN,
                                   0, false, &device);
  if (!NT_SUCCESS(status)) return status;
  device->flags |= DO_DIRECT_IO;
  device->alignmentRequirement = FILE_WORD_ALIGNMENT;
  static_cast<DeviceKind*>(device->deviceExtension)->isControlDevice = 1;
  status = IoCreateSymbolicLink(kControlLinkName, kControlDeviceName);
  if (!NT_SUCCESS(status)) {
    IoDeleteDevice(device);
    return status;
  }
  // A device that still carries this flag cannot be opened, so it is cleared last, when setup is
  // complete.
  device->flags &= ~DO_DEVICE_INITIALIZING;
  // Shutdown notification: the daemon sends the control device the shutdown
  // request itself when the system goes down.
  Driver().controlDevice = device;
  return STATUS_SUCCESS;
}

NTSTATUS DispatchIrp(DeviceObject* device, Irp* irp) {
  const DeviceKind& kind = KindOf(device);
  uint8_t major = irp->stack.majorFunction;
  // Comes first because the filter handles all major functions itself, including those the code
  // below would answer or refuse.
  if (kind.isFilterDevice) return BootFilterDispatch(device, irp);
  bool dataRequest = major == IRP_MJ_READ || major == IRP_MJ_WRITE || major == IRP_MJ_FLUSH_BUFFERS ||
                     major == IRP_MJ_DEVICE_CONTROL;
  if (!kind.isControlDevice) {
    // A volume being dismounted takes no request; the others go to the
    // volume's worker in the order they came.
    if (dataRequest || major == IRP_MJ_SHUTDOWN) return QueueVolumeRequest(device, irp);
    if (major == IRP_MJ_CREATE) {
      // A volume opens for those its codes answer: its owner and administrators.
      const auto* volume = static_cast<const VolumeExtension*>(device->deviceExtension);
      // The extension size is tested before the signature is read, since a smaller extension would
      // be read past its end. Only then can the visibility check rely on the volume's fields.
      if (device->extensionSize >= sizeof(VolumeExtension) && volume->signature == kVolumeSignature &&
          !VolumeVisibleTo(*volume, irp->requester))
        return CompleteRequest(irp, STATUS_ACCESS_DENIED, 0);
    }
    if (major == IRP_MJ_CREATE || major == IRP_MJ_CLOSE || major == IRP_MJ_CLEANUP)
      return CompleteRequest(irp, STATUS_SUCCESS, 0);
    return CompleteRequest(irp, STATUS_INVALID_DEVICE_REQUEST, 0);
  }
  switch (major) {
    case IRP_MJ_DEVICE_CONTROL:
      return ControlIoctlHandler(device, irp);
    case IRP_MJ_SHUTDOWN:
      // Both results are dropped, so shutdown is reported as done whatever they are. The dismount
      // is forced and made as the system, not as the sender of the request.
      Driver().shutdown = true;
      (void)AbortBootEncryption();
      (void)DismountEveryVolume(device, true, Requester::System());
      return CompleteRequest(irp, STATUS_SUCCESS, 0);
    case IRP_MJ_CREATE:
    case IRP_MJ_CLOSE:
    case IRP_MJ_CLEANUP:
      return CompleteRequest(irp, STATUS_SUCCESS, 0);
    default:
      return CompleteRequest(irp, STATUS_INVALID_DEVICE_REQUEST, 0);
  }
}

// Serves the control codes. Most cases put their answer in the buffer and return its length as
// information; some use the status alone as the answer, with STATUS_PIPE_EMPTY meaning "empty" or
// "not set".
NTSTATUS ControlIoctlHandler(DeviceObject* device, Irp* irp) {
  const auto& io = irp->stack.deviceIoControl;
  uint8_t* buffer = irp->systemBuffer;
  uint32_t code = io.ioControlCode;
  // The cases below use fixed buffer offsets without checking lengths again. A code without an
  // entry skips this test, so a new code that touches the buffer needs an entry with its size.
  if (const CodeSize* need = FindCodeSize(code)) {
    uint32_t have = need->input ? io.inputBufferLength : io.outputBufferLength;
    if (have < need->size) return CompleteRequest(irp, STATUS_BUFFER_TOO_SMALL, 0);
  }
  DriverState& state = Driver();
  uint64_t information = 0;
  NTSTATUS status;
  switch (code) {
    case IOCTL_QUERY_DRIVER_VERSION:
    case IOCTL_LEGACY_QUERY_DRIVER_VERSION:
      StoreLe32(buffer, kDriverVersion);
      return CompleteRequest(irp, STATUS_SUCCESS, 4);
    case IOCTL_LEGACY_QUERY_MOUNTED:
      // A fixed answer with all 32 bits set; the device list is not consulted. The real mask comes
      // from IOCTL_LIST_MOUNTED.
      StoreLe32(buffer, 0xFFFFFFFF);
      return CompleteRequest(irp, STATUS_SUCCESS, 4);
    case IOCTL_QUERY_LOADER_VERSION:
      AcquireDriverMutex();
      status = ReportLoaderVersion(irp);
      ReleaseDriverMutex();
      // The byte count is taken from the request, where the callee has to leave it, because the
      // function returns only a status. The boot queries further down work the same way.
      return CompleteRequest(irp, status, irp->ioStatus.information);
    case IOCTL_MOUNT_VOLUME:
      status = MountVolume(device, irp, information);
      return CompleteRequest(irp, status, information);
    case IOCTL_DISMOUNT_VOLUME: {
      namespace d = dismount_request;
      int32_t drive = int32_t(LoadLe32(buffer + d::kDriveNumber));
      bool force = LoadLe32(buffer + d::kForce) != 0;
      int32_t result = RetriedWhileFilesOpen(force, [&] {
        // Stays in place when no volume matches, and also when the drive belongs to someone the
        // requester may not see. The caller finds it in kResult, as the request itself succeeds.
        int32_t one = kResultNoSuchDrive;
        KMutexGuard guard(state.driverMutex);
        for (DeviceObject* dev = FirstDevice(state.driverObject); dev; dev = NextDevice(dev)) {
          VolumeExtension* volume = MountedVolume(dev);
          if (volume && volume->driveNumber == drive && VolumeVisibleTo(*volume, irp->requester)) {
            one = DismountOneVolume(dev, force);
            // The list is left at once after the dismount, so the walk never steps on from a
            // device that was just dismounted.
            break;
          }
        }
        return one;
      });
      StoreLe32(buffer + d::kResult, uint32_t(result));
      return CompleteRequest(irp, STATUS_SUCCESS, d::kSize);
    }
    case IOCTL_DISMOUNT_ALL: {
      namespace d = dismount_request;
      bool force = LoadLe32(buffer + d::kForce) != 0;
      int32_t result =
          RetriedWhileFilesOpen(force, [&] { return DismountEveryVolume(device, force, irp->requester); });
      StoreLe32(buffer + d::kResult, uint32_t(result));
      return CompleteRequest(irp, STATUS_SUCCESS, d::kSize);
    }
    case IOCTL_LIST_MOUNTED:
      AcquireDriverMutex();
      status = ListMounted(irp);
      ReleaseDriverMutex();
      return CompleteRequest(irp, status, mounted_volume_list::kSize);
    case IOCTL_QUERY_VOLUME_INFO:
      AcquireDriverMutex();
      status = QueryVolumeInfo(irp, information);
      ReleaseDriverMutex();
      return CompleteRequest(irp, status, information);
    case IOCTL_QUERY_OPEN_COUNT:
      StoreLe32(buffer, uint32_t(state.controlDevice->referenceCount.load()));
      return CompleteRequest(irp, STATUS_SUCCESS, 4);
    case IOCTL_QUERY_STALE_DELETE:
      StoreLe32(buffer, state.staleDeleteFlag.load());
      return CompleteRequest(irp, STATUS_SUCCESS, 4);
    case IOCTL_QUERY_ANY_MOUNTED: {
      AcquireDriverMutex();
      // Unlike the list, this counts volumes of all users and the boot drive, and gives away only
      // yes or no.
      bool any = AnyVolumeMounted() || IsBootDriveMounted();
      ReleaseDriverMutex();
      StoreLe32(buffer, any ? 1 : 0);
      return CompleteRequest(irp, STATUS_SUCCESS, 4);
    }
    case IOCTL_QUERY_CACHE_STATE: {
      // The caller's own cache; the map of caches changes under the mutex,
      // so it is read under it too. No entry is an empty cache.
      AcquireDriverMutex();
      auto it = state.passwordCaches.find(irp->requester.uid);
      bool empty = it == state.passwordCaches.end() || PasswordCacheEmpty(*it->second);
      ReleaseDriverMutex();
      return CompleteRequest(irp, empty ? STATUS_PIPE_EMPTY : STATUS_SUCCESS, 0);
    }
    case IOCTL_CLEAR_PASSWORD_CACHE:
      AcquireDriverMutex();
      // An administrator clears the caches of all users, anyone else only the one under their own
      // uid. Having no cache is not an error.
      if (IsAdministrator(irp->requester)) {
        WipeAllPasswordCaches();
      } else if (auto it = state.passwordCaches.find(irp->requester.uid); it != state.passwordCaches.end()) {
        WipePasswordCache(*it->second);
      }
      ReleaseDriverMutex();
      return CompleteRequest(irp, STATUS_SUCCESS, 0);
    case IOCTL_TEST_OPEN_PATH:
      return CompleteRequest(irp, TestOpenPath(irp), 0);
    case IOCTL_QUERY_PARTITION:
      status = QueryPartition(irp, information);
      return CompleteRequest(irp, status, information);
    case IOCTL_QUERY_GEOMETRY:
      status = QueryGeometry(irp, information);
      return CompleteRequest(irp, status, information);
    case IOCTL_MEASURE_DEVICE_SIZE:
      status = MeasureSize(irp, information);
      return CompleteRequest(irp, status, information);
    case IOCTL_RESOLVE_LINK: {
      std::u16string link;
      if (!RequestPath(buffer, link)) return CompleteRequest(irp, STATUS_INVALID_PARAMETER, 0);
      status = ResolveSymbolicLink(link, buffer + device_path_query::kFields, kPathBytes);
      return CompleteRequest(irp, status, device_path_query::kResolveLinkSize);
    }
    case IOCTL_QUERY_BOOT_STATUS:
    case IOCTL_QUERY_BOOT_VOLUME_INFO:
    case IOCTL_QUERY_BOOT_CIPHER_NAME:
    case IOCTL_REFRESH_BOOT_HEADER:
      AcquireDriverMutex();
      // The last branch has no test of its own: a code added to the case labels above but not to
      // this chain would run RefreshBootHeader.
      status = code == IOCTL_QUERY_BOOT_STATUS        ? FillBootStatus(irp)
               : code == IOCTL_QUERY_BOOT_VOLUME_INFO ? FillBootVolumeProperties(irp)
               : code == IOCTL_QUERY_BOOT_CIPHER_NAME ? ReportBootCipherName(irp)
                                                      : RefreshBootHeader(irp);
      ReleaseDriverMutex();
      return CompleteRequest(irp, status, irp->ioStatus.information);
    case IOCTL_START_BOOT_ENCRYPTION:
      AcquireDriverMutex();
      status = StartBootEncryption(irp);
      ReleaseDriverMutex();
      return CompleteRequest(irp, status, 0);
    case IOCTL_ABORT_BOOT_ENCRYPTION:
      AcquireDriverMutex();
      status = AbortBootEncryption();
      ReleaseDriverMutex();
      return CompleteRequest(irp, status, 0);
    case IOCTL_QUERY_BOOT_RESULT:
      return CompleteRequest(irp, LastBootEncryptionResult(), 0);
    case IOCTL_QUERY_ADMIN_FLAG:
      return CompleteRequest(irp, state.administratorFlag.load() ? STATUS_SUCCESS : STATUS_PIPE_EMPTY, 0);
    case IOCTL_SET_ADMIN_FLAG:
      if (!CallerIsAdministrator()) return CompleteRequest(irp, STATUS_ACCESS_DENIED, 0);
      state.administratorFlag = 1;
      return CompleteRequest(irp, STATUS_SUCCESS, 0);
    default:
      return CompleteRequest(irp, STATUS_INVALID_DEVICE_REQUEST, 0);
  }
}

// Volumes are dismounted before their devices are removed, and the shared state is reset last so
// that a later DriverEntry starts from a clean slate.
void DriverUnload(DriverObject* driver) {
  DriverState& state = Driver();
  if (driver->deviceObject) (void)DismountEveryVolume(driver->deviceObject, true, Requester::System());
  // RemoveVolumeDevice supplies the next device, since the removed one can no longer be asked for
  // its successor.
  for (DeviceObject* device = FirstDevice(driver); device;) device = RemoveVolumeDevice(device);
  AcquireDriverMutex();
  WipeAllPasswordCaches();
  ReleaseDriverMutex();
  // Unloading with the boot drive still mounted would take away the code its I/O depends on, so
  // the system is stopped here; KeBugCheckEx does not return.
  if (IsBootDriveMounted()) KeBugCheckEx(SECURITY_SYSTEM, kSiteUnloadWithBootDrive, 0, 0, 0);
  ForgetBootLoaderArguments();
  state.controlDevice = nullptr;
  state.driverObject = nullptr;
  state.bootFilterMode = false;
  state.shutdown = false;
  state.administratorFlag = 0;
  state.staleDeleteFlag = 0;
  state.mountSequence = 0;
}

}  // namespace Norvane::driver
