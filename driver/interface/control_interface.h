// The volume driver's control interface: the control device's name, its
// control codes, result codes, and the records that cross it. Records are
// laid out byte for byte (little-endian) and read and written with explicit
// offsets; the client fills and reads the same bytes.
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace Norvane::driver {

inline constexpr char16_t kControlDeviceName[] = u"\\Device\\Norvane";
inline constexpr char16_t kControlLinkName[] = u"\\DosDevices\\Norvane";
inline constexpr char16_t kControlWin32Name[] = u"\\\\.\\Norvane";
inline constexpr uint32_t kDriverVersion = 1306;

// CTL_CODE(FILE_DEVICE_UNKNOWN, 0x800 + n, METHOD_BUFFERED, FILE_ANY_ACCESS).
constexpr uint32_t ControlCode(uint32_t n) { return 0x222000 + 4 * n; }

inline constexpr uint32_t IOCTL_QUERY_DRIVER_VERSION = ControlCode(1);
inline constexpr uint32_t IOCTL_QUERY_LOADER_VERSION = ControlCode(2);
inline constexpr uint32_t IOCTL_MOUNT_VOLUME = ControlCode(3);
inline constexpr uint32_t IOCTL_DISMOUNT_VOLUME = ControlCode(4);
inline constexpr uint32_t IOCTL_DISMOUNT_ALL = ControlCode(5);
inline constexpr uint32_t IOCTL_LIST_MOUNTED = ControlCode(6);
inline constexpr uint32_t IOCTL_QUERY_VOLUME_INFO = ControlCode(7);
inline constexpr uint32_t IOCTL_QUERY_OPEN_COUNT = ControlCode(8);
inline constexpr uint32_t IOCTL_QUERY_STALE_DELETE = ControlCode(9);
inline constexpr uint32_t IOCTL_QUERY_ANY_MOUNTED = ControlCode(10);
inline constexpr uint32_t IOCTL_QUERY_CACHE_STATE = ControlCode(11);
inline constexpr uint32_t IOCTL_CLEAR_PASSWORD_CACHE = ControlCode(12);
inline constexpr uint32_t IOCTL_TEST_OPEN_PATH = ControlCode(13);
inline constexpr uint32_t IOCTL_QUERY_PARTITION = ControlCode(14);
inline constexpr uint32_t IOCTL_QUERY_GEOMETRY = ControlCode(15);
inline constexpr uint32_t IOCTL_MEASURE_DEVICE_SIZE = ControlCode(16);
inline constexpr uint32_t IOCTL_RESOLVE_LINK = ControlCode(17);
inline constexpr uint32_t IOCTL_QUERY_BOOT_STATUS = ControlCode(18);
inline constexpr uint32_t IOCTL_START_BOOT_ENCRYPTION = ControlCode(19);
inline constexpr uint32_t IOCTL_ABORT_BOOT_ENCRYPTION = ControlCode(20);
inline constexpr uint32_t IOCTL_QUERY_BOOT_RESULT = ControlCode(21);
inline constexpr uint32_t IOCTL_QUERY_BOOT_VOLUME_INFO = ControlCode(22);
inline constexpr uint32_t IOCTL_REFRESH_BOOT_HEADER = ControlCode(23);
inline constexpr uint32_t IOCTL_QUERY_BOOT_CIPHER_NAME = ControlCode(24);
inline constexpr uint32_t IOCTL_QUERY_ADMIN_FLAG = ControlCode(25);
inline constexpr uint32_t IOCTL_SET_ADMIN_FLAG = ControlCode(26);
// Older codes of device type FILE_DEVICE_DISK.
inline constexpr uint32_t IOCTL_LEGACY_QUERY_MOUNTED = 0x72004;
inline constexpr uint32_t IOCTL_LEGACY_QUERY_DRIVER_VERSION = 0x72018;
static_assert(IOCTL_SET_ADMIN_FLAG == 0x222068);

// Result field of MountRequest and DismountRequest.
inline constexpr int32_t kResultSuccess = 0;
inline constexpr int32_t kResultQueueNotStarted = 1;
inline constexpr int32_t kResultOutOfMemory = 2;
inline constexpr int32_t kResultHeaderNotOpened = 3;
inline constexpr int32_t kResultNoSuchDrive = 5;
inline constexpr int32_t kResultFilesOpen = 6;
inline constexpr int32_t kResultHostSize = 7;
inline constexpr int32_t kResultCompressed = 8;
inline constexpr int32_t kResultNeedsNewerDriver = 16;
inline constexpr int32_t kResultCipherSetup = 17;
inline constexpr int32_t kResultModeSetup = 27;
inline constexpr int32_t kResultBootNotComplete = 29;
// Dismounted, but writes that the host refused (a full disk) were lost.
inline constexpr int32_t kResultWritesLost = 30;

inline constexpr int kDriveCount = 26;
inline constexpr size_t kPathChars = 260;            // with the terminating NUL
inline constexpr size_t kPathBytes = kPathChars * 2;  // 520

// HeaderPassword as it crosses the interface.
namespace header_password {
inline constexpr size_t kSize = 72;
inline constexpr size_t kLength = 0, kText = 4, kTrailing = 68;
inline constexpr int32_t kMaxLength = 64;
}  // namespace header_password

namespace mount_request {
inline constexpr size_t kSize = 716;
inline constexpr size_t kResult = 0, kPath = 4, kPassword = 524, kCachePassword = 596,
                        kDriveNumber = 600, kBytesPerSector = 604, kReadOnly = 608,
                        kRemovable = 612, kExclusive = 616, kMountManager = 620,
                        kCallerContext = 624, kKeepTimestamps = 628, kBootPartition = 632,
                        kBootDiskNumber = 636, kProtectHidden = 640, kHiddenPassword = 644;
static_assert(kHiddenPassword + header_password::kSize == kSize);
}  // namespace mount_request

namespace dismount_request {
inline constexpr size_t kSize = 12;
inline constexpr size_t kDriveNumber = 0, kForce = 4, kResult = 8;
}  // namespace dismount_request

namespace mounted_volume_list {
inline constexpr size_t kSize = 13940;
inline constexpr size_t kMask = 0, kPaths = 4, kSizes = 13524, kAlgorithms = 13732, kTypes = 13836;
static_assert(kPaths + kDriveCount * kPathBytes == kSizes);
static_assert(kSizes + kDriveCount * 8 == kAlgorithms);
static_assert(kTypes + kDriveCount * 4 == kSize);
}  // namespace mounted_volume_list

namespace volume_properties {
inline constexpr size_t kSize = 596;
inline constexpr size_t kDriveNumber = 0, kMountSequence = 4, kPath = 8, kVolumeSize = 528,
                        kAlgorithm = 536, kMode = 540, kPrf = 544, kIterations = 548,
                        kHidden = 552, kReadOnly = 556, kVolumeCreationTime = 560,
                        kHeaderCreationTime = 568, kBytesRead = 576, kBytesWritten = 584,
                        kHiddenProtection = 592;
static_assert(kPath + kPathBytes == kVolumeSize);
}  // namespace volume_properties

// DevicePathQuery: the NT path at 0, then the fields of each code.
namespace device_path_query {
inline constexpr size_t kPath = 0;
inline constexpr size_t kFields = kPathBytes;  // 520
inline constexpr size_t kTestOpenSize = 524;          // u32 marker flag at 520
inline constexpr size_t kPartitionSize = 556;         // 32-byte record at 520, u32 GPT at 552
inline constexpr size_t kPartitionGpt = 552;
inline constexpr size_t kGeometrySize = 544;          // 24-byte record at 520
inline constexpr size_t kMeasureSize = 532;           // u64 at 520, u32 timed-out at 528
inline constexpr size_t kMeasureTimedOut = 528;
inline constexpr size_t kResolveLinkSize = 1040;      // target at 520
}  // namespace device_path_query

namespace boot_drive_status {
inline constexpr size_t kSize = 78;
inline constexpr size_t kFilterAttached = 0, kLoaderVersion = 4, kKeysLoaded = 6,
                        kHeaderPresent = 10, kHasEncryptedArea = 14, kDriveLength = 18,
                        kConfiguredFirst = 26, kConfiguredLast = 34, kCurrentFirst = 42,
                        kCurrentLast = 50, kSaltCrc = 58, kEncryptionRunning = 62,
                        kEncryptionMode = 66, kWaitingForIdle = 70, kHibernationRefused = 74;
}  // namespace boot_drive_status

namespace boot_encryption_start {
inline constexpr size_t kSize = 8;
inline constexpr size_t kMode = 0, kWipeAlgorithm = 4;
}  // namespace boot_encryption_start

inline constexpr size_t kBootCipherNameSize = 256;

// Output (or, where marked, input) bytes each code needs; 0 for none.
struct CodeSize {
  uint32_t code;
  uint32_t size;
  bool input;
};
inline constexpr std::array<CodeSize, 22> kCodeSizes{{
    {IOCTL_QUERY_DRIVER_VERSION, 4, false},
    {IOCTL_LEGACY_QUERY_DRIVER_VERSION, 4, false},
    {IOCTL_LEGACY_QUERY_MOUNTED, 4, false},
    {IOCTL_QUERY_LOADER_VERSION, 2, false},
    {IOCTL_MOUNT_VOLUME, mount_request::kSize, false},
    {IOCTL_DISMOUNT_VOLUME, dismount_request::kSize, false},
    {IOCTL_DISMOUNT_ALL, dismount_request::kSize, false},
    {IOCTL_LIST_MOUNTED, mounted_volume_list::kSize, false},
    {IOCTL_QUERY_VOLUME_INFO, volume_properties::kSize, false},
    {IOCTL_QUERY_OPEN_COUNT, 4, false},
    {IOCTL_QUERY_STALE_DELETE, 4, false},
    {IOCTL_QUERY_ANY_MOUNTED, 4, false},
    {IOCTL_TEST_OPEN_PATH, device_path_query::kTestOpenSize, true},
    {IOCTL_QUERY_PARTITION, device_path_query::kPartitionSize, false},
    {IOCTL_QUERY_GEOMETRY, device_path_query::kGeometrySize, false},
    {IOCTL_MEASURE_DEVICE_SIZE, device_path_query::kMeasureSize, false},
    {IOCTL_RESOLVE_LINK, device_path_query::kResolveLinkSize, false},
    {IOCTL_QUERY_BOOT_STATUS, boot_drive_status::kSize, false},
    {IOCTL_START_BOOT_ENCRYPTION, boot_encryption_start::kSize, true},
    {IOCTL_QUERY_BOOT_VOLUME_INFO, volume_properties::kSize, false},
    {IOCTL_REFRESH_BOOT_HEADER, header_password::kSize, true},
    {IOCTL_QUERY_BOOT_CIPHER_NAME, kBootCipherNameSize, false},
}};
// The size entry of a code, or null when it needs no buffer.
const CodeSize* FindCodeSize(uint32_t code);

// A wide, NUL-terminated path field of `chars` characters: the text before
// the NUL, or false when the field holds no NUL.
bool ReadPathField(std::span<const uint8_t> field, std::u16string& out);
// Writes text and NUL padding into a field, cutting the text to leave room
// for the NUL.
void WritePathField(std::span<uint8_t> field, std::u16string_view text);

}  // namespace Norvane::driver
