// The machine policy of PINs, registration and event logging: values under
// one key of the machine hive of the registry store, written by the
// administrator and only read here. The key is opened for each read, so a
// change takes effect at the next one; a missing key or value, or one that
// cannot be read, gives the default.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace Norvane {

inline constexpr std::u16string_view kPolicyKey = u"SOFTWARE\\Policies\\Halverin\\Minidriver\\";

// Value names.
inline constexpr std::u16string_view kPolicyEventLogging = u"EventLogging";
inline constexpr std::u16string_view kPolicyPinMaxAge = u"PinMaxAge";
inline constexpr std::u16string_view kPolicyPinMinLength = u"PinMinLength";
inline constexpr std::u16string_view kPolicyPinMaxLength = u"PinMaxLength";
inline constexpr std::u16string_view kPolicyPinMinCharacterTypes = u"PinMinCharacterTypes";
inline constexpr std::u16string_view kPolicyPinRequireUppercase = u"PinRequireUppercase";
inline constexpr std::u16string_view kPolicyPinRequireLowercase = u"PinRequireLowercase";
inline constexpr std::u16string_view kPolicyPinRequireNumerical = u"PinRequireNumerical";
inline constexpr std::u16string_view kPolicyPinRequireSpecialChars = u"PinRequireSpecialChars";
inline constexpr std::u16string_view kPolicyPinComplexityMessage = u"PinComplexityMessage";
inline constexpr std::u16string_view kPolicyPinExpiredMessage = u"PinExpiredMessage";
inline constexpr std::u16string_view kPolicySkipRecoverySetup = u"SkipRecoverySetup";
inline constexpr std::u16string_view kPolicyManagementServer = u"ManagementServer";
inline constexpr std::u16string_view kPolicyManagementServerPort = u"ManagementServerPort";
inline constexpr std::u16string_view kPolicyMasterTokenManagement = u"MasterTokenManagement";
inline constexpr std::u16string_view kPolicyRegistrationPolicy = u"RegistrationPolicy";
inline constexpr std::u16string_view kPolicyMasterRegistrationPolicy = u"MasterRegistrationPolicy";

// Defaults of the numbers.
inline constexpr uint32_t kDefaultPinMinLength = 4;
inline constexpr uint32_t kDefaultPinMaxLength = 8;
inline constexpr uint32_t kDefaultPinMinCharacterTypes = 1;
inline constexpr uint32_t kDefaultManagementServerPort = 443;
// PinMaxAge in the expired-PIN notice when none is set, in days.
inline constexpr uint32_t kDefaultNoticePinMaxAge = 182;
// PinMaxAge that means no limit.
inline constexpr uint32_t kPinMaxAgeUnlimited = 0xFFFFFFFF;

// A 32-bit number (REG_DWORD); the default when it cannot be read.
uint32_t ReadPolicyNumber(std::u16string_view name, uint32_t defaultValue);
// The same, or nothing when the key or the value is missing or unreadable.
std::optional<uint32_t> FindPolicyNumber(std::u16string_view name);

// A text value, "" when it cannot be read. The text ends at its first NUL;
// every backslash followed by 'n' becomes a line feed and a carriage
// return, in that order. The narrow form is UTF-8.
std::string ReadPolicyText(std::u16string_view name);
std::u16string ReadPolicyTextW(std::u16string_view name);

}  // namespace Norvane
