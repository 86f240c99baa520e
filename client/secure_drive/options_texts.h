// The texts of the security options and the software lockdown.
#pragma once

namespace Norvane::options_text {

// Information icon.
inline constexpr const char* kSettingsUpdatedCaption = "Settings Updated";
// The literals join with nothing between them, so the space that ends the first two pieces keeps
// words such as "restart" and "your" apart.
inline constexpr const char* kSettingsUpdated =
    "The security options have been saved. However, some system settings may not take effect until you restart "
    "your computer.";

// Error icon.
inline constexpr const char* kChangeFailedCaption = "Change Failed";
// Speaks of one or more settings without naming them, so one text serves however many failed.
inline constexpr const char* kChangeFailed =
    "One or more of the security settings could not be changed. These settings may require administrative "
    "privileges.";

// Error icon.
inline constexpr const char* kAuthorizationFailedCaption = "Authorization Failed";
inline constexpr const char* kAuthorizationFailed =
    "The connected Master Token does not seem to have access to the Norvane administration software for this "
    "account.";

// Error icon.
inline constexpr const char* kOperationFailedCaption = "Operation Failed";
// Shares its caption with the next text; only the verb tells the user which change failed.
inline constexpr const char* kEnableLockdownFailed = "There was an error while enabling the software lockdown option.";
// Kept whole, not built from a verb, so each sentence can be reworded alone.
inline constexpr const char* kDisableLockdownFailed =
    "There was an error while disabling the software lockdown option.";

}  // namespace Norvane::options_text
