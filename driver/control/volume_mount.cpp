/*
 * Mounts a volume from a host file or partition and carries its requests until it is torn down.
 * HandleMountRequest creates a hidden device and starts a worker thread, which opens the host as
 * the requesting user, unlocks the header, starts the cipher queue and signals the outcome; only
 * then is the device made visible. Later requests go straight to the queue when nothing is
 * waiting, otherwise through the worker's list, which keeps their order. TearDownVolume stops the
 * worker, and the queue must end before the host and keys go.
 */
#include "driver/control/volume_mount.h"

#include <algorithm>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <new>
#include <span>
#include <vector>

#include "driver/cipher_queue/cipher_io_queue.h"
#include "driver/control/control_device.h"
#include "driver/control/volume_control.h"
#include "driver/interface/control_interface.h"
#include "platform/byte_order.h"
#include "platform/kio/file_io.h"
#include "platform/kio/ioctl_codes.h"
#include "platform/kio/requester.h"
#include "platform/kio/sync.h"
#include "platform/kio/system_thread.h"
#include "platform/secret_buffer.h"

namespace Norvane::driver {

namespace m = mount_request;

// Both limits are themselves accepted: 19,456 bytes and 1 PiB. The lower one also keeps the hidden
// header's position, 4096 bytes before the end of the host, from going below zero.
inline constexpr uint64_t kMinHostSize = 0x4C00;
inline constexpr uint64_t kMaxHostSize = uint64_t{1} << 50;
inline constexpr uint64_t kHiddenHeaderFromEnd = 4096;

// Owned by the extension through a plain pointer and freed in TearDownVolume. Requesting threads
// and the worker share the list and the unserved count, both under listLock. The semaphore is
// released once for each listed request and once more to stop.
struct VolumeWorker {
  std::unique_ptr<kio::SystemThread> thread;
  kio::KEvent started{kio::EventType::Notification};
  kio::SpinLock listLock;
  std::deque<kio::Irp*> requests;
  int32_t unserved = 0;  // taken and not yet handed on by the worker, under listLock
  kio::KSemaphore semaphore{0, 0x7FFFFFFF};
  std::atomic<bool> stop{false};
  kio::KFile host;
  CipherIoQueue queue;
  kio::FileBasicInformation savedTimes;
  bool timesSaved = false;
  kio::Requester requester;
};

// Drive numbers count from 0 for A, so drive 2 gives \Device\NorvaneVolumeC here and
// \DosDevices\C: below.
std::u16string VolumeDeviceName(int drive) {
  return u"\\Device\\NorvaneVolume" + std::u16string(1, char16_t(u'A' + drive));
}
std::u16string DriveLinkName(int drive) {
  return u"\\DosDevices\\" + std::u16string(1, char16_t(u'A' + drive)) + u":";
}

namespace {

// The password record of the request as the volume library reads it; the
// copy wipes itself.
class RequestPassword {
 public:
  // The record is built inside the secret buffer itself, so no second plain copy of the password
  // is left on the stack.
  explicit RequestPassword(const uint8_t* field) : storage_(sizeof(HeaderPassword)) {
    auto* p = new (storage_.data()) HeaderPassword{};
    p->length = int32_t(LoadLe32(field + header_password::kLength));
    std::memcpy(p->text, field + header_password::kText, sizeof p->text);
    std::memcpy(p->trailing, field + header_password::kTrailing, sizeof p->trailing);
  }
  const HeaderPassword& get() const { return *reinterpret_cast<const HeaderPassword*>(storage_.data()); }

 private:
  SecretBuffer storage_;
};

void RestoreHostTimestamps(VolumeWorker& worker) {
  // The present attributes are read first and only two times replaced, so whatever else changed
  // during the mount is kept.
  kio::FileBasicInformation now;
  if (!NT_SUCCESS(worker.host.QueryBasic(now))) return;
  now.lastAccessTime = worker.savedTimes.lastAccessTime;
  now.lastWriteTime = worker.savedTimes.lastWriteTime;
  (void)worker.host.SetBasic(now);
}

void CloseVolumeHost(VolumeExtension& volume) {
  VolumeWorker& worker = *volume.worker;
  // The times are set through the host's handle and so before it is closed. The cipher queue
  // borrows this handle and the crypto context, so it must not be running when this is called.
  if (worker.timesSaved && !volume.readOnly && !volume.hostIsDevice) RestoreHostTimestamps(worker);
  worker.timesSaved = false;
  worker.host.Close();
  FreeCryptoContext(volume.cryptoContext);
}

void StoreResult(uint8_t* request, int32_t result) { StoreLe32(request + m::kResult, uint32_t(result)); }

// Opens the host for the requester: read-write unless read-only was asked
// for or refused, then read-only.
NTSTATUS OpenHost(kio::DeviceObject* device, VolumeExtension& volume, uint8_t* request,
                  const std::u16string& hostName) {
  VolumeWorker& worker = *volume.worker;
  bool exclusive = LoadLe32(request + m::kExclusive) != 0;
  uint32_t options = kio::FILE_RANDOM_ACCESS | kio::FILE_SYNCHRONOUS_IO_NONALERT | kio::FILE_WRITE_THROUGH;
  // Unbuffered transfers have to be whole sectors, so buffering is turned off only for a host with
  // 512-byte sectors.
  if (LoadLe32(request + m::kBytesPerSector) == 512) options |= kio::FILE_NO_INTERMEDIATE_BUFFERING;
  // Starting from "denied" sends a request for a read-only mount straight to the second open.
  // QueryDeviceHost relies on this when it finds a write-protected disk and marks the request
  // read-only.
  NTSTATUS status = STATUS_ACCESS_DENIED;
  if (!LoadLe32(request + m::kReadOnly)) {
    status = kio::KFile::Open(hostName, kio::GENERIC_READ | kio::GENERIC_WRITE | kio::SYNCHRONIZE,
                              exclusive ? 0 : kio::FILE_SHARE_READ | kio::FILE_SHARE_WRITE, options,
                              worker.host);
  }
  if (status == STATUS_ACCESS_DENIED) {
    status = kio::KFile::Open(hostName, kio::GENERIC_READ | kio::SYNCHRONIZE,
                              exclusive ? kio::FILE_SHARE_READ : kio::FILE_SHARE_READ | kio::FILE_SHARE_WRITE,
                              options, worker.host);
    if (NT_SUCCESS(status)) {
      // Recorded three times: for the driver's own checks, for the caller who reads the request
      // back, and for the system in the device's characteristics.
      volume.readOnly = 1;
      StoreLe32(request + m::kReadOnly, 1);
      device->characteristics |= kio::FILE_READ_ONLY_DEVICE;
    }
  }
  return status;
}

// A partition host's size from its geometry, then from its partition
// record; its sector size goes into the request, and a write-protected
// disk makes the volume read-only.
NTSTATUS QueryDeviceHost(kio::DeviceObject* device, VolumeExtension& volume, uint8_t* request,
                         const std::u16string& hostName, uint64_t& hostSize) {
  std::unique_ptr<kio::FileObject> file;
  kio::DeviceObject* host = nullptr;
  NTSTATUS status = kio::GetDeviceObjectPointer(hostName, kio::FILE_READ_DATA, file, &host);
  if (!NT_SUCCESS(status)) return status;
  hostSize = 0;
  uint8_t geometry[kio::disk_geometry::kSize] = {};
  if (NT_SUCCESS(kio::SendDeviceControl(host, file.get(), kio::IOCTL_DISK_GET_DRIVE_GEOMETRY, geometry, 0,
                                        sizeof geometry))) {
    namespace g = kio::disk_geometry;
    const uint32_t sector = LoadLe32(geometry + g::kBytesPerSector);
    // A disk of 1024 cylinders, 255 tracks and 63 sectors of 512 bytes gives 8,422,686,720 bytes.
    // This is the fallback: a partition record, when one can be had, replaces it below. If no
    // query answers, the size stays 0 and the mount ends with the host-size result.
    hostSize = LoadLe64(geometry + g::kCylinders) * LoadLe32(geometry + g::kTracksPerCylinder) *
               LoadLe32(geometry + g::kSectorsPerTrack) * sector;
    StoreLe32(request + m::kBytesPerSector, sector);
  }
  uint8_t ex[kio::partition_info_ex::kSize] = {};
  uint8_t info[kio::partition_info::kSize] = {};
  if (NT_SUCCESS(kio::SendDeviceControl(host, file.get(), kio::IOCTL_DISK_GET_PARTITION_INFO_EX, ex, 0, sizeof ex)))
    hostSize = LoadLe64(ex + kio::partition_info_ex::kPartitionLength);
  else if (NT_SUCCESS(kio::SendDeviceControl(host, file.get(), kio::IOCTL_DISK_GET_PARTITION_INFO, info, 0,
                                             sizeof info)))
    hostSize = LoadLe64(info + kio::partition_info::kPartitionLength);
  // Only the write-protected answer matters; a disk that fails this query in another way is still
  // opened for writing.
  if (!LoadLe32(request + m::kReadOnly) &&
      kio::SendDeviceControl(host, file.get(), kio::IOCTL_DISK_IS_WRITABLE, nullptr, 0, 0) ==
          STATUS_MEDIA_WRITE_PROTECTED) {
    StoreLe32(request + m::kReadOnly, 1);
    volume.readOnly = 1;
    device->characteristics |= kio::FILE_READ_ONLY_DEVICE;
  }
  kio::CloseFileObject(file);
  return STATUS_SUCCESS;
}

// Reports in two ways: a failed system call comes back as the status, while a host or password
// that is refused is STATUS_SUCCESS with a nonzero result in the request. Callers must check both.
// The host may be left open on either path; VolumeAttach closes it.
NTSTATUS AttachSteps(kio::DeviceObject* device, VolumeExtension& volume, uint8_t* request,
                     const std::u16string& hostName, uint8_t* header) {
  VolumeWorker& worker = *volume.worker;
  if (volume.hostIsDevice && LoadLe32(request + m::kBootPartition)) {
    // Boot-drive partitions are mounted by the boot filter here.
    return STATUS_NOT_SUPPORTED;
  }
  uint64_t hostSize = 0;
  if (volume.hostIsDevice) {
    NTSTATUS status = QueryDeviceHost(device, volume, request, hostName, hostSize);
    if (!NT_SUCCESS(status)) return status;
  }
  // File hosts without a sector size count as 512, which also decides the open options, so this
  // comes before OpenHost.
  if (LoadLe32(request + m::kBytesPerSector) == 0) StoreLe32(request + m::kBytesPerSector, 512);
  NTSTATUS status = OpenHost(device, volume, request, hostName);
  if (!NT_SUCCESS(status)) return status;

  if (!volume.hostIsDevice) {
    kio::FileBasicInformation basic;
    status = worker.host.QueryBasic(basic);
    if (!NT_SUCCESS(status)) return status;
    // The times are taken before the first read of the file, since reading may already change the
    // access time.
    if (LoadLe32(request + m::kKeepTimestamps)) {
      worker.savedTimes = basic;
      worker.timesSaved = true;
    }
    if (basic.fileAttributes & kio::FILE_ATTRIBUTE_COMPRESSED) {
      StoreResult(request, kResultCompressed);
      return STATUS_SUCCESS;
    }
    kio::FileStandardInformation standard;
    status = worker.host.QueryStandard(standard);
    if (!NT_SUCCESS(status)) return status;
    hostSize = uint64_t(standard.endOfFile);
  }
  if (hostSize < kMinHostSize || hostSize > kMaxHostSize) {
    StoreResult(request, kResultHostSize);
    return STATUS_SUCCESS;
  }

  bool protect = LoadLe32(request + m::kProtectHidden) != 0;
  bool cache = LoadLe32(request + m::kCachePassword) != 0;
  uint64_t volumeSize = hostSize;
  CryptoContextPtr hiddenContext;
  // The first pass tries the header at the start of the host, the second the one near its end.
  // Without protection the second pass runs only if the first header did not open, using the same
  // password. With protection both must open: the outer volume first, then the hidden one with its
  // own password.
  for (int attempt = 0; attempt < 2; ++attempt) {
    uint64_t at = attempt == 0 ? 0 : hostSize - kHiddenHeaderFromEnd;
    uint32_t done = 0;
    status = worker.host.Read(at, header, kHeaderAreaSize, &done);
    if (!NT_SUCCESS(status)) return status;
    if (done < kHeaderAreaSize) return STATUS_UNSUCCESSFUL;

    bool hiddenWithProtection = attempt == 1 && protect;
    RequestPassword password(request + (hiddenWithProtection ? m::kHiddenPassword : m::kPassword));
    CryptoContextPtr& target = hiddenWithProtection ? hiddenContext : volume.cryptoContext;
    // The host is read; only the caches need the mutex, and only while they
    // are read or written: other control requests go on during the key
    // derivation.
    struct DriverCaches final : PasswordCacheAccess {
      explicit DriverCaches(uid_t u) : uid(u) {}
      PasswordCache& LockCache() override {
        AcquireDriverMutex();
        try {
          return PasswordCacheOf(uid);
        } catch (...) {
          ReleaseDriverMutex();
          throw;
        }
      }
      void UnlockCache() noexcept override { ReleaseDriverMutex(); }
      uid_t uid;
    } caches(worker.requester.uid);
    // The header that opens fills the context `target` refers to: the volume's own, or, for a
    // protected hidden volume, a local one that is needed only for its size and is dropped on
    // return.
    int result = UnlockWithPasswordCache(caches, false, cache,
                                         std::span<const uint8_t, kHeaderAreaSize>(header, kHeaderAreaSize),
                                         password.get(), &target);
    StoreResult(request, result);
    if (result != 0) {
      if (result == kResultHeaderNotOpened && attempt == 0 && !protect) continue;
      if (result == kResultOutOfMemory) return STATUS_INSUFFICIENT_RESOURCES;
      return STATUS_SUCCESS;
    }
    VolumeCryptoContext* ctx = target.get();
    ctx->protectHiddenVolume = 0;
    ctx->protectedWriteSeen = 0;
    ctx->bootScope = 0;
    if (attempt == 0) {
      // Only the outer volume gives up the header area, so the second pass starts from the whole
      // host size without protection and from this reduced size with it.
      volumeSize -= kHeaderAreaSize;
      ctx->hiddenVolume = 0;
      ctx->dataAreaOffset = kHeaderAreaSize;
      ctx->firstDataUnit = 0;
    } else {
      uint64_t hiddenSize = ctx->hiddenVolumeSize;
      // At least 7168 bytes must remain beside the hidden volume, so the subtraction of its size
      // and 4096 below leaves 3072 or more and cannot wrap.
      if (hiddenSize == 0 || hiddenSize > volumeSize - 7168) {
        StoreResult(request, kResultHostSize);
        return STATUS_SUCCESS;
      }
      // In a host of 10,485,760 bytes, a hidden volume of 1,048,576 bytes starts at 10,485,760 -
      // 1,048,576 - 4096 = 9,433,088, which is a whole number of sectors.
      uint64_t offset = volumeSize - hiddenSize - kHiddenHeaderFromEnd;
      if (offset % 512) {
        StoreResult(request, kResultHostSize);
        return STATUS_SUCCESS;
      }
      if (!protect) {
        volumeSize = hiddenSize;
        ctx->hiddenVolume = 1;
        ctx->hiddenVolumeOffset = offset;
        ctx->dataAreaOffset = offset;
        ctx->firstDataUnit = 0;
      } else {
        VolumeCryptoContext* outer = volume.cryptoContext.get();
        outer->hiddenVolume = 0;
        outer->protectHiddenVolume = 1;
        // Under protection the offset was worked out from a size already reduced by the header
        // area, so that area is added back to get the place in the host. The volume keeps the
        // outer size set in the first pass.
        outer->hiddenVolumeOffset = offset + kHeaderAreaSize;
        return STATUS_SUCCESS;
      }
    }
    volume.volumeSize = volumeSize;
    if (!(attempt == 0 && protect)) return STATUS_SUCCESS;
  }
  return STATUS_SUCCESS;
}

NTSTATUS VolumeAttach(kio::DeviceObject* device, VolumeExtension& volume, uint8_t* request,
                      const std::u16string& hostName) {
  kio::PoolBlock header(kHeaderAreaSize, kPoolTag);
  if (!header) return STATUS_INSUFFICIENT_RESOURCES;
  NTSTATUS status = AttachSteps(device, volume, request, hostName, header.data());
  // The header is wiped whatever AttachSteps returned, before the block goes back to the pool.
  SecureWipe(header.data(), kHeaderAreaSize);
  // A refusal in the request counts as a failure here too, so the callers find the host closed and
  // the context freed in both cases.
  if (!NT_SUCCESS(status) || LoadLe32(request + m::kResult) != 0) CloseVolumeHost(volume);
  return status;
}

void CompleteNow(kio::Irp* irp, NTSTATUS status) { (void)CompleteRequest(irp, status, 0); }

void ServeRequests(VolumeExtension& volume) {
  VolumeWorker& worker = *volume.worker;
  for (;;) {
    while (worker.semaphore.Wait(std::chrono::seconds(1)) == STATUS_TIMEOUT) {
    }
    // One wake-up empties the whole list, so later counts of the semaphore may find nothing to do;
    // that is harmless.
    for (;;) {
      kio::Irp* irp = nullptr;
      {
        kio::SpinLockGuard lock(worker.listLock);
        if (!worker.requests.empty()) {
          irp = worker.requests.front();
          worker.requests.pop_front();
        }
      }
      if (!irp) break;
      // The totals the properties show, as of the requests served so far.
      volume.bytesRead = worker.queue.BytesRead();
      volume.bytesWritten = worker.queue.BytesWritten();
      switch (irp->stack.majorFunction) {
        case kio::IRP_MJ_READ:
        case kio::IRP_MJ_WRITE: {
          NTSTATUS status = worker.queue.Enqueue(irp);
          // STATUS_PENDING means the queue has taken the request and will complete it. With any
          // other status it is still ours and is completed here.
          if (status != STATUS_PENDING) CompleteNow(irp, status);
          break;
        }
        case kio::IRP_MJ_FLUSH_BUFFERS:
        case kio::IRP_MJ_SHUTDOWN:
          CompleteNow(irp, STATUS_SUCCESS);
          break;
        case kio::IRP_MJ_DEVICE_CONTROL:
          (void)VolumeIoctlHandler(irp->stack.deviceObject, volume, irp);
          break;
        default:
          CompleteNow(irp, STATUS_INVALID_DEVICE_REQUEST);
          break;
      }
      kio::SpinLockGuard lock(worker.listLock);
      // Lowered only after the hand-over, not when the request leaves the list. In between,
      // QueueVolumeRequest would otherwise see nothing waiting and let a newer transfer overtake
      // this one.
      --worker.unserved;
    }
    // A stop takes effect only once the list is empty, so requests accepted before it are still
    // answered.
    if (worker.stop.load()) {
      bool empty;
      {
        kio::SpinLockGuard lock(worker.listLock);
        empty = worker.requests.empty();
      }
      if (empty) break;
    }
  }
  // The queue uses the host and the crypto context, so it stops first; the byte totals are copied
  // after that, when they are final.
  worker.queue.Stop();
  volume.bytesRead = worker.queue.BytesRead();
  volume.bytesWritten = worker.queue.BytesWritten();
  CloseVolumeHost(volume);
}

// Lives on the mounting thread's side: StartVolumeWorker frees it once `started` is set. The
// worker must not touch it, or the request buffer it points to, after that signal.
struct StartRecord {
  kio::DeviceObject* device;
  NTSTATUS status;
  uint8_t* request;
};

void VolumeWorkerThread(StartRecord* start) {
  kio::DeviceObject* device = start->device;
  auto& volume = *static_cast<VolumeExtension*>(device->deviceExtension);
  VolumeWorker& worker = *volume.worker;
  // The host is opened with the rights of the user who asked for the mount, not those of the
  // worker thread.
  kio::RequesterScope as(worker.requester);
  uint8_t* request = start->request;

  std::u16string path;
  // Reads up to the first NUL and at most kPathChars - 1 characters, so a path without a
  // terminator does not run past its field.
  for (size_t i = 0; i + 1 < kPathChars; ++i) {
    char16_t c = char16_t(LoadLe16(request + m::kPath + 2 * i));
    if (!c) break;
    path.push_back(c);
  }
  volume.hostIsDevice = path.rfind(u"\\Device", 0) == 0 ? 1 : 0;
  std::u16string hostName = volume.hostIsDevice ? path : u"\\??\\" + path;

  start->status = VolumeAttach(device, volume, request, hostName);
  if (!NT_SUCCESS(start->status) || LoadLe32(request + m::kResult) != 0) {
    worker.started.Set();
    return;
  }
  // The name the host was opened under; a share's as \??\\server\share\file.
  std::u16string stored = hostName;
  if (stored.rfind(u"\\??\\UNC\\", 0) == 0) stored = u"\\??\\\\" + stored.substr(7);
  // The added prefix can make the name longer than the request's path field, hence the cut.
  volume.storedPath = stored.substr(0, kPathChars - 1);
  // The queue borrows the context and the host handle, and all its fields are set before Start.
  worker.queue.device = device;
  worker.queue.cryptoContext = volume.cryptoContext.get();
  worker.queue.hostHandle = &worker.host;
  worker.queue.volumeSize = volume.volumeSize;
  worker.queue.transfersOnCallerThread = worker.host.TransfersNeedNoUserSpace();
  NTSTATUS status = worker.queue.Start();
  if (!NT_SUCCESS(status)) {
    CloseVolumeHost(volume);
    StoreResult(request, kResultQueueNotStarted);
    start->status = status;
    worker.started.Set();
    return;
  }
  // The mounting thread may go on from here, so everything it reads, such as the volume's size and
  // read-only state, is settled by now.
  worker.started.Set();
  ServeRequests(volume);
}

NTSTATUS CreateVolumeDevice(kio::DriverObject* driver, const uint8_t* request, kio::DeviceObject*& device) {
  int drive = int(LoadLe32(request + m::kDriveNumber));
  uint32_t characteristics = 0;
  if (LoadLe32(request + m::kReadOnly)) characteristics |= kio::FILE_READ_ONLY_DEVICE;
  if (LoadLe32(request + m::kRemovable)) characteristics |= kio::FILE_REMOVABLE_MEDIA;
  NTSTATUS status = kio::IoCreateDevice(driver, sizeof(VolumeExtension), VolumeDeviceName(drive),
                                        kio::FILE_DEVICE_DISK, characteristics, false, &device);
  if (!NT_SUCCESS(status)) return status;
  // Allocated before the extension is constructed, so that on failure there is just a bare device
  // to delete and no destructor to run.
  auto* worker = new (std::nothrow) VolumeWorker;
  if (!worker) {
    kio::IoDeleteDevice(device);
    device = nullptr;
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  device->flags |= kio::DO_DIRECT_IO;
  // Constructed in the device's own memory; RemoveVolumeDevice recognises it by the signature and
  // runs the matching destructor.
  auto* volume = new (device->deviceExtension) VolumeExtension{};
  volume->signature = kVolumeSignature;
  volume->driveNumber = drive;
  volume->readOnly = LoadLe32(request + m::kReadOnly) ? 1 : 0;
  volume->removable = LoadLe32(request + m::kRemovable) ? 1 : 0;
  volume->worker = worker;
  // Taken here, on the thread that made the request, because the worker thread would report
  // itself.
  worker->requester = kio::CurrentRequester();
  volume->ownerUid = worker->requester.uid;
  volume->ownerGid = worker->requester.gid;
  return STATUS_SUCCESS;
}

NTSTATUS StartVolumeWorker(kio::DeviceObject* device, VolumeExtension& volume, uint8_t* request) {
  auto* start = PoolNew<StartRecord>();
  if (!start) return STATUS_INSUFFICIENT_RESOURCES;
  start->device = device;
  start->status = STATUS_SUCCESS;
  start->request = request;
  volume.worker->stop = false;
  NTSTATUS status = kio::SystemThread::Create([start] { VolumeWorkerThread(start); }, volume.worker->thread);
  if (NT_SUCCESS(status)) {
    (void)volume.worker->started.Wait();
    status = start->status;
  }
  // Nobody else holds the record now: the worker has signalled and is done with it, or no thread
  // was created.
  PoolDelete(start);
  return status;
}

void PutName(std::vector<uint8_t>& out, std::u16string_view name) {
  for (char16_t c : name) {
    out.push_back(uint8_t(c));
    out.push_back(uint8_t(c >> 8));
  }
}

NTSTATUS AnnounceToMountManager(int drive) {
  const std::u16string device = VolumeDeviceName(drive), link = DriveLinkName(drive);
  const uint16_t deviceBytes = uint16_t(device.size() * 2), linkBytes = uint16_t(link.size() * 2);
  std::vector<uint8_t> arrival(2);
  StoreLe16(arrival.data(), deviceBytes);
  PutName(arrival, device);
  NTSTATUS status = SendIoctlByName(u"\\Device\\MountPointManager", kio::IOCTL_MOUNTMGR_VOLUME_ARRIVAL_NOTIFICATION,
                                    arrival, uint32_t(arrival.size()), 0);
  if (!NT_SUCCESS(status)) return status;
  std::vector<uint8_t> point(8);
  // The record is an 8-byte head with the offset and byte length of each name, then both names
  // without NUL. For drive 2 the link is at 8 with 28 bytes and the device name at 36 with 44, 80
  // bytes in all.
  StoreLe16(point.data(), 8);
  StoreLe16(point.data() + 2, linkBytes);
  StoreLe16(point.data() + 4, uint16_t(8 + linkBytes));
  StoreLe16(point.data() + 6, deviceBytes);
  PutName(point, link);
  PutName(point, device);
  return SendIoctlByName(u"\\Device\\MountPointManager", kio::IOCTL_MOUNTMGR_CREATE_POINT, point,
                         uint32_t(point.size()), 0);
}

}  // namespace

NTSTATUS SendIoctlByName(std::u16string_view name, uint32_t code, std::vector<uint8_t>& buffer,
                         uint32_t inputLength, uint32_t outputLength) {
  // Input and reply share the buffer, so it must hold the larger of the two.
  if (buffer.size() < std::max(inputLength, outputLength)) return STATUS_INVALID_PARAMETER;
  std::unique_ptr<kio::FileObject> file;
  kio::DeviceObject* target = nullptr;
  NTSTATUS status = kio::GetDeviceObjectPointer(name, kio::FILE_READ_ATTRIBUTES, file, &target);
  if (!NT_SUCCESS(status)) return status;
  status = kio::SendDeviceControl(target, file.get(), code, buffer.data(), inputLength, outputLength);
  kio::CloseFileObject(file);
  return status;
}

NTSTATUS CreateDriveLink(int drive) {
  return kio::IoCreateSymbolicLink(DriveLinkName(drive), VolumeDeviceName(drive));
}

void VolumeByteTotals(const VolumeExtension& volume, uint64_t& read, uint64_t& written) {
  // The queue's own totals are current; the extension's are as of the
  // worker's last request.
  if (volume.worker) {
    read = volume.worker->queue.BytesRead();
    written = volume.worker->queue.BytesWritten();
  } else {
    read = volume.bytesRead.load();
    written = volume.bytesWritten.load();
  }
}

void TearDownVolume(VolumeExtension& volume) {
  VolumeWorker* worker = volume.worker;
  if (!worker) return;
  if (worker->thread) {
    // Set before the semaphore is released, so the worker finds it when it wakes. The wait then
    // lasts until the accepted requests are answered and the worker has closed the host.
    worker->stop = true;
    worker->semaphore.Release();
    worker->thread->Wait();
    worker->thread.reset();
  }
  // A worker that ran to its end, or whose attach failed, has closed the host already; this covers
  // what is still open or allocated.
  if (worker->host.IsOpen() || volume.cryptoContext.get()) CloseVolumeHost(volume);
  delete worker;
  volume.worker = nullptr;
}

NTSTATUS QueueVolumeRequest(kio::DeviceObject* device, kio::Irp* irp) {
  VolumeExtension* volume = MountedVolume(device);
  if (!volume || !volume->worker) return CompleteRequest(irp, STATUS_DEVICE_NOT_READY, 0);
  // Marked before the hand-over, since another thread may complete the request at any moment after
  // it. Each path below therefore returns STATUS_PENDING, even when the request has already been
  // completed.
  kio::IoMarkIrpPending(irp);
  VolumeWorker& worker = *volume->worker;
  const uint8_t major = irp->stack.majorFunction;
  NTSTATUS status = STATUS_PENDING;
  bool toWorker = false;
  if (major == kio::IRP_MJ_READ || major == kio::IRP_MJ_WRITE) {
    // A transfer with nothing before it, of a host that answers without us,
    // is served right here: no hand-off at all.
    bool nothingBefore;
    {
      kio::SpinLockGuard lock(worker.listLock);
      nothingBefore = worker.unserved == 0 && !worker.stop.load();
    }
    if (nothingBefore && worker.queue.ServeHere(irp)) return STATUS_PENDING;
  }
  {
    kio::SpinLockGuard lock(worker.listLock);
    // A read or write with nothing before it goes to the queue at once: the
    // worker would only hand it on, in the same order.
    if ((major == kio::IRP_MJ_READ || major == kio::IRP_MJ_WRITE) && worker.unserved == 0 && !worker.stop.load()) {
      // The test is made again because the lock was let go around ServeHere. Enqueueing under the
      // lock keeps other callers from slipping a request in between the test and the hand-over.
      status = worker.queue.Enqueue(irp);
    } else {
      worker.requests.push_back(irp);
      // Counted under the same lock as the insertion, so from here on later transfers line up
      // behind this request.
      ++worker.unserved;
      toWorker = true;
    }
  }
  if (toWorker) worker.semaphore.Release();
  else if (status != STATUS_PENDING) CompleteNow(irp, status);
  return STATUS_PENDING;
}

NTSTATUS HandleMountRequest(kio::DriverObject* driver, uint8_t* request) {
  int32_t drive = int32_t(LoadLe32(request + m::kDriveNumber));
  if (drive < 0 || drive >= kDriveCount) {
    StoreResult(request, kResultNoSuchDrive);
    return NTSTATUS(kResultNoSuchDrive);  // a success-class status: the caller reads the result
  }
  kio::DeviceObject* device = nullptr;
  // The device's name holds the drive while the host is opened.
  AcquireDriverMutex();
  NTSTATUS status = CreateVolumeDevice(driver, request, device);
  ReleaseDriverMutex();
  if (!NT_SUCCESS(status)) return status;
  auto& volume = *static_cast<VolumeExtension*>(device->deviceExtension);
  // The host is the user's to choose and may be slow or never answer (a
  // file of a FUSE mount he serves): it is opened and read without the
  // mutex. The device is still initializing, so no walk of the list sees it.
  status = StartVolumeWorker(device, volume, request);
  kio::KMutexGuard guard(Driver().driverMutex);
  if (!NT_SUCCESS(status)) {
    (void)RemoveVolumeDevice(device);
    return status;
  }
  // The mount was refused, for example over a wrong password: the device goes, and the caller
  // learns the reason from the result in the request, not from the status.
  if (LoadLe32(request + m::kResult) != 0) {
    (void)RemoveVolumeDevice(device);
    return STATUS_SUCCESS;
  }
  if (volume.readOnly) device->characteristics |= kio::FILE_READ_ONLY_DEVICE;
  // This makes the volume visible to MountedVolume. It has to precede the announcement, because
  // the mount manager queries the new device and QueueVolumeRequest turns requests away while the
  // flag is set.
  device->flags &= ~kio::DO_DEVICE_INITIALIZING;
  DriverState& state = Driver();
  volume.mountSequence = state.mountSequence++;
  if (LoadLe32(request + m::kMountManager)) {
    (void)AnnounceToMountManager(drive);
    // Set even if the announcement failed, so the dismount still tries to remove any points that
    // were made.
    volume.mountManager = 1;
  }
  (void)CreateDriveLink(drive);
  if (state.volumeObserver) state.volumeObserver->VolumeMounted(device, volume);
  return STATUS_SUCCESS;
}

}  // namespace Norvane::driver
