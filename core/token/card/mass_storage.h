// The token's flash disk: up to four partitions in two areas (1 the
// default read-only startup disk and 2 a custom one share the startup
// area; 3 and 4 share the encrypted disk's area), one of them shown to the
// host at a time. The card operations are TokenCard members (token_card.h,
// mass_storage.cpp); the layout encoding and the device names are here so
// that they can be checked without a card.
//
// Layout object 5FC50B: 65 holding, per partition, 80 number, 81 mode,
// 84 flag84, 82 size, 83 start, 86 option86, each minimal big-endian.
// Sizes and starts count the token's storage blocks.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace Norvane {

struct MassStoragePartition {
  uint32_t size = 0;      // 82
  uint32_t start = 0;     // 83: first block
  uint8_t number = 0;     // 80: 1-4
  uint8_t mode = 0;       // 81: read-only or writable, as the Master dialogs chose
  uint8_t option86 = 0;   // 86: 0xA8 for the encrypted disk, 0 for the startup disk
  bool flag84 = false;    // 84: the partition has a device of its own

  bool operator==(const MassStoragePartition&) const = default;
};

// The 16-byte state shown by the token information and edited by the
// Master dialogs.
struct MassStorageState {
  uint32_t totalBlocks = 0;    // from the status
  uint32_t startupBlocks = 0;  // size of the startup area
  uint8_t startupMode = 0;     // partition 2's mode; 0 when 1 is in use; 0xFF neither
  uint8_t encryptedMode3 = 0;  // 0xFF when absent
  uint8_t encryptedMode4 = 0;  // 0xFF when absent
  uint8_t spare = 0;
  // 1 default startup disk shown, 2-5 partition 1-4 shown, 6 a partition
  // the layout does not list; 0 when the token gave no status.
  uint32_t currentMode = 0;

  bool operator==(const MassStorageState&) const = default;
};
static_assert(sizeof(MassStorageState) == 16);

inline constexpr uint8_t kNoPartitionMode = 0xFF;
inline constexpr uint8_t kEncryptedDiskOption = 0xA8;
// Master programming keeps this many blocks in front of a new layout.
inline constexpr uint32_t kMasterReservedBlocks = 65536;
// Device names hold at most this many bytes.
inline constexpr size_t kMaxDeviceName = 14;

// The default layouts tokens were issued with, byte for byte.
const std::vector<uint8_t>& OlderDefaultLayout();
const std::vector<uint8_t>& CurrentDefaultLayout();

// The 65 record of a layout.
std::vector<uint8_t> EncodeMassStorageLayout(const std::vector<MassStoragePartition>& partitions);
// The entries whose records come as 80, 81, 84, 82, 83, 86 in exactly this
// order; a broken entry is skipped from its 80 to the next 80.
std::vector<MassStoragePartition> DecodeMassStorageLayout(const uint8_t* value, size_t length);

// The device names for a token type name: `name` for the startup disk,
// `flashName` for the encrypted disk, each at most kMaxDeviceName bytes.
void MassStorageDeviceNames(const std::string& typeName, std::string& name, std::string& flashName);

}  // namespace Norvane
