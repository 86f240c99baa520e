/*
 * Turns the flash-disk dialog's choices and slider into disk sizes and mode bytes, and copies the
 * result into a programming request; the functions keep no state, so the caller carries the
 * FlashLayout from ComputeFlashLayout to PutFlashLayout.
 */
#include "ui/master_dialogs/flash_layout.h"

#include <algorithm>

namespace Norvane {
namespace {

constexpr uint32_t kMinDiskMb = 64;
constexpr uint32_t kStartupStepMb = 512;

}  // namespace

uint32_t ComputeFlashLayout(int startupChoice, int encryptedChoice, uint8_t securityLevel, int allocation,
                            uint32_t flashSizeMb, FlashLayout& layout) {
  // Slider values outside 0 to 100 count as the nearer end.
  const auto share = static_cast<uint32_t>(std::clamp(allocation, 0, kMaxAllocation));
  uint32_t startup = 0, encrypted = 0;
  if (flashSizeMb >= kMinDiskMb) {
    const uint32_t free = startupChoice != kDefaultStartupDisk ? flashSizeMb - kMinDiskMb : flashSizeMb;
    if (free >= kMinDiskMb) {
      if (share == 0) {
        startup = kMinDiskMb;
      } else if (share == kMaxAllocation) {
        startup = free - kMinDiskMb;
      } else {
        // In 64 bits, so that no flash size overflows the product.
        const auto part = static_cast<uint32_t>(uint64_t{free} * share / kMaxAllocation);
        // With a custom disk, 4096 MB of flash and the slider at 50, free is 4032 and part 2016,
        // which rounds down to 1536; the encrypted disk gets 2496.
        startup = part < kStartupStepMb ? kMinDiskMb : part / kStartupStepMb * kStartupStepMb;
      }
      encrypted = free - startup;
    }
  }
  layout.customStartup = startupChoice != kDefaultStartupDisk ? 1 : 0;
  layout.startupSizeMb = startup;
  layout.startupMode = startupChoice == kCustomWritableStartupDisk ? 0 : kFlashReadOnly;
  layout.securityLevel = securityLevel;
  layout.encryptedMode = encryptedChoice != kWritableEncryptedDisk ? kFlashReadOnly : securityLevel;
  return encrypted;
}

uint32_t FlashSizeMb(const TokenInfo& info) {
  // A negative size gives 0; cast directly it would become a huge one.
  return info.flashSizeA > 0 ? static_cast<uint32_t>(info.flashSizeA) : 0;
}

void PutFlashLayout(const FlashLayout& layout, ProgramTokenSettings& request) {
  request.applyMassStorage = true;
  request.createFlashLayout = layout.customStartup != 0;
  request.startupSize = layout.startupSizeMb;
  request.startupMode = layout.startupMode;
  request.encryptedMode3 = layout.securityLevel;
  request.encryptedMode4 = layout.encryptedMode;
}

}  // namespace Norvane
