/*
 * Serves host disks and disk image files as NT-style devices, one for each disk and partition
 * number in use. ProvideDisk makes the device object when its name is looked up, and DiskDispatch
 * takes the requests sent to it. A create opens the host path and stores the partition's byte
 * range in the file object as a window; later reads and writes count their offsets from the
 * window's start and are cut at its end. A disk must be registered through SetDisk or
 * LoadHostDisks before its name resolves.
 */
#include "platform/kio/disk.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <vector>

#include "platform/byte_order.h"
#include "platform/kio/file_io.h"
#include "platform/kio/ioctl_codes.h"

namespace Norvane::kio {
namespace {

// What a device object stands for. Partition 0 is the whole disk; partitions proper count from 1.
struct DiskDevice {
  int disk = 0;
  int partition = 0;
};

// Guards g_disks and g_devices. OpenDisk and DiskControl copy what they need under it and release
// it before they touch the disk, so slow I/O does not hold up other look-ups.
std::mutex g_mutex;
std::map<int, std::string> g_disks;
std::map<DeviceObject*, DiskDevice> g_devices;
DriverObject g_driver{u"\\Driver\\Disk"};

// One partition in bytes, not sectors. The type and boot indicator are filled from an MBR entry,
// the two 16-byte ids from a GPT entry, and gpt tells which set counts.
struct Partition {
  uint64_t start = 0;
  uint64_t length = 0;
  uint8_t type = 0;
  uint8_t bootIndicator = 0;
  bool gpt = false;
  uint8_t gptType[16]{};
  uint8_t gptId[16]{};
};

// Reads exactly length bytes or fails: short reads are continued, and reaching the end early is a
// failure, so callers never parse a half-filled buffer.
bool ReadAt(int fd, uint64_t offset, uint8_t* data, size_t length) {
  size_t done = 0;
  while (done < length) {
    ssize_t n = pread(fd, data + done, length - done, off_t(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += size_t(n);
  }
  return true;
}

// An image file's size comes from fstat, a block device's from the driver. Failure gives 0, which
// makes FindPartition refuse any partition that has a length.
uint64_t DiskBytes(int fd) {
  struct stat st {};
  if (fstat(fd, &st) != 0) return 0;
  if (S_ISREG(st.st_mode)) return uint64_t(st.st_size);
  uint64_t bytes = 0;
  return ioctl(fd, BLKGETSIZE64, &bytes) == 0 ? bytes : 0;
}

// Image files do not answer this ioctl and count as having 512-byte sectors.
uint32_t SectorBytes(int fd) {
  int size = 0;
  return ioctl(fd, BLKSSZGET, &size) == 0 && size > 0 ? uint32_t(size) : 512;
}

// Reads partition `number` (1-based) of the disk; false when it has none.
bool FindPartition(int fd, int number, Partition& out) {
  uint32_t sector = SectorBytes(fd);
  uint64_t diskBytes = DiskBytes(fd);
  uint8_t mbr[512];
  if (number < 1 || !ReadAt(fd, 0, mbr, sizeof mbr) || mbr[510] != 0x55 || mbr[511] != 0xAA)
    return false;
  // A type of 0xEE in any of the four entries marks a protective MBR: the real table is then the
  // GPT, and the MBR entries are not counted.
  bool protective = false;
  for (int i = 0; i < 4; ++i) protective |= mbr[446 + 16 * i + 4] == 0xEE;
  if (!protective) {
    int seen = 0;
    for (int i = 0; i < 4; ++i) {
      const uint8_t* e = mbr + 446 + 16 * i;
      uint8_t type = e[4];
      uint32_t first = LoadLe32(e + 8), count = LoadLe32(e + 12);
      // Empty entries and extended containers get no number, so numbers follow the used entries,
      // not the slots: with slots 1 and 3 in use, slot 3 is partition 2.
      if (type == 0 || count == 0 || type == 0x05 || type == 0x0F) continue;
      if (++seen != number) continue;
      // Widened before multiplying, since a 32-bit product would overflow at 4 GiB. With 512-byte
      // sectors, first 2048 and count 4096 give start 1048576 and length 2097152.
      out.start = uint64_t(first) * sector;
      out.length = uint64_t(count) * sector;
      out.type = type;
      out.bootIndicator = e[0];
      return out.start + out.length <= diskBytes;
    }
    return false;
  }
  std::vector<uint8_t> header(sector);
  // The GPT header is in the second sector, so its byte offset is the sector size itself.
  if (!ReadAt(fd, sector, header.data(), sector) || std::memcmp(header.data(), "EFI PART", 8) != 0)
    return false;
  uint64_t entriesLba = LoadLe64(&header[72]);
  uint32_t count = LoadLe32(&header[80]), entrySize = LoadLe32(&header[84]);
  // The fields read below end at byte 48, well inside the smallest entry accepted. The upper
  // limits bound the buffer and the number of reads, whatever the disk says.
  if (entrySize < 128 || entrySize > 4096 || count > 1024) return false;
  int seen = 0;
  std::vector<uint8_t> entry(entrySize);
  for (uint32_t i = 0; i < count; ++i) {
    if (!ReadAt(fd, entriesLba * sector + uint64_t(i) * entrySize, entry.data(), entrySize)) return false;
    static const uint8_t kZero[16] = {};
    // An all-zero type marks an unused entry, which takes no number, as in the MBR case.
    if (std::memcmp(entry.data(), kZero, 16) == 0) continue;
    if (++seen != number) continue;
    uint64_t first = LoadLe64(&entry[32]), last = LoadLe64(&entry[40]);
    if (last < first) return false;
    out.gpt = true;
    std::memcpy(out.gptType, entry.data(), 16);
    std::memcpy(out.gptId, entry.data() + 16, 16);
    out.start = first * sector;
    // The last sector is included, hence the 1: sectors 2048 to 4095 are 2048 sectors, or 1048576
    // bytes at 512 each.
    out.length = (last - first + 1) * sector;
    return out.start + out.length <= diskBytes;
  }
  return false;
}

bool DiskUsesGpt(int fd) {
  uint8_t mbr[512];
  if (!ReadAt(fd, 0, mbr, sizeof mbr) || mbr[510] != 0x55 || mbr[511] != 0xAA) return false;
  for (int i = 0; i < 4; ++i)
    if (mbr[446 + 16 * i + 4] == 0xEE) return true;
  return false;
}

// Ends a request and hands back its status for the dispatch routine to return. The result is
// stored first because the request belongs to its issuer once completed; callers must not touch
// irp afterwards.
NTSTATUS Complete(Irp* irp, NTSTATUS status, uint64_t information) {
  irp->ioStatus = {status, information};
  IoCompleteRequest(irp);
  return status;
}

NTSTATUS OpenDisk(DeviceObject* device, Irp* irp) {
  DiskDevice disk;
  std::string path;
  {
    std::lock_guard lock(g_mutex);
    // The entry is there because ProvideDisk drops only devices that nothing references.
    disk = g_devices.at(device);
    auto it = g_disks.find(disk.disk);
    if (it == g_disks.end()) return Complete(irp, STATUS_OBJECT_NAME_NOT_FOUND, 0);
    path = it->second;
  }
  FileObject* file = irp->stack.fileObject;
  bool write = WantsWrite(irp->stack.create.desiredAccess);
  int fd;
  {
    // The host file is opened under the requester's identity, so the host's own permissions decide
    // on access. The scope ends right after the open, and with it the borrowed identity.
    ActAsRequester as(irp->requester);
    if (!as.ok()) return Complete(irp, STATUS_ACCESS_DENIED, 0);
    fd = open(path.c_str(), (write ? O_RDWR : O_RDONLY) | O_CLOEXEC | O_NOCTTY);
  }
  if (fd < 0) return Complete(irp, StatusFromErrno(errno), 0);
  uint64_t start = 0, length = DiskBytes(fd);
  if (disk.partition > 0) {
    Partition p;
    // This is where a partition number is first checked against the disk: ProvideDisk makes a
    // device for any number.
    if (!FindPartition(fd, disk.partition, p)) {
      close(fd);
      return Complete(irp, STATUS_OBJECT_NAME_NOT_FOUND, 0);
    }
    start = p.start;
    length = p.length;
  }
  // The file object is filled only after every check has passed, so a failed create leaves no
  // descriptor in it.
  file->fd = fd;
  file->windowStart = start;
  file->windowLength = length;
  file->writable = write;
  file->nativePath = path;
  return Complete(irp, STATUS_SUCCESS, 0);
}

NTSTATUS DiskControl(DeviceObject* device, Irp* irp) {
  FileObject* file = irp->stack.fileObject;
  if (!file || file->fd < 0) return Complete(irp, STATUS_INVALID_DEVICE_REQUEST, 0);
  int partition;
  {
    std::lock_guard lock(g_mutex);
    partition = g_devices.at(device).partition;
  }
  uint8_t* out = irp->systemBuffer;
  uint32_t room = irp->stack.deviceIoControl.outputBufferLength;
  int fd = file->fd;
  uint32_t sector = SectorBytes(fd);
  switch (irp->stack.deviceIoControl.ioControlCode) {
    case IOCTL_DISK_GET_DRIVE_GEOMETRY: {
      namespace g = disk_geometry;
      if (room < g::kSize) return Complete(irp, STATUS_BUFFER_TOO_SMALL, 0);
      // Disks without a geometry of their own get the usual 255 heads and
      // 63 sectors per track.
      uint64_t cylinders = DiskBytes(fd) / (uint64_t(255) * 63 * sector);
      std::memset(out, 0, g::kSize);
      StoreLe64(out + g::kCylinders, cylinders);
      StoreLe32(out + g::kMediaType, FixedMedia);
      StoreLe32(out + g::kTracksPerCylinder, 255);
      StoreLe32(out + g::kSectorsPerTrack, 63);
      StoreLe32(out + g::kBytesPerSector, sector);
      return Complete(irp, STATUS_SUCCESS, g::kSize);
    }
    case IOCTL_DISK_GET_PARTITION_INFO_EX:
    case IOCTL_DISK_GET_PARTITION_INFO: {
      bool ex = irp->stack.deviceIoControl.ioControlCode == IOCTL_DISK_GET_PARTITION_INFO_EX;
      size_t size = ex ? partition_info_ex::kSize : partition_info::kSize;
      if (room < size) return Complete(irp, STATUS_BUFFER_TOO_SMALL, 0);
      Partition p;
      // For the whole disk these values stand, with start 0. For a partition FindPartition reads
      // the table again, so the answer shows the table as it is now, not as it was at the open.
      p.length = file->windowLength;
      p.gpt = DiskUsesGpt(fd);
      if (partition > 0 && !FindPartition(fd, partition, p)) return Complete(irp, STATUS_NO_SUCH_DEVICE, 0);
      // The old record has no room for GPT partitions.
      if (!ex && p.gpt) return Complete(irp, STATUS_INVALID_DEVICE_REQUEST, 0);
      // Cleared whole, so padding and fields not set below carry no old buffer contents to the
      // caller.
      std::memset(out, 0, size);
      if (ex) {
        namespace x = partition_info_ex;
        StoreLe32(out + x::kStyle, p.gpt ? PARTITION_STYLE_GPT : PARTITION_STYLE_MBR);
        StoreLe64(out + x::kStartingOffset, p.start);
        StoreLe64(out + x::kPartitionLength, p.length);
        StoreLe32(out + x::kPartitionNumber, uint32_t(partition));
        if (p.gpt) {
          std::memcpy(out + x::kGptType, p.gptType, 16);
          std::memcpy(out + x::kGptId, p.gptId, 16);
        } else {
          out[x::kMbrType] = p.type;
          out[x::kMbrBootIndicator] = p.bootIndicator == 0x80;
          out[x::kMbrRecognized] = p.type != 0;
          // The sectors before the partition: a start of 1048576 at 512 bytes each gives 2048.
          StoreLe32(out + x::kMbrHiddenSectors, uint32_t(p.start / sector));
        }
      } else {
        namespace pi = partition_info;
        StoreLe64(out + pi::kStartingOffset, p.start);
        StoreLe64(out + pi::kPartitionLength, p.length);
        StoreLe32(out + pi::kHiddenSectors, uint32_t(p.start / sector));
        StoreLe32(out + pi::kPartitionNumber, uint32_t(partition));
        out[pi::kPartitionType] = p.type;
        out[pi::kBootIndicator] = p.bootIndicator == 0x80;
        out[pi::kRecognized] = p.type != 0;
      }
      return Complete(irp, STATUS_SUCCESS, size);
    }
    case IOCTL_DISK_GET_LENGTH_INFO:
      if (room < 8) return Complete(irp, STATUS_BUFFER_TOO_SMALL, 0);
      StoreLe64(out, file->windowLength);
      return Complete(irp, STATUS_SUCCESS, 8);
    case IOCTL_DISK_IS_WRITABLE: {
      int ro = 0;
      // Image files do not know this ioctl and count as writable. The answer is about the medium,
      // not about how this file was opened.
      if (ioctl(fd, BLKROGET, &ro) == 0 && ro) return Complete(irp, STATUS_MEDIA_WRITE_PROTECTED, 0);
      return Complete(irp, STATUS_SUCCESS, 0);
    }
    default:
      return Complete(irp, STATUS_INVALID_DEVICE_REQUEST, 0);
  }
}

NTSTATUS DiskDispatch(DeviceObject* device, Irp* irp) {
  FileObject* file = irp->stack.fileObject;
  switch (irp->stack.majorFunction) {
    case IRP_MJ_CREATE:
      return OpenDisk(device, irp);
    case IRP_MJ_CLEANUP:
      return Complete(irp, STATUS_SUCCESS, 0);
    case IRP_MJ_CLOSE:
      if (file && file->fd >= 0) close(file->fd);
      // Marked closed, so that a later request is refused instead of reaching whatever file gets
      // the same descriptor number next.
      if (file) file->fd = -1;
      return Complete(irp, STATUS_SUCCESS, 0);
    case IRP_MJ_DEVICE_CONTROL:
      return DiskControl(device, irp);
    case IRP_MJ_FLUSH_BUFFERS:
      return Complete(irp, file && file->fd >= 0 && fsync(file->fd) == 0 ? STATUS_SUCCESS
                                                                          : STATUS_IO_DEVICE_ERROR, 0);
    case IRP_MJ_READ:
    case IRP_MJ_WRITE: {
      if (!file || file->fd < 0) return Complete(irp, STATUS_INVALID_DEVICE_REQUEST, 0);
      bool write = irp->stack.majorFunction == IRP_MJ_WRITE;
      auto& rw = irp->stack.readWrite;
      if (write && !file->writable) return Complete(irp, STATUS_ACCESS_DENIED, 0);
      if (rw.byteOffset < 0 || uint64_t(rw.byteOffset) > file->windowLength)
        return Complete(irp, STATUS_INVALID_PARAMETER, 0);
      // Cut at the window's end: 4096 bytes asked for at 512 before the end become 512. Starting
      // exactly at the end leaves 0, which is end of file unless the caller asked for 0 bytes.
      uint64_t length = std::min<uint64_t>(rw.length, file->windowLength - uint64_t(rw.byteOffset));
      if (length == 0 && rw.length > 0) return Complete(irp, STATUS_END_OF_FILE, 0);
      uint64_t done = 0;
      while (done < length) {
        off_t at = off_t(file->windowStart + uint64_t(rw.byteOffset) + done);
        ssize_t n = write ? pwrite(file->fd, irp->userBuffer + done, length - done, at)
                          : pread(file->fd, irp->userBuffer + done, length - done, at);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return Complete(irp, StatusFromErrno(errno), 0);
        // The host file ended before the window did; the request succeeds with the bytes moved so
        // far.
        if (n == 0) break;
        done += uint64_t(n);
      }
      return Complete(irp, STATUS_SUCCESS, done);
    }
    default:
      return Complete(irp, STATUS_INVALID_DEVICE_REQUEST, 0);
  }
}

// "\Device\HarddiskN\PartitionM" with decimal N and M and no leading zeros.
bool ParseDiskName(std::u16string_view name, int& disk, int& partition) {
  // Takes at most six digits, so v cannot overflow; a seventh stays in the name and makes the next
  // step fail. "0" is accepted and "01" refused, which gives each number a single spelling.
  auto number = [](std::u16string_view& s, int& out) {
    size_t i = 0;
    long v = 0;
    while (i < s.size() && s[i] >= u'0' && s[i] <= u'9' && i < 6) v = v * 10 + (s[i++] - u'0');
    if (i == 0 || (i > 1 && s[0] == u'0')) return false;
    out = int(v);
    s.remove_prefix(i);
    return true;
  };
  // Compares without regard to ASCII case and, on a match, moves the name past the prefix.
  auto prefix = [](std::u16string_view& s, std::u16string_view p) {
    if (s.size() < p.size()) return false;
    for (size_t i = 0; i < p.size(); ++i) {
      char16_t a = s[i], b = p[i];
      if (a >= u'a' && a <= u'z') a -= 32;
      if (b >= u'a' && b <= u'z') b -= 32;
      if (a != b) return false;
    }
    s.remove_prefix(p.size());
    return true;
  };
  return prefix(name, u"\\Device\\Harddisk") && number(name, disk) && prefix(name, u"\\Partition") &&
         number(name, partition) && name.empty();
}

DeviceObject* ProvideDisk(std::u16string_view name) {
  int disk, partition;
  if (!ParseDiskName(name, disk, partition)) return nullptr;
  std::lock_guard lock(g_mutex);
  if (!g_disks.count(disk)) return nullptr;
  g_driver.majorFunction.fill(DiskDispatch);
  // Rebuilt from the numbers, so the device's name is the same in whatever case it was asked for.
  std::u16string canonical = u"\\Device\\Harddisk";
  for (char c : std::to_string(disk)) canonical += char16_t(c);
  canonical += u"\\Partition";
  for (char c : std::to_string(partition)) canonical += char16_t(c);
  // Looked for before the sweep below, which would otherwise delete an idle device that is just
  // being asked for.
  for (auto& [device, d] : g_devices)
    if (d.disk == disk && d.partition == partition) return device;
  // Any user may name any partition number: a device object lives only
  // while something has it open (the name space's lock is held here, so no
  // open is between its look-up and its reference).
  for (auto it = g_devices.begin(); it != g_devices.end();) {
    if (it->first->referenceCount.load() == 0) {
      IoDeleteDevice(it->first);
      it = g_devices.erase(it);
    } else {
      ++it;
    }
  }
  DeviceObject* device = nullptr;
  if (!NT_SUCCESS(IoCreateDevice(&g_driver, 0, canonical, FILE_DEVICE_DISK, 0, false, &device)))
    return nullptr;
  device->flags &= ~DO_DEVICE_INITIALIZING;
  g_devices[device] = DiskDevice{disk, partition};
  return device;
}

}  // namespace

// The path is read at each open, so a new path for a known number affects later opens, while files
// already open keep their descriptor. The provider is set before g_mutex is taken because
// ProvideDisk runs under the name space's lock and takes g_mutex second.
void SetDisk(int number, std::string path) {
  SetDeviceProvider(ProvideDisk);
  std::lock_guard lock(g_mutex);
  g_disks[number] = std::move(path);
}

// Call this with no disk file open: the devices go whatever their reference count. The map is
// swapped out first, so they are deleted without g_mutex held.
void ClearDisks() {
  std::map<DeviceObject*, DiskDevice> devices;
  {
    std::lock_guard lock(g_mutex);
    devices.swap(g_devices);
    g_disks.clear();
  }
  for (auto& entry : devices) IoDeleteDevice(entry.first);
}

void LoadHostDisks() {
  std::vector<std::string> names;
  std::error_code ec;
  for (auto& entry : std::filesystem::directory_iterator("/sys/block", ec)) {
    // Whole disks of hardware have a device link; loop, RAM and mapper
    // devices have none.
    if (std::filesystem::exists(entry.path() / "device", ec)) names.push_back(entry.path().filename());
  }
  // Directory order is arbitrary, so sorting makes the numbers repeatable for the same set of
  // disks: sda and sdb become 0 and 1. The order is by text, which puts sdaa before sdb.
  std::sort(names.begin(), names.end());
  for (size_t i = 0; i < names.size(); ++i) SetDisk(int(i), "/dev/" + names[i]);
}

}  // namespace Norvane::kio
