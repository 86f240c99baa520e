// Texts, control ids and timings of the "Please Wait..." display and the
// lock-status dialog.
#pragma once
#include <chrono>
#include <string_view>

namespace Norvane {

// The "Please Wait..." window.
inline constexpr std::string_view kStatusDialogCaption = "Please Wait...";
inline constexpr std::string_view kStatusDialogText = "Operation in progress. Please wait...";

// The lock-status dialog.
inline constexpr std::string_view kLockStatusCaption = "Norvane Locking Secure Drives";
inline constexpr std::string_view kLockStatusText =
    "One or more files within a Secure Drive are currently in use. Please close any applications that might be "
    "using these files.";
inline constexpr std::string_view kForceLockLabel = "Force Lock";
inline constexpr std::string_view kCancelLabel = "Cancel";

// Controls of both windows.
inline constexpr int kProgressBarId = 1025;
inline constexpr int kProgressTextId = 1026;

// The display shows only for work still running after this grace period,
// checked in steps of kGraceStep.
inline constexpr std::chrono::milliseconds kGraceStep{10};
inline constexpr int kGraceSteps = 50;
// The display's timer: new texts appear within one tick; the bar fills in
// kBarRange ticks and stays full until kBarCycle.
inline constexpr std::chrono::milliseconds kStatusTick{20};
inline constexpr int kBarRange = 100;
inline constexpr int kBarCycle = 150;

// The lock-status dialog tries once a tick and forces after kLockTicks.
inline constexpr std::chrono::milliseconds kLockTick{100};
inline constexpr int kLockTicks = 300;

// The helper program that shows the display, installed beside the client.
inline constexpr std::string_view kStatusHelperName = "norvane-progress";

}  // namespace Norvane
