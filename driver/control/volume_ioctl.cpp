/*
 * Answers the disk and mount-device queries that reach a mounted volume, describing it as a disk
 * with a single partition. VolumeIoctlHandler has Answer fill the request's system buffer and then
 * completes the request with the status and byte count it got. Each query that writes a reply
 * checks the output room before its first store. The answers come from the volume's extension
 * alone; the host is not read.
 */
#include <cstring>
#include <string>

#include "driver/control/control_device.h"
#include "driver/control/volume_control.h"
#include "driver/control/volume_mount.h"
#include "platform/byte_order.h"
#include "platform/kio/ioctl_codes.h"

namespace Norvane::driver {
namespace {

using namespace kio;

constexpr uint32_t kSectorBytes = 512;
// The volume's place in the one-partition layout it reports.
constexpr uint64_t kPartitionStart = 512;

// Used both for the single partition query and for the one entry of the drive layout, so the two
// agree. The caller has checked that the record fits.
void FillPartitionInfo(uint8_t* out, const VolumeExtension& volume) {
  namespace pi = partition_info;
  std::memset(out, 0, pi::kSize);
  StoreLe64(out + pi::kStartingOffset, kPartitionStart);
  StoreLe64(out + pi::kPartitionLength, volume.volumeSize);
  out[pi::kRecognized] = 1;
}

// A counted name (u16 byte length, then the text without NUL) at `at` of a
// reply of `room` bytes; `minimum` is the information of a reply that holds
// only the length.
NTSTATUS CountedName(Irp* irp, uint32_t room, size_t at, size_t minimum, const std::u16string& name,
                     uint64_t& information) {
  uint8_t* out = irp->systemBuffer;
  const size_t bytes = name.size() * 2;
  // The length is stored even when the text does not fit, so the caller can learn the size and ask
  // again; `room` must therefore be at least `at`. \Device\NorvaneVolumeC is 44 bytes: at offset 2
  // it needs 46, and a 4-byte buffer gets the length 44 with STATUS_BUFFER_OVERFLOW.
  StoreLe16(out + at - 2, uint16_t(bytes));
  if (room < at + bytes) {
    information = minimum;
    return STATUS_BUFFER_OVERFLOW;
  }
  for (size_t i = 0; i < name.size(); ++i) StoreLe16(out + at + 2 * i, uint16_t(name[i]));
  information = at + bytes;
  return STATUS_SUCCESS;
}

NTSTATUS Answer(const VolumeExtension& volume, Irp* irp, uint64_t& information) {
  const auto& io = irp->stack.deviceIoControl;
  const uint32_t room = io.outputBufferLength;
  uint8_t* out = irp->systemBuffer;
  information = 0;
  switch (io.ioControlCode) {
    case IOCTL_DISK_GET_DRIVE_GEOMETRY:
    case IOCTL_DISK_GET_MEDIA_TYPES: {
      namespace g = disk_geometry;
      if (room < g::kSize) return STATUS_BUFFER_TOO_SMALL;
      std::memset(out, 0, g::kSize);
      // With one track and one sector to a cylinder, the cylinder count is the sector count, and
      // multiplying the four fields gives back the size. A volume of 1 MiB reports 2048 cylinders.
      StoreLe64(out + g::kCylinders, volume.volumeSize / kSectorBytes);
      StoreLe32(out + g::kMediaType, volume.removable ? RemovableMedia : FixedMedia);
      StoreLe32(out + g::kTracksPerCylinder, 1);
      StoreLe32(out + g::kSectorsPerTrack, 1);
      StoreLe32(out + g::kBytesPerSector, kSectorBytes);
      information = g::kSize;
      return STATUS_SUCCESS;
    }
    case IOCTL_DISK_VERIFY:
      // Nothing is read from the volume; the request succeeds if its input holds at least four
      // bytes.
      return io.inputBufferLength < 4 ? STATUS_BUFFER_TOO_SMALL : STATUS_SUCCESS;
    case IOCTL_DISK_CHECK_VERIFY:
    case IOCTL_STORAGE_CHECK_VERIFY:
      return STATUS_SUCCESS;
    case IOCTL_DISK_IS_WRITABLE:
      return volume.readOnly ? STATUS_MEDIA_WRITE_PROTECTED : STATUS_SUCCESS;
    case IOCTL_DISK_GET_PARTITION_INFO_EX: {
      namespace x = partition_info_ex;
      if (room < x::kSize) return STATUS_BUFFER_TOO_SMALL;
      std::memset(out, 0, x::kSize);
      StoreLe32(out + x::kStyle, PARTITION_STYLE_MBR);
      StoreLe64(out + x::kStartingOffset, kPartitionStart);
      StoreLe64(out + x::kPartitionLength, volume.volumeSize);
      out[x::kMbrRecognized] = 1;
      information = x::kSize;
      return STATUS_SUCCESS;
    }
    case IOCTL_DISK_GET_PARTITION_INFO:
      if (room < partition_info::kSize) return STATUS_BUFFER_TOO_SMALL;
      FillPartitionInfo(out, volume);
      information = partition_info::kSize;
      return STATUS_SUCCESS;
    case IOCTL_DISK_GET_DRIVE_LAYOUT: {
      namespace d = drive_layout;
      if (room < d::kSizeWithOneEntry) return STATUS_BUFFER_TOO_SMALL;
      std::memset(out, 0, d::kSizeWithOneEntry);
      StoreLe32(out + d::kCount, 1);
      FillPartitionInfo(out + d::kEntries, volume);
      information = d::kSizeWithOneEntry;
      return STATUS_SUCCESS;
    }
    case IOCTL_DISK_GET_LENGTH_INFO:
      if (room < 8) return STATUS_BUFFER_OVERFLOW;
      StoreLe64(out, volume.volumeSize);
      information = 8;
      return STATUS_SUCCESS;
    case IOCTL_MOUNTDEV_QUERY_UNIQUE_ID:
    case IOCTL_MOUNTDEV_QUERY_DEVICE_NAME: {
      if (room < 4) return STATUS_BUFFER_OVERFLOW;
      std::memset(out, 0, std::min<size_t>(room, 4));
      if (io.ioControlCode == IOCTL_MOUNTDEV_QUERY_DEVICE_NAME)
        return CountedName(irp, room, 2, 4, VolumeDeviceName(volume.driveNumber), information);
      // The identifier is 8-bit text; written here one byte a character.
      const std::string id = std::string(kVolumeIdPrefix) + char('A' + volume.driveNumber);
      // Laid out like a counted name, but with one byte a character: for drive 2 the identifier is
      // NorvaneVolumeC, 14 bytes, and the full reply takes 16. As there, the length is stored
      // before the room for the text is checked.
      StoreLe16(out, uint16_t(id.size()));
      if (room < 2 + id.size()) {
        information = 4;
        return STATUS_BUFFER_OVERFLOW;
      }
      std::memcpy(out + 2, id.data(), id.size());
      information = 2 + id.size();
      return STATUS_SUCCESS;
    }
    case IOCTL_MOUNTDEV_QUERY_SUGGESTED_LINK_NAME:
      if (room < 6) return STATUS_INVALID_PARAMETER;
      // The flag takes the first two bytes and the name's length the next two, so the text starts
      // at offset 4. For \DosDevices\C: the reply is 4 + 28 = 32 bytes.
      std::memset(out, 0, 6);  // UseOnlyIfThereAreNoOtherLinks = 0
      return CountedName(irp, room, 4, 6, DriveLinkName(volume.driveNumber), information);
    default:
      return STATUS_INVALID_DEVICE_REQUEST;
  }
}

}  // namespace

NTSTATUS VolumeIoctlHandler(kio::DeviceObject*, const VolumeExtension& volume, kio::Irp* irp) {
  // Stays 0 for a refused code, so such a request reports no output bytes.
  uint64_t information = 0;
  NTSTATUS status = Answer(volume, irp, information);
  return CompleteRequest(irp, status, information);
}

}  // namespace Norvane::driver
