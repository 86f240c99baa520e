// How a token's built-in flash is divided between its startup disk and its
// encrypted disk, from the three choices of the flash-disk dialog, and how
// that layout goes into a programming request.
//
// Sizes are in megabytes. The token counts its flash in blocks of 1 KiB, so
// TokenInfo::flashSizeA (blocks / 1024) and ProgramTokenSettings::startupSize
// (units of 1024 blocks) are megabytes as they stand, and the 65536 blocks
// that programming keeps in front of a new layout are the 64 MB a custom
// startup disk keeps apart here.
#pragma once
#include <cstdint>

#include "core/token/programming/program_token_request.h"
#include "core/token/session/token_info.h"

namespace Norvane {

// The startup-disk choice.
inline constexpr int kDefaultStartupDisk = 0;
inline constexpr int kCustomReadOnlyStartupDisk = 1;
inline constexpr int kCustomWritableStartupDisk = 2;
// The encrypted-flash choice.
inline constexpr int kWritableEncryptedDisk = 0;
inline constexpr int kReadOnlyEncryptedDisk = 1;
// The allocation slider runs from 0 to this.
inline constexpr int kMaxAllocation = 100;

// A disk's mode byte when it is read-only.
inline constexpr uint8_t kFlashReadOnly = 0x80;

struct FlashLayout {
  uint8_t customStartup = 0;  // 1 for a custom startup disk
  uint32_t startupSizeMb = 0;
  uint8_t startupMode = 0;    // 0 writable custom disk, else kFlashReadOnly
  uint8_t securityLevel = 0;  // the caller's
  uint8_t encryptedMode = 0;  // kFlashReadOnly, or the security level

  bool operator==(const FlashLayout&) const = default;
};

// Fills `layout` and returns the encrypted disk's size. The slider moves
// space to a custom startup disk in steps of 512 MB; either disk keeps at
// least 64 MB, and a flash too small for that gives two empty disks.
uint32_t ComputeFlashLayout(int startupChoice, int encryptedChoice, uint8_t securityLevel, int allocation,
                            uint32_t flashSizeMb, FlashLayout& layout);

// The token's flash in MB; 0 without flash or below firmware 114.
uint32_t FlashSizeMb(const TokenInfo& info);

// The layout as the request's flash settings: a custom startup disk asks for
// a new layout of that size; the default one keeps the token's layout and
// sets only the modes (partition 2 the startup mode, partition 3 the
// security level, partition 4 the encrypted disk's mode).
void PutFlashLayout(const FlashLayout& layout, ProgramTokenSettings& request);

}  // namespace Norvane
