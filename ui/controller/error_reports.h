// How the controller and the dialogs report a failed operation, and refuse
// one whose feature the token's hardware has disabled.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

class wxWindow;

namespace Norvane {

// Feature bits of a token's hardware mask.
inline constexpr int32_t kFeatureClearByMaster = 0x01;
inline constexpr int32_t kFeatureModifyByOtherMaster = 0x02;
inline constexpr int32_t kFeatureCertificates = 0x04;
inline constexpr int32_t kFeatureCloudEncryption = 0x08;
inline constexpr int32_t kFeatureNetworkAuthentication = 0x10;
inline constexpr int32_t kFeatureServerApproval = 0x20;
inline constexpr int32_t kFeaturePinOnly = 0x40;

// "Failed to <operation>. <reason>": the reason from the report table, else
// the system's text, else "Failed with error code <signed code>.". Empty
// for 0 and 0x8010006E, which are not reported.
std::string ErrorReportText(std::string_view operation, int32_t code);

// Ends one level of a busy cursor that is on, before a message box.
void EndBusyCursorForMessage();

// 0 when none of `required` is in `disabledFeatures`. Otherwise 50 when
// quiet, else a "Feature Not Supported" warning over `parent` naming the
// first refused feature ("This <typeName> cannot ...") and 0x8010006E.
[[nodiscard]] int32_t CheckTokenFeatures(int32_t disabledFeatures, std::string_view typeName, int32_t required,
                                         wxWindow* parent, bool quiet);
// The sentence of that warning.
std::string FeatureRefusalText(int32_t refused, std::string_view typeName);

}  // namespace Norvane
