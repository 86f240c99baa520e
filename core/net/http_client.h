// One HTTPS POST with a body and a bounded reply: the web portal's
// transport. The connection is TLS with the chain and the host verified
// (tls_connection.h), directly or through an HTTP CONNECT tunnel.
//
// Results: 0 when a reply was read (any HTTP status); else a WinHTTP code:
// ERROR_WINHTTP_CANNOT_CONNECT (connect, tunnel or handshake failed),
// ERROR_WINHTTP_CONNECTION_ERROR (the request could not be sent, or the
// stream failed or ended inside a reply whose length was announced),
// ERROR_WINHTTP_TIMEOUT (a wait ran out), ERROR_WINHTTP_INVALID_SERVER_RESPONSE
// (no reply, or a malformed status line, header or chunk),
// ERROR_WINHTTP_HEADER_SIZE_OVERFLOW (a header longer than kMaxHttpHeader).
#pragma once
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "core/net/cancel_check.h"
#include "core/net/proxy_info.h"
#include "platform/secret_buffer.h"

namespace Norvane {

// Bytes of status line and header lines read before giving up.
inline constexpr size_t kMaxHttpHeader = 0x10000;

struct HttpTimeouts {
  uint32_t connectMs = 15000;  // connect, tunnel and handshake
  uint32_t receiveMs = 30000;  // each wait for reply bytes
};

struct HttpPost {
  std::string host;  // name or address literal, as the certificate names it
  int port = 443;
  std::string path;  // "/..." as it goes on the request line
  std::string userAgent;
  std::string contentType;
  std::span<const uint8_t> body;
  // Ends every wait early (the post then fails as a timeout); may be null.
  const CancelCheck* cancel = nullptr;
};

struct HttpReply {
  int status = 0;
  // The body with chunking removed, at most the caller's limit.
  SecretBuffer body;
};

// What a failed post got to: a send that failed may be tried another way.
enum class HttpStage { kSending, kReceiving };

// Posts and reads the reply; a body longer than bodyLimit is cut there and
// nothing after it is read. `stage` tells where a failure happened.
[[nodiscard]] uint32_t HttpsPost(const HttpPost& post, const ProxyInfo& proxy, const HttpTimeouts& timeouts,
                                 size_t bodyLimit, HttpReply& reply, HttpStage& stage);

// Reads one reply (status line, header, body) from `receive`, which
// fills the span it is given from the start and reports how many bytes it
// put there (0: the stream ended) or a failure code. Used by HttpsPost.
using HttpReceive = std::function<uint32_t(std::span<uint8_t> buffer, size_t& received)>;
[[nodiscard]] uint32_t ReadHttpReply(const HttpReceive& receive, size_t bodyLimit, HttpReply& reply);

// Whether text can stand as a header value or request path (no CR, LF or
// other control characters).
bool IsPlainHeaderText(std::string_view text);

}  // namespace Norvane
