// Control codes of the system's disk and mount-manager devices, and the
// records they answer with (laid out byte for byte).
#pragma once
#include <cstddef>
#include <cstdint>

namespace Norvane::kio {

constexpr uint32_t CtlCode(uint32_t deviceType, uint32_t function, uint32_t method, uint32_t access) {
  return (deviceType << 16) | (access << 14) | (function << 2) | method;
}
inline constexpr uint32_t METHOD_BUFFERED = 0;
inline constexpr uint32_t FILE_ANY_ACCESS = 0;
inline constexpr uint32_t FILE_READ_ACCESS = 1;
inline constexpr uint32_t FILE_WRITE_ACCESS = 2;

inline constexpr uint32_t IOCTL_DISK_GET_DRIVE_GEOMETRY = 0x70000;
inline constexpr uint32_t IOCTL_DISK_VERIFY = 0x70014;
inline constexpr uint32_t IOCTL_DISK_IS_WRITABLE = 0x70024;
inline constexpr uint32_t IOCTL_DISK_GET_PARTITION_INFO_EX = 0x70048;
inline constexpr uint32_t IOCTL_DISK_GET_MEDIA_TYPES = 0x70C00;
inline constexpr uint32_t IOCTL_DISK_GET_PARTITION_INFO = 0x74004;
inline constexpr uint32_t IOCTL_DISK_GET_DRIVE_LAYOUT = 0x7400C;
inline constexpr uint32_t IOCTL_DISK_GET_LENGTH_INFO = 0x7405C;
inline constexpr uint32_t IOCTL_DISK_CHECK_VERIFY = 0x74800;
inline constexpr uint32_t IOCTL_STORAGE_CHECK_VERIFY = 0x2D4800;

inline constexpr uint32_t IOCTL_MOUNTDEV_QUERY_UNIQUE_ID = 0x4D0000;
inline constexpr uint32_t IOCTL_MOUNTDEV_QUERY_DEVICE_NAME = 0x4D0008;
inline constexpr uint32_t IOCTL_MOUNTDEV_QUERY_SUGGESTED_LINK_NAME = 0x4D000C;

inline constexpr uint32_t IOCTL_MOUNTMGR_CREATE_POINT = 0x6DC000;
inline constexpr uint32_t IOCTL_MOUNTMGR_DELETE_POINTS = 0x6DC004;
inline constexpr uint32_t IOCTL_MOUNTMGR_VOLUME_ARRIVAL_NOTIFICATION = 0x6D402C;

inline constexpr uint32_t FSCTL_LOCK_VOLUME = 0x90018;
inline constexpr uint32_t FSCTL_DISMOUNT_VOLUME = 0x90020;

// Media types of DISK_GEOMETRY.
inline constexpr uint32_t RemovableMedia = 11;
inline constexpr uint32_t FixedMedia = 12;

// Partition styles.
inline constexpr uint32_t PARTITION_STYLE_MBR = 0;
inline constexpr uint32_t PARTITION_STYLE_GPT = 1;

// DISK_GEOMETRY: cylinders i64, media type u32, tracks per cylinder u32,
// sectors per track u32, bytes per sector u32.
namespace disk_geometry {
inline constexpr size_t kSize = 24;
inline constexpr size_t kCylinders = 0, kMediaType = 8, kTracksPerCylinder = 12,
                        kSectorsPerTrack = 16, kBytesPerSector = 20;
}  // namespace disk_geometry

// PARTITION_INFORMATION.
namespace partition_info {
inline constexpr size_t kSize = 32;
inline constexpr size_t kStartingOffset = 0, kPartitionLength = 8, kHiddenSectors = 16,
                        kPartitionNumber = 20, kPartitionType = 24, kBootIndicator = 25,
                        kRecognized = 26, kRewrite = 27;
}  // namespace partition_info

// DRIVE_LAYOUT_INFORMATION with one entry: partition count u32, signature
// u32, then the PARTITION_INFORMATION entries.
namespace drive_layout {
inline constexpr size_t kCount = 0, kSignature = 4, kEntries = 8;
inline constexpr size_t kSizeWithOneEntry = kEntries + 32;
}  // namespace drive_layout

// MOUNTMGR_MOUNT_POINT: symbolic-link name offset u32 and length u16,
// unique id offset u32 and length u16, device name offset u32 and length
// u16 (padded to 24 bytes); the names follow.
namespace mount_point {
inline constexpr size_t kSize = 24;
inline constexpr size_t kLinkOffset = 0, kLinkLength = 4, kIdOffset = 8, kIdLength = 12,
                        kDeviceOffset = 16, kDeviceLength = 20;
}  // namespace mount_point

// PARTITION_INFORMATION_EX; the MBR or GPT part follows at 32.
namespace partition_info_ex {
inline constexpr size_t kSize = 144;
inline constexpr size_t kStyle = 0, kStartingOffset = 8, kPartitionLength = 16,
                        kPartitionNumber = 24, kRewrite = 28;
inline constexpr size_t kMbrType = 32, kMbrBootIndicator = 33, kMbrRecognized = 34,
                        kMbrHiddenSectors = 36;
inline constexpr size_t kGptType = 32, kGptId = 48, kGptAttributes = 64, kGptName = 72;
}  // namespace partition_info_ex

}  // namespace Norvane::kio
