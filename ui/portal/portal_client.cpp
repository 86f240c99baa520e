/*
 * Sends one form to the portal and replaces the caller's fields with those of the reply. A post
 * checks the configured address, the endpoint name and the client proof in that order, adds the
 * proof to the fields, encodes them into a locked buffer and hands it to HttpsPost. Failures empty
 * the fields, so a caller cannot take its own request for a reply. The overload with a cancel
 * check picks the transport; the other does the work and may call itself once to go round the
 * proxy.
 */
#include "ui/portal/portal_client.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <string>

#include "core/token/crypto/crypto.h"
#include "platform/secret_buffer.h"
#include "platform/settings.h"
#include "platform/utf8.h"
#include "platform/win32_errors.h"
#include "ui/portal/form_encoding.h"
#include "ui/texts/texts.h"

namespace Norvane {
namespace {

constexpr int kDefaultPortalPort = 443;

struct PortalAddress {
  std::string host;
  int port = kDefaultPortalPort;
};

// "host", "host:port", "[v6]" or "[v6]:port".
bool ParsePortalAddress(std::string_view text, PortalAddress& out) {
  std::string_view host = text;
  std::string_view port;
  // Brackets keep the colons of an IPv6 literal apart from the one before the port. Without them
  // "fe80::1" splits into "fe80" and ":1", and the port check refuses it.
  if (!text.empty() && text.front() == '[') {
    const size_t close = text.find(']');
    if (close == std::string_view::npos) return false;
    host = text.substr(1, close - 1);
    std::string_view rest = text.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return false;
      port = rest.substr(1);
    }
  } else if (const size_t colon = text.find(':'); colon != std::string_view::npos) {
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
  }
  if (host.empty()) return false;
  out.host = std::string(host);
  out.port = kDefaultPortalPort;
  // "host:" is refused and does not fall back to 443. Bracketed text is left out because its
  // address holds colons anyway.
  if (text.find(':') != std::string_view::npos && text.front() != '[' && port.empty()) return false;
  if (!port.empty()) {
    int value = 0;
    const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
    // The end check refuses trailing characters such as "443x"; a number too big for int comes
    // back as an error in ec.
    if (ec != std::errc() || end != port.data() + port.size() || value <= 0 || value > 65535) return false;
    out.port = value;
  }
  return true;
}

// The name is appended to the path, so characters that would change the target, such as '/', '?'
// and '%', are refused, as is "..".
bool IsEndpointName(std::string_view endpoint) {
  return !endpoint.empty() && endpoint.find("..") == std::string_view::npos &&
         std::all_of(endpoint.begin(), endpoint.end(), [](char c) {
           return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                  c == '_' || c == '.';
         });
}

// Accepts exactly 16 characters from 0x21 to 0x7E, so a space inside is refused. A malformed value
// is cleared before the error is returned.
uint32_t ReadClientProof(SecretBuffer& proof) {
  if (uint32_t r = settings::ReadText(kPortalClientProofSetting, proof); r != ERROR_SUCCESS) return r;
  const auto text = proof.view();
  if (text.size() != kPortalClientProofLength ||
      !std::all_of(text.begin(), text.end(), [](char c) { return c > 0x20 && c < 0x7F; })) {
    proof.Clear();
    return ERROR_INVALID_DATA;
  }
  return ERROR_SUCCESS;
}

PortalTransport SystemTransport() {
  PortalTransport transport;
  transport.lookupProxy = [](std::string_view host, int port) { return LookupProxyForServer(host, port); };
  return transport;
}

}  // namespace

uint32_t PortalPost(std::string_view endpoint, PortalFields& fields, bool useProxy, const CancelCheck* cancel) {
  static const PortalTransport system = SystemTransport();
  if (cancel == nullptr) return PortalPost(endpoint, fields, useProxy, system);
  PortalTransport transport = system;
  // Set on a copy, since the static transport is shared by the callers that pass no check.
  transport.cancel = cancel;
  return PortalPost(endpoint, fields, useProxy, transport);
}

uint32_t PortalPost(std::string_view endpoint, PortalFields& fields, bool useProxy,
                    const PortalTransport& transport) {
  PortalAddress address;
  const std::string hostText = Utf16ToUtf8(LoadText(kPortalHostEntry));
  if (hostText.empty()) {
    fields.Clear();
    return ERROR_NOT_FOUND;
  }
  if (!ParsePortalAddress(hostText, address)) {
    fields.Clear();
    return ERROR_INVALID_DATA;
  }
  if (!IsEndpointName(endpoint)) {
    fields.Clear();
    return ERROR_INVALID_PARAMETER;
  }

  SecretBuffer proof;
  if (uint32_t r = ReadClientProof(proof); r != ERROR_SUCCESS) {
    fields.Clear();
    return r;
  }
  // Replaces a "hashmarker" the caller may have set.
  fields.Set("hashmarker", proof.view());
  proof.Clear();

  ProxyInfo proxy;
  if (useProxy && transport.lookupProxy) proxy = transport.lookupProxy(address.host, address.port);
  // The proxy's credentials are not sent for the portal.
  proxy.authorization.Clear();
  const bool throughProxy = !proxy.host.empty();

  const SecretBuffer body = BuildPortalBody(fields);
  if (body.empty()) {
    fields.Clear();
    return ERROR_INVALID_PARAMETER;
  }
  HttpPost post;
  post.host = address.host;
  post.port = address.port;
  post.path = std::string(kPortalPathPrefix) + std::string(endpoint);
  post.userAgent = std::string(kPortalUserAgent);
  post.contentType = std::string(kPortalContentType);
  post.body = body.span();
  post.cancel = transport.cancel;

  HttpReply reply;
  HttpStage stage = HttpStage::kSending;
  const uint32_t result = HttpsPost(post, proxy, transport.timeouts, kPortalReplyLimit, reply, stage);
  // Only a failure while still sending is repeated, since a post the portal already received could
  // take effect twice. A cancelled post is not repeated either.
  if (result != ERROR_SUCCESS && stage == HttpStage::kSending && throughProxy && !CancelRequested(transport.cancel)) {
    // The fields still hold the request here, because they are cleared further down. With useProxy
    // false the second call has no proxy and so cannot repeat again.
    return PortalPost(endpoint, fields, false, transport);
  }
  fields.Clear();
  if (result != ERROR_SUCCESS) return result;
  ParsePortalReply(reply.body.view(), fields);
  return ERROR_SUCCESS;
}

uint32_t PinHintCode(std::string_view text) {
  SecretValue<std::array<uint8_t, 32>> digest;
  // A failed hash gives the code 0.
  if (Sha256(reinterpret_cast<const uint8_t*>(text.data()), static_cast<uint32_t>(text.size()), digest->data()) != 0) {
    return 0;
  }
  const uint8_t* d = digest->data();
  // Three bytes make 24 bits and the shift drops the lowest four: ba 78 16 gives 0xBA781.
  return ((uint32_t{d[0]} << 16) | (uint32_t{d[1]} << 8) | d[2]) >> 4;
}

}  // namespace Norvane
