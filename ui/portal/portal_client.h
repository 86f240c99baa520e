// The web portal client: one form post to one endpoint of the portal,
// whose reply is a list of form fields, and the PIN hint code the
// enrolment dialogs send.
//
// The portal is reached over HTTPS with the certificate chain and host
// verified (core/net/http_client.h). Its base address is the setting behind
// string-table entry 3206: a host, optionally followed by ':' and a port
// (443 when none; an IPv6 literal in brackets). The client-proof value sent
// in "hashmarker" is the setting kPortalClientProofSetting: 16 printable
// ASCII characters.
#pragma once
#include <cstdint>
#include <functional>
#include <string_view>

#include "core/net/http_client.h"
#include "core/net/proxy_info.h"
#include "ui/portal/portal_fields.h"

namespace Norvane {

inline constexpr std::string_view kPortalClientProofSetting = "ui.portal_client_proof";
inline constexpr size_t kPortalClientProofLength = 16;
inline constexpr uint32_t kPortalHostEntry = 3206;

inline constexpr std::string_view kPortalPathPrefix = "/remote/";
inline constexpr std::string_view kPortalUserAgent = "Norvane Client/1.0";
inline constexpr std::string_view kPortalContentType = "application/x-www-form-urlencoded";
// Reading stops at this many reply bytes; what was read is parsed.
inline constexpr size_t kPortalReplyLimit = 0x100000;

// Endpoints (names under kPortalPathPrefix).
inline constexpr std::string_view kEndpointRequestSoftToken = "request-soft-token.php";
inline constexpr std::string_view kEndpointInitiateResetPin = "initiate-reset-pin.php";
inline constexpr std::string_view kEndpointCreateAccount = "create-account.php";
inline constexpr std::string_view kEndpointStartPhoneVerify = "start-phone-verify.php";
inline constexpr std::string_view kEndpointCheckPhoneVerify = "check-phone-verify.php";
inline constexpr std::string_view kEndpointCheckUserAnswer = "check-user-answer.php";
inline constexpr std::string_view kEndpointStartEmailVerify = "start-email-verify.php";
inline constexpr std::string_view kEndpointCheckEmailVerify = "check-email-verify.php";
inline constexpr std::string_view kEndpointQuerySoftToken = "query-soft-token.php";
inline constexpr std::string_view kEndpointQueryUsbToken = "query-usb-token.php";
inline constexpr std::string_view kEndpointRemoveSoftToken = "remove-soft-token.php";

// Values of the reply field "Status" that the dialogs act on.
inline constexpr std::string_view kStatusActive = "Active";
inline constexpr std::string_view kStatusTokenNotFound = "Token Not Found";
inline constexpr std::string_view kStatusAccountCreationRequired = "Account Creation Required";
inline constexpr std::string_view kStatusVerificationRequired = "Verification Required";
inline constexpr std::string_view kStatusPhoneVerificationRequired = "Phone Verification Required";
inline constexpr std::string_view kStatusAdditionalVerificationRequired = "Additional Verification Required";
inline constexpr std::string_view kStatusRecoveryRequired = "Recovery Required";

// How a post reaches the portal; the defaults are the system's.
struct PortalTransport {
  // The proxy for host:port; by default the desktop's proxy settings.
  std::function<ProxyInfo(std::string_view host, int port)> lookupProxy;
  HttpTimeouts timeouts;
  // Ends the post's waits early; may be null.
  const CancelCheck* cancel = nullptr;
};

// Posts `fields` (changed in place) to the endpoint, through the system's
// proxy for the portal when useProxy is true; a post whose sending fails
// through the proxy is made once more directly. Returns 0 when a reply was
// read (its fields are then in `fields`, which may be empty), else the
// code of the failed step with `fields` empty: a WinHTTP code of
// http_client.h, ERROR_NOT_FOUND or ERROR_INVALID_DATA for a missing or
// malformed setting, ERROR_INVALID_PARAMETER for an endpoint that is not a
// plain name. Blocking; keeps no state between calls.
[[nodiscard]] uint32_t PortalPost(std::string_view endpoint, PortalFields& fields, bool useProxy,
                                  const CancelCheck* cancel = nullptr);
[[nodiscard]] uint32_t PortalPost(std::string_view endpoint, PortalFields& fields, bool useProxy,
                                  const PortalTransport& transport);

// The first 20 bits of SHA-256 of the text's bytes (0 to 0xFFFFF).
uint32_t PinHintCode(std::string_view text);

}  // namespace Norvane
