// The I/O manager and object namespace: driver and device objects, file
// objects, I/O request packets, names and symbolic links.
//
// Names follow the kernel's: "\Device\X" for devices, "\??\X" (also written
// "\DosDevices\X") for links that user-mode names reach, compared without
// regard to ASCII case. A name that no device or link holds is looked up in
// the host name space (file_io.h): "\??\X:\..." and "\??\UNC\..." through the
// path map, "\Device\HarddiskN\PartitionM" on the disks (disk.h).
#pragma once
#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/kio/requester.h"
#include "platform/kio/sync.h"
#include "platform/ntstatus.h"

namespace Norvane::kio {

// Major functions.
inline constexpr uint8_t IRP_MJ_CREATE = 0x00;
inline constexpr uint8_t IRP_MJ_CLOSE = 0x02;
inline constexpr uint8_t IRP_MJ_READ = 0x03;
inline constexpr uint8_t IRP_MJ_WRITE = 0x04;
inline constexpr uint8_t IRP_MJ_FLUSH_BUFFERS = 0x09;
inline constexpr uint8_t IRP_MJ_FILE_SYSTEM_CONTROL = 0x0D;
inline constexpr uint8_t IRP_MJ_DEVICE_CONTROL = 0x0E;
inline constexpr uint8_t IRP_MJ_INTERNAL_DEVICE_CONTROL = 0x0F;
inline constexpr uint8_t IRP_MJ_SHUTDOWN = 0x10;
inline constexpr uint8_t IRP_MJ_CLEANUP = 0x12;
inline constexpr uint8_t IRP_MJ_POWER = 0x16;
inline constexpr uint8_t IRP_MJ_PNP = 0x1B;
inline constexpr size_t kMajorFunctionCount = 28;
inline constexpr uint8_t IRP_MN_USER_FS_REQUEST = 0x00;
// Minor functions of IRP_MJ_PNP and IRP_MJ_POWER.
inline constexpr uint8_t IRP_MN_START_DEVICE = 0x00;
inline constexpr uint8_t IRP_MN_REMOVE_DEVICE = 0x02;
inline constexpr uint8_t IRP_MN_DEVICE_USAGE_NOTIFICATION = 0x16;
inline constexpr uint8_t IRP_MN_SET_POWER = 0x02;

// Usage notification types, power types and power actions.
inline constexpr uint32_t DeviceUsageTypePaging = 1;
inline constexpr uint32_t DeviceUsageTypeHibernation = 2;
inline constexpr uint32_t DeviceUsageTypeDumpFile = 3;
inline constexpr uint32_t SystemPowerState = 0;
inline constexpr uint32_t DevicePowerState = 1;
inline constexpr uint32_t PowerDeviceD0 = 1;
inline constexpr uint32_t PowerDeviceD3 = 4;
inline constexpr uint32_t PowerActionNone = 0;
inline constexpr uint32_t PowerActionSleep = 2;
inline constexpr uint32_t PowerActionHibernate = 3;
inline constexpr uint32_t PowerActionShutdown = 4;

// Device types, characteristics and flags.
inline constexpr uint32_t FILE_DEVICE_DISK = 0x07;
inline constexpr uint32_t FILE_DEVICE_UNKNOWN = 0x22;
inline constexpr uint32_t FILE_DEVICE_MOUNTMGR = 0x6D;
inline constexpr uint32_t FILE_REMOVABLE_MEDIA = 0x01;
inline constexpr uint32_t FILE_READ_ONLY_DEVICE = 0x02;
inline constexpr uint32_t DO_BUFFERED_IO = 0x04;
inline constexpr uint32_t DO_DIRECT_IO = 0x10;
inline constexpr uint32_t DO_POWER_PAGABLE = 0x2000;
inline constexpr uint32_t DO_DEVICE_INITIALIZING = 0x80;
inline constexpr uint32_t FILE_WORD_ALIGNMENT = 0x01;

// Access rights, share modes and open options.
inline constexpr uint32_t FILE_READ_DATA = 0x0001;
inline constexpr uint32_t FILE_WRITE_DATA = 0x0002;
inline constexpr uint32_t FILE_READ_ATTRIBUTES = 0x0080;
inline constexpr uint32_t SYNCHRONIZE = 0x00100000;
inline constexpr uint32_t GENERIC_READ = 0x80000000;
inline constexpr uint32_t GENERIC_WRITE = 0x40000000;
inline constexpr uint32_t FILE_SHARE_READ = 0x1;
inline constexpr uint32_t FILE_SHARE_WRITE = 0x2;
inline constexpr uint32_t FILE_SHARE_DELETE = 0x4;
inline constexpr uint32_t FILE_WRITE_THROUGH = 0x02;
inline constexpr uint32_t FILE_SYNCHRONOUS_IO_NONALERT = 0x20;
inline constexpr uint32_t FILE_NO_INTERMEDIATE_BUFFERING = 0x08;
inline constexpr uint32_t FILE_RANDOM_ACCESS = 0x800;
constexpr bool WantsWrite(uint32_t access) { return access & (GENERIC_WRITE | FILE_WRITE_DATA); }
constexpr bool WantsRead(uint32_t access) { return access & (GENERIC_READ | FILE_READ_DATA); }

struct DriverObject;
struct DeviceObject;
struct FileObject;
struct Irp;

using DispatchRoutine = NTSTATUS (*)(DeviceObject*, Irp*);
using UnloadRoutine = void (*)(DriverObject*);
using AddDeviceRoutine = NTSTATUS (*)(DriverObject*, DeviceObject*);

struct DriverObject {
  std::u16string name;
  std::array<DispatchRoutine, kMajorFunctionCount> majorFunction{};
  UnloadRoutine driverUnload = nullptr;
  AddDeviceRoutine addDevice = nullptr;
  // Called once the disks present at start have been started
  // (IoRegisterBootDriverReinitialization).
  UnloadRoutine bootReinitialize = nullptr;
  DeviceObject* deviceObject = nullptr;  // head of the driver's device list
};

struct DeviceObject {
  DriverObject* driverObject = nullptr;
  DeviceObject* nextDevice = nullptr;
  uint32_t deviceType = 0;
  uint32_t characteristics = 0;
  uint32_t flags = 0;
  uint32_t alignmentRequirement = 0;
  bool exclusive = false;
  // Opening for writing needs an administrator (the mount-point manager).
  bool administratorsOnly = false;
  // Extension bytes, zeroed, aligned for any type; the driver places its
  // records there.
  void* deviceExtension = nullptr;
  size_t extensionSize = 0;
  // Open file objects on the device.
  std::atomic<int32_t> referenceCount{0};
  std::u16string name;
  bool deletePending = false;  // kio's own: freed at the last close
  // The file system mounted on this volume (the volume parameter block's
  // device): file-system control requests on the volume go there.
  DeviceObject* fileSystem = nullptr;
  // The device attached above this one in its stack (filters).
  DeviceObject* attachedDevice = nullptr;
};

// An open of a device or host file. Host opens carry a descriptor and, for
// a partition, the window of the disk it covers.
struct FileObject {
  DeviceObject* deviceObject = nullptr;
  int fd = -1;
  uint64_t windowStart = 0;
  uint64_t windowLength = 0;  // partitions and disks: bytes of the window
  bool hostFile = false;      // a file of the host file system
  bool writable = false;
  // Opened write-through: each write is on the host when it returns (or at
  // the Flush after writes made without it, KFile::WriteUnflushed).
  bool writeThrough = false;
  std::string nativePath;
};

struct IoStatusBlock {
  NTSTATUS status = STATUS_SUCCESS;
  uint64_t information = 0;
};

struct IoStackLocation {
  uint8_t majorFunction = 0;
  uint8_t minorFunction = 0;
  FileObject* fileObject = nullptr;
  DeviceObject* deviceObject = nullptr;
  struct {
    uint32_t desiredAccess = 0;
    uint32_t shareAccess = 0;
    uint32_t options = 0;
  } create;
  struct {
    uint32_t length = 0;
    int64_t byteOffset = 0;
  } readWrite;
  struct {
    uint32_t outputBufferLength = 0;
    uint32_t inputBufferLength = 0;
    uint32_t ioControlCode = 0;
  } deviceIoControl;
  struct {
    bool inPath = false;
    uint32_t type = 0;
  } usageNotification;
  struct {
    uint32_t type = 0;  // SystemPowerState or DevicePowerState
    uint32_t state = 0;
    uint32_t shutdownType = 0;  // a power action
  } power;
};

struct Irp {
  IoStackLocation stack;
  // Buffered control requests: input and output share this buffer of
  // max(input, output) bytes, owned by the sender.
  uint8_t* systemBuffer = nullptr;
  // Reads and writes: the caller's data, mapped.
  uint8_t* userBuffer = nullptr;
  IoStatusBlock ioStatus;
  bool pendingReturned = false;
  std::atomic<bool> cancel{false};
  Requester requester;
  // Set by IoCompleteRequest after the completion routines ran.
  KEvent completed{EventType::Notification};
  // Run by IoCompleteRequest, the last one set first.
  std::vector<std::function<void(Irp*)>> completionRoutines;
  // Run by IoCompleteRequest after `completed` is set, for a request that
  // nobody waits for: it may free the request.
  std::function<void(Irp*)> finalRoutine;
};

// A routine to run when the request completes (before those set earlier).
inline void IoSetCompletionRoutine(Irp* irp, std::function<void(Irp*)> routine) {
  irp->completionRoutines.push_back(std::move(routine));
}

// Device objects ------------------------------------------------------------

// Creates a device at the head of the driver's list, with a zeroed extension
// and DO_DEVICE_INITIALIZING set. An empty name creates an unnamed device.
[[nodiscard]] NTSTATUS IoCreateDevice(DriverObject* driver, size_t extensionSize,
                                      std::u16string_view name, uint32_t deviceType,
                                      uint32_t characteristics, bool exclusive,
                                      DeviceObject** out);
// Takes the device off its driver's list and out of the name space; the
// memory goes when the last file object on it is closed.
void IoDeleteDevice(DeviceObject* device);
// The device after `device` on its driver's list, read under the list lock.
DeviceObject* NextDevice(DeviceObject* device);
DeviceObject* FirstDevice(DriverObject* driver);

// Attaches `source` on top of the stack that `target` is in; the device
// it now sits on, or null when the top of that stack is being deleted.
DeviceObject* IoAttachDeviceToDeviceStack(DeviceObject* source, DeviceObject* target);
// Takes whatever is attached above `lower` off it.
void IoDetachDevice(DeviceObject* lower);
// The top of the stack that `device` is in.
DeviceObject* IoGetAttachedDevice(DeviceObject* device);

// Names and links -----------------------------------------------------------

// "\DosDevices\X" and "\GLOBAL??\X" as "\??\X".
std::u16string NormalizeName(std::u16string_view name);
[[nodiscard]] NTSTATUS IoCreateSymbolicLink(std::u16string_view link, std::u16string_view target);
NTSTATUS IoDeleteSymbolicLink(std::u16string_view link);
// The target of a link (STATUS_OBJECT_NAME_NOT_FOUND when none).
[[nodiscard]] NTSTATUS QuerySymbolicLink(std::u16string_view link, std::u16string& target);

// Requests -------------------------------------------------------------------

std::unique_ptr<Irp> IoAllocateIrp();
// Routes the request to the device's driver.
NTSTATUS IoCallDriver(DeviceObject* device, Irp* irp);
// Stores nothing itself: the status block is filled by the driver. Runs the
// completion routines, then signals `completed`. Boosts are no-ops here.
void IoCompleteRequest(Irp* irp);
inline void IoMarkIrpPending(Irp* irp) { irp->pendingReturned = true; }
// Power requests travel as any other here.
inline void PoStartNextPowerIrp(Irp*) {}
inline NTSTATUS PoCallDriver(DeviceObject* device, Irp* irp) { return IoCallDriver(device, irp); }

// Sends a buffered control request and waits for it. `buffer` holds the
// input and receives the output (it must hold max(input, output) bytes).
[[nodiscard]] NTSTATUS SendDeviceControl(DeviceObject* device, FileObject* file, uint32_t code,
                                         uint8_t* buffer, uint32_t inputLength,
                                         uint32_t outputLength, uint64_t* information = nullptr);
// A synchronous read or write of a byte range.
[[nodiscard]] NTSTATUS SendTransfer(DeviceObject* device, FileObject* file, bool write,
                                    int64_t offset, uint8_t* data, uint32_t length,
                                    uint64_t* information = nullptr);

// A file-system control request (IRP_MJ_FILE_SYSTEM_CONTROL,
// IRP_MN_USER_FS_REQUEST) on the volume the file object is open on, sent to
// the file system mounted there and waited for. A volume with no file
// system answers as a raw one: there is nothing to lock or dismount, so
// the request succeeds.
[[nodiscard]] NTSTATUS SendFileSystemControl(FileObject* file, uint32_t code);

// Opens ---------------------------------------------------------------------

// The device behind a name, with a file object opened on it for the
// requester (IoGetDeviceObjectPointer). The file object is closed with
// CloseFileObject, which drops the device reference.
[[nodiscard]] NTSTATUS GetDeviceObjectPointer(std::u16string_view name, uint32_t access,
                                              std::unique_ptr<FileObject>& file,
                                              DeviceObject** device);
void CloseFileObject(std::unique_ptr<FileObject>& file);

// Resolves links; `device` is set when the name (or a prefix of it) ends on
// a device, with `rest` the remainder ("" for the device itself).
struct ResolvedName {
  std::u16string name;  // after links
  DeviceObject* device = nullptr;
  std::u16string rest;
};
ResolvedName ResolveName(std::u16string_view name);

// The host name space asks this for names of disks ("\Device\Harddisk...");
// set by disk.cpp. Called under the name space's lock.
using DeviceProvider = DeviceObject* (*)(std::u16string_view name);
void SetDeviceProvider(DeviceProvider provider);

// Internal to kio: reference counting of device objects by file objects.
void ReferenceDevice(DeviceObject* device);
void DereferenceDevice(DeviceObject* device);

}  // namespace Norvane::kio
