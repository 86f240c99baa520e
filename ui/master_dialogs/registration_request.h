// The programming request of one registration, from what the registration
// dialog holds: the security level with its approval settings, the
// personalisation lock, the checked groups and the flash layout.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/token/programming/program_token_request.h"
#include "platform/secret_buffer.h"

namespace Norvane {

// The deadline written when the chosen date cannot be (no valid date, or
// one past what 32 bits of seconds hold).
inline constexpr uint64_t kFarOfflineDeadline = 2145938400;
// The level of the occasional server approval, which has offline limits.
inline constexpr uint8_t kOfflineLevelBit = 0x10;
// Final flash mode that shows the custom startup disk (partition 2).
inline constexpr int32_t kShowCustomStartupDisk = 3;
// From this firmware a new flash layout needs no formatting.
inline constexpr uint8_t kFormattedFlashFirmware = 119;

struct RegistrationChoices {
  int securityLevel = 0;  // the chosen level; 0 when none is chosen
  std::string approvalServer;                 // the operator's
  std::optional<int64_t> offlineDeadline;     // the chosen date in Unix seconds; none when invalid
  int32_t maxOfflineUses = 0;
  bool lockPersonalization = false;
  std::string description;
  std::vector<GroupEntry> groups;  // the checked ones, in list order
  // The target's flash (0: none) and firmware, and the flash-disk choices.
  uint32_t flashSizeMb = 0;
  uint8_t firmwareVersion = 0;
  int startupChoice = 0;
  int encryptedChoice = 0;
  int allocation = 0;
};

// kFarOfflineDeadline for no date or one beyond 32 bits; a date before
// 1970 is a deadline already passed (0), not one 2^64 seconds away.
uint64_t OfflineDeadlineSeconds(std::optional<int64_t> seconds);

// The request (operation register). The PIN goes in only with the lock;
// otherwise it is wiped with `pin`. `notes` receives the flash notes of the
// success message, worded for the target's type name.
ProgramTokenRequest BuildRegistrationRequest(const RegistrationChoices& choices, SecretBuffer pin,
                                             const std::string& typeName, std::string& notes);

}  // namespace Norvane
