// The portal and store look-ups of the soft-token enrolment: the state of
// a soft token on the portal, and the values the dialog's forms carry.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/net/nrv_connection.h"
#include "core/net/server_address.h"
#include "core/token/codec/token_id.h"
#include "ui/portal/account_form.h"
#include "ui/portal/portal_fields.h"

namespace Norvane {

// The string-table entries behind the dialog's addresses.
inline constexpr uint32_t kRecoveryPageEntry = 3148;
inline constexpr uint32_t kDefaultVaultServerEntry = 3191;

// Posts {"softtoken", "v" = "2", "EncData" when not empty, "ResetPIN" = "1"
// when resetPin} to the query endpoint through the system proxy and returns
// the reply. A failed post adds "err" = its code; a reply without "Status"
// adds "err" = "87". Blocking.
PortalFields QuerySoftToken(std::string_view tokenIdText, std::string_view encData, bool resetPin);

// The soft token's identity as the portal writes it: ten upper-case hex
// digits.
std::string SoftTokenIdText(const TokenId& id);
// An identity the portal named: exactly ten hex digits; false otherwise.
bool ParsePortalTokenId(std::string_view text, TokenId& out);
// A login counter in hex of either case; 0 when it does not parse.
uint32_t ParsePortalCounter(std::string_view text);

// The vault and soft-token server that belongs to the portal: the setting
// behind entry 3191, "host" or "host:port" (443 by default). False when
// missing or malformed.
bool DefaultVaultServer(ServerAddress& out);

// The account texts holding '@' of the stored soft tokens of `server`,
// joined by ','.
std::string ExistingEmailList(NrvConnection& connection, const ServerAddress& server);
// The stored login counter of the soft token named by tokenIdText, in
// upper-case hex; "00000000" when it is not stored.
std::string StoredCounterText(NrvConnection& connection, std::string_view tokenIdText);
// The computer's host name; "" when it cannot be had.
std::string LocalHostName();

}  // namespace Norvane
