// The container file (".nrv"): the 3072-byte header area, then the volume.
//
//   0     512   volume header (salt in the clear, the rest encrypted)
//   512   2280  key set of the drive (token-wrapped key blob)
//   2792  1     description flag, 1
//   2793  128   description, the low byte of each UTF-16 unit, zero-padded
//   2921  151   zero
//   3072        the volume: FAT, AES-256-XTS under the master keys; the
//               512 bytes at file offset f are data unit f / 512
#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "core/token/card/key_records.h"
#include "driver/volume/volume_header.h"

namespace Norvane {

inline constexpr size_t kKeySetOffset = 512;
static_assert(kKeySetSize == 2280);  // the token's key set, whole
inline constexpr size_t kDescriptionFlagOffset = 2792;
inline constexpr size_t kDescriptionOffset = 2793;
inline constexpr size_t kDescriptionSize = 128;
inline constexpr uint64_t kVolumeFirstDataUnit = kHeaderAreaSize / kDataUnitSize;  // 6

inline constexpr uint64_t kMinimumContainerSize = 65536;
inline constexpr uint64_t kContainerSizeStep = 1024;

struct ContainerPlan {
  uint64_t fileSize;     // the request rounded up to a multiple of 1024
  uint64_t volumeSize;   // fileSize - 3072
  uint64_t sectorCount;  // volumeSize / 512
};

// Nothing for a request below 65536 bytes. A request too large to round is
// planned at the largest multiple of 1024: no file can have that size, so
// sizing it fails as a size the host does not support.
std::optional<ContainerPlan> PlanContainer(uint64_t requestedSize);

// Puts the key set at 512, sets the description flag and writes the first
// 128 characters of the description, one byte each, the rest zero.
void PutKeySetAndDescription(std::span<uint8_t, kHeaderAreaSize> area,
                             std::span<const uint8_t, kKeySetSize> keySet,
                             std::u16string_view description);

}  // namespace Norvane
