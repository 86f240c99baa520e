/*
 * Turns the dialog's choices into one programming request without touching a token. The level is
 * settled first, because both the approval settings and the flash layout depend on it.
 */
#include "ui/master_dialogs/registration_request.h"

#include <limits>

#include "ui/admin_frame/shared_handlers.h"
#include "ui/master_dialogs/flash_layout.h"

namespace Norvane {

uint64_t OfflineDeadlineSeconds(std::optional<int64_t> seconds) {
  // The empty test comes first, as reading an empty optional is undefined. 2147483647 is still
  // kept; 2147483648 becomes the far deadline.
  if (!seconds || *seconds > std::numeric_limits<int32_t>::max()) return kFarOfflineDeadline;
  return *seconds < 0 ? 0 : static_cast<uint64_t>(*seconds);
}

ProgramTokenRequest BuildRegistrationRequest(const RegistrationChoices& choices, SecretBuffer pin,
                                             const std::string& typeName, std::string& notes) {
  ProgramTokenRequest request;
  request.operation = kProgramRegister;
  // No choice (0) counts as the PIN level, which leaves the approval fields at the request's
  // defaults.
  const auto level = static_cast<uint8_t>(choices.securityLevel == 0 ? kLevelPin : choices.securityLevel);
  request.securityFlags = level;
  if (level != kLevelPin) {
    request.applySecurity = true;
    request.offlineDisabled = 0;
    request.vaultServer = choices.approvalServer;
    if (level & kOfflineLevelBit) {
      request.offlineDeadline = OfflineDeadlineSeconds(choices.offlineDeadline);
      request.maxOfflineUses = choices.maxOfflineUses;
    }
  }
  request.applyPersonalization = choices.lockPersonalization;
  request.description = choices.description;
  if (choices.lockPersonalization) request.pin = std::move(pin);
  request.groups = choices.groups;

  // Cleared even without flash, so the text of an earlier registration cannot reappear.
  notes.clear();
  if (choices.flashSizeMb != 0) {
    FlashLayout layout;
    (void)ComputeFlashLayout(choices.startupChoice, choices.encryptedChoice, level, choices.allocation,
                             choices.flashSizeMb, layout);
    // Takes the effective level, not the raw choice, into the layout computed above.
    PutFlashLayout(layout, request);
    // Only the custom read-only disk is shown after writing, open until the
    // token is removed; otherwise the token keeps showing its startup disk.
    if (choices.startupChoice == kCustomReadOnlyStartupDisk) {
      request.finalFlashMode = kShowCustomStartupDisk;
      notes += "The custom startup disk has been opened for writing and will become read-only when the " +
               typeName + " is removed.\n\n";
    }
    // Firmware 118 gets the note, 119 does not; it follows the startup disk note if both apply.
    if (choices.firmwareVersion < kFormattedFlashFirmware)
      notes += "Flash on this " + typeName + " may need to be formatted before it can be used. ";
  }
  return request;
}

}  // namespace Norvane
