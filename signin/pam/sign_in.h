// Token sign-in on the account records: the holder's verification (PIN,
// server approval, offline allowance), its status texts, and the account
// password the token makes for a permitted account. The PAM module hands
// that password to pam_unix, which checks it against shadow.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

#include "core/token/session/nr_usb_token.h"
#include "core/token/session/token_info.h"
#include "platform/secret_buffer.h"
#include "signin/records/account_result.h"

namespace Norvane::signin {

inline constexpr uint32_t kApprovalTimeoutMs = 3000;
inline constexpr int kDefaultApprovalPort = 443;
// The approval result when no server was asked or none answered.
inline constexpr uint32_t kApprovalNotConnected = 2250;

// The PIN as the token takes it from the typed text (UTF-8): its first 8
// characters, each cut to its low 8 bits.
SecretBuffer PinFromText(const SecretBuffer& text);

// kAccountOk, kAccountWrongPin (tries set), kAccountPinBlocked,
// kAccountApproval or kAccountUnsupported. A given PIN is checked even when
// the flags ask for none. With 0x08 or 0x10 the token's server (its
// server address, "host" or "host:port", 443 by default) is asked within
// kApprovalTimeoutMs, directly and with TLS verified where it is TLS.
[[nodiscard]] AccountResult PinApprovalCheck(NrUsbToken& token, const TokenInfo& info, uint8_t flags,
                                             const SecretBuffer* pinText, int& tries);

// The status text of a result for the token's type name; empty for codes
// without one. Tries above 9 show as 9.
std::string VerificationMessage(AccountResult code, std::string_view typeName, int tries);

// The account's password for sign-in with the connected token whose
// information is `info` (read with kSignInInfoFlags). kAccountNoPermission
// without a record, for a token the record does not allow, and when the
// flags ask for a PIN that is not given; kAccountFailure when the token
// cannot be selected; else PinApprovalCheck's code, and kAccountOk with the
// password.
[[nodiscard]] AccountResult OpenAccountPassword(NrUsbToken& token, const TokenInfo& info, std::string_view user,
                                                const SecretBuffer* pinText, SecretBuffer& password, int& tries);

// The token information sign-in reads: cached, description, configuration,
// groups and server address.
inline constexpr int kSignInInfoFlags = 0x153;

}  // namespace Norvane::signin
