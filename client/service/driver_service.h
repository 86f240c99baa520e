// The driver's service and the client's processes: installing and removing
// the service that runs norvaned, ending other running clients, starting
// the client again from the install folder, reading the install folder, and
// whether the current user is the last one logged on.
//
// Programs are taken from the install folder by absolute path only: the
// daemon "norvaned" and the client "norvane". Each call runs on the calling
// thread.
#pragma once
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "client/program/install_path.h"

class wxWindow;

namespace Norvane {

inline constexpr std::u16string_view kDriverServiceName = u"norvane";
inline constexpr std::string_view kDaemonProgramName = "norvaned";
inline constexpr std::string_view kClientProgramName = "norvane";


// Who logged on last (machine hive).
inline constexpr std::u16string_view kLogonUiKey =
    u"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Authentication\\LogonUI\\";
inline constexpr std::u16string_view kLastLoggedOnUserValue = u"LastLoggedOnSAMUser";

// TerminateOtherClients' answers.
inline constexpr int kTerminateOk = 0;
inline constexpr int kTerminateFailed = 602;
inline constexpr int kTerminateNoneLeft = 603;
inline constexpr int kTerminateCannotOpen = 604;

inline constexpr int kRemoveBeforeInstallRetries = 3;

inline constexpr std::string_view kDriverInstallFailedCaption = "Driver Install Failed";
inline constexpr std::string_view kDriverInstallFailedText =
    "There was an error while reinstalling the Norvane encryption driver. You may need to restart the computer and "
    "run the install again. We are sorry for the inconvenience.";

// Locks every drive, unattended and without the lock-status dialog.
using LockAllDrivesFunction = std::function<int(wxWindow* owner)>;

// Installs and starts the service. When the driver answers, all drives are
// locked and the other clients ended first; any old service is removed.
// False when the service does not run after the last attempt (a service
// held for deletion is then reported in a box owned by `owner`).
[[nodiscard]] bool InstallDriverService(wxWindow* owner, int retries, const LockAllDrivesFunction& lockAllDrives);

// Closes the driver handle, stops the service and deletes it. True too when
// there is no service, and when it cannot accept a stop (it then stays).
[[nodiscard]] bool RemoveDriverService(wxWindow* owner, int retries);

// Ends one other process that runs the install folder's client program:
// kTerminateOk, or kTerminateNoneLeft when none runs. Never this process.
[[nodiscard]] int TerminateOtherClients();

// Starts the install folder's client with these arguments and does not wait
// for it. A switch group with W starts it elevated (StartElevatedClient).
[[nodiscard]] bool LaunchClient(wxWindow* owner, const std::vector<std::string>& arguments);

// The elevated start: the install folder's client run as root by pkexec
// (by absolute path, a setting for another one), no shell, `input` on its
// stdin. Nothing when pkexec is missing or cannot start; otherwise a probe
// that tells whether the run has ended without success (refused, not
// allowed, failed). Not waited for.
inline constexpr std::string_view kElevationProgramSetting = "client.elevation_program";
inline constexpr std::string_view kDefaultElevationProgram = "/usr/bin/pkexec";
using ElevatedRunFailed = std::function<bool()>;
[[nodiscard]] std::optional<ElevatedRunFailed> StartElevatedClient(const std::vector<std::string>& arguments,
                                                                   std::string input = {});
// The same, waited for: the run's exit status, or -1 when it did not start.
[[nodiscard]] int RunElevatedClient(const std::vector<std::string>& arguments, std::string input = {});


// Whether the last logged-on user (the name after the first backslash) is
// the user this process runs as; true when nothing records who it was.
bool IsLastLoggedOnUser();

}  // namespace Norvane
