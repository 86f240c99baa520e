// The PIN age check of the web sign-in and the expired-PIN notice of the
// personalisation launcher.
#pragma once
#include <cstdint>
#include <string>

#include "core/token/session/token_info.h"

namespace Norvane {

// Whether the PIN of a personalised token without security questions is
// older than PinMaxAge days (no PinMaxAge, or 0xFFFFFFFF: never). An
// expired PIN is reported as event 0x60000006. `now` in seconds since 1970.
bool IsPinExpired(const TokenInfo& info);
bool IsPinExpiredAt(const TokenInfo& info, uint64_t now);

// "%m/%d/%Y %I:%M:%S %p" in local time.
std::string FormatExpiryTime(uint64_t seconds);

// PinExpiredMessage, else entry 3146 with PinMaxAge (182 days when none).
std::u16string ExpiredPinNotice();

}  // namespace Norvane
