// The information events of the enrolment and PIN dialogs, reported to the
// event log (syslog) through the process-wide source that the dialog
// controller registers when it is built, unless the policy value
// EventLogging is 0. Nothing is reported while no source is registered; a
// failed report is ignored.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/token/codec/token_id.h"

namespace Norvane {

inline constexpr std::string_view kDialogEventSourceName = "Ambrel Minidriver";

// A PIN changed on a token that was personalised before: 1 the TokenId.
inline constexpr uint32_t kEventPinChanged = 0x60000005;
// The sign-in found the PIN expired: 1 the TokenId, 2 the moment of expiry.
inline constexpr uint32_t kEventPinExpired = 0x60000006;
// A token personalised for the first time: 1 the TokenId, 2 its status.
inline constexpr uint32_t kEventTokenPersonalized = 0x60000007;

// Registers the source once per process, or with EventLogging 0
// deregisters one that is registered.
void OpenDialogEventSource();
bool DialogEventSourceOpen();

// An information event, category 0.
void ReportDialogEvent(uint32_t eventId, const std::vector<std::string>& strings);
void ReportPinChanged(const TokenId& tokenId);
void ReportTokenPersonalized(const TokenId& tokenId, std::string_view statusText);

}  // namespace Norvane
