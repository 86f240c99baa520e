// The user's security options: nine digits in "SecurityOptions" of the
// per-user key, their in-memory record, and the two machine settings that
// digits 7 and 8 mirror.
//
// Digit 7 is hibernation switched off in the machine's sleep
// configuration: AllowHibernation, AllowSuspendThenHibernate and
// AllowHybridSleep all "no" in the drop-ins of the sleep configuration
// folder (a setting; /etc/systemd/sleep.conf.d). Only the elevated
// instance changes it, by writing or removing our own drop-in. Digit 8
// (swap cleared at shut-down) has no switch on this system: it reads as
// off and is written back as it was read.
#pragma once
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "client/secure_drive/security_option_names.h"

class wxWindow;

namespace Norvane {


inline constexpr std::string_view kSleepConfigFolderSetting = "power.sleep_config_folder";
inline constexpr std::string_view kDefaultSleepConfigFolder = "/etc/systemd/sleep.conf.d";
inline constexpr std::string_view kHibernationDropIn = "90-norvane-hibernation.conf";

// SecurityOptionsRecord::Load.
enum LoadOptionsResult : int {
  kLoadOptionsOk = 0,
  kLoadOptionsDefaults = -1,  // the key or the value could not be read
};

// SecurityOptionsRecord::Save.
enum SaveOptionsResult : int {
  kSaveOptionsOk = 0,
  kSaveOptionsNotWritten = -1,
  kSaveOptionsNoKey = -2,
  kSaveOptionsMachineDidNotFollow = -4,  // refused, no elevation, or not followed in time
};

// The elevated instance started with "/W" and the two digits: answers a
// probe that tells whether it has failed already (refused, ended without
// the change), or nothing when it could not be started.
using ElevatedFailed = std::function<bool()>;
using ElevatedStarter = std::function<std::optional<ElevatedFailed>(const std::string& digits)>;

struct SaveWaits {
  int polls = 300;
  std::chrono::milliseconds interval{300};
};

struct SecurityOptionsRecord {
  uint8_t screenSaver = 0;         // digit 1
  uint8_t powerSaving = 0;         // digit 2
  uint8_t tokenRemoved = 0;        // digit 3
  uint8_t lockSessionOnRemoval = 0;  // digit 4
  uint8_t hibernationOff = 0;      // digit 7
  uint8_t swapCleared = 0;         // digit 8
  uint8_t sessionLocked = 0;       // digit 5
  uint8_t rightClickMode = kRightClickNewFile;  // digit 6
  uint8_t refreshIcons = 1;        // digit 9

  bool operator==(const SecurityOptionsRecord&) const = default;

  // The record from the nine digits (missing ones off, digit 9 on); the
  // machine's two settings are not looked at.
  static SecurityOptionsRecord FromDigits(std::string_view digits);
  std::string Digits() const;

  // LoadOptionsResult. The machine's settings replace digits 7 and 8
  // whenever the key opens.
  [[nodiscard]] int Load();
  // SaveOptionsResult. When digits 7 and 8 differ from the machine, starts
  // the elevated instance and polls until the machine follows; then
  // "Settings Updated" (owned by `owner`).
  [[nodiscard]] int Save(wxWindow* owner, const ElevatedStarter& startElevated, SaveWaits waits = {}) const;
};

std::string SleepConfigFolder();
bool IsHibernationDisabled();
// No such switch here: always false.
bool IsSwapClearedAtShutdown();
// Writes (off) or removes (on) our drop-in; false when the folder is
// missing or the change fails.
[[nodiscard]] bool SetHibernation(bool off);

}  // namespace Norvane
