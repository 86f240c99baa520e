// NetConnection over a non-blocking TCP socket.
#pragma once
#include <string_view>

#include "core/net/net_connection.h"
#include "platform/secret_buffer.h"

namespace Norvane {

class TcpConnection final : public NetConnection {
 public:
  TcpConnection() = default;
  ~TcpConnection() override;
  TcpConnection(const TcpConnection&) = delete;
  TcpConnection& operator=(const TcpConnection&) = delete;

  bool IsOpen() const override { return socket_ >= 0; }
  [[nodiscard]] uint32_t Connect(const ProxyInfo& proxy, std::string_view host, int port, uint32_t timeoutMs,
                   const CancelCheck* cancel) override;
  [[nodiscard]] uint32_t ConnectDirect(std::string_view host, int port, uint32_t timeoutMs, const CancelCheck* cancel) override;
  void Close() override;
  [[nodiscard]] uint32_t Receive(std::span<uint8_t> buffer, uint32_t timeoutMs, const CancelCheck* cancel) override;
  [[nodiscard]] uint32_t Send(std::span<const uint8_t> buffer, const CancelCheck* cancel) override;
  bool IsTls() const override { return false; }

  bool WaitReady(uint32_t timeoutMs, bool forWrite, const CancelCheck* cancel) const;
  // Hands the socket to the caller, who closes it; this object is closed.
  int ReleaseSocket();

 private:
  int socket_ = -1;
};

// The HTTP CONNECT request for host:port, with a Proxy-Authorization line
// when `authorization` is not empty. False when host or authorization
// would change the request (empty host, blanks or control characters).
bool BuildConnectRequest(std::string_view host, int port, const SecretBuffer& authorization, SecretBuffer& request);

// Whether a proxy's reply header (up to its empty line) opens the tunnel:
// its status line is "HTTP/x.y 200 ...".
bool IsTunnelEstablished(std::string_view header);

// Whether text can stand as a host in a request line or a TLS name check.
bool IsPlainHostText(std::string_view host);

}  // namespace Norvane
