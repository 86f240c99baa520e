/*
 * Turns a requested size into matching file, volume and sector counts, and lays a drive's key set
 * and description into a header area in memory. The two functions share only the layout constants.
 */
#include "client/secure_drive/container_layout.h"

#include <algorithm>
#include <cstring>
#include <limits>

namespace Norvane {

std::optional<ContainerPlan> PlanContainer(uint64_t requestedSize) {
  if (requestedSize < kMinimumContainerSize) return std::nullopt;
  // Rounding up adds 1023, which would wrap past zero for anything larger.
  constexpr uint64_t kLargest = std::numeric_limits<uint64_t>::max() / kContainerSizeStep * kContainerSizeStep;
  const uint64_t fileSize =
      requestedSize > kLargest
          ? kLargest
          : (requestedSize + kContainerSizeStep - 1) / kContainerSizeStep * kContainerSizeStep;
  // A request of 65537 gives a file of 66560 bytes, a volume of 63488 and 124 sectors.
  const uint64_t volumeSize = fileSize - kHeaderAreaSize;
  return ContainerPlan{fileSize, volumeSize, volumeSize / kDataUnitSize};
}

void PutKeySetAndDescription(std::span<uint8_t, kHeaderAreaSize> area,
                             std::span<const uint8_t, kKeySetSize> keySet,
                             std::u16string_view description) {
  std::memcpy(area.data() + kKeySetOffset, keySet.data(), kKeySetSize);
  area[kDescriptionFlagOffset] = 1;
  uint8_t* text = area.data() + kDescriptionOffset;
  std::fill(text, text + kDescriptionSize, 0);
  const size_t n = std::min(description.size(), kDescriptionSize);
  for (size_t i = 0; i < n; ++i) text[i] = static_cast<uint8_t>(description[i] & 0xFF);
}

}  // namespace Norvane
