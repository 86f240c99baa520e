// NetConnection over a TLS client (TLS 1.2 or later). The server's
// certificate chain is verified against the trust store and its name
// against the host connected to. The trust store is the system's, or the
// PEM file named by the optional setting "net.tls_trust_store".
#pragma once
#include <openssl/types.h>

#include <string_view>

#include "core/net/net_connection.h"

namespace Norvane {

class TlsConnection final : public NetConnection {
 public:
  TlsConnection() = default;
  ~TlsConnection() override;
  TlsConnection(const TlsConnection&) = delete;
  TlsConnection& operator=(const TlsConnection&) = delete;

  bool IsOpen() const override { return bio_ != nullptr; }
  // Through a proxy the handshake inside the tunnel may take 3000 ms.
  [[nodiscard]] uint32_t Connect(const ProxyInfo& proxy, std::string_view host, int port, uint32_t timeoutMs,
                   const CancelCheck* cancel) override;
  [[nodiscard]] uint32_t ConnectDirect(std::string_view host, int port, uint32_t timeoutMs, const CancelCheck* cancel) override;
  void Close() override;
  // A peer that closes the stream gives ERROR_TIMEOUT here.
  [[nodiscard]] uint32_t Receive(std::span<uint8_t> buffer, uint32_t timeoutMs, const CancelCheck* cancel) override;
  [[nodiscard]] uint32_t Send(std::span<const uint8_t> buffer, const CancelCheck* cancel) override;
  bool IsTls() const override { return true; }
  // Reads what has arrived, up to buffer.size() bytes, waiting at most
  // timeoutMs for the first. 0 with `received` set (0: the peer closed the
  // stream); ERROR_TIMEOUT when nothing came in time; ERROR_NOT_CONNECTED
  // when the stream failed.
  [[nodiscard]] uint32_t ReceiveSome(std::span<uint8_t> buffer, uint32_t timeoutMs, const CancelCheck* cancel,
                                     size_t& received);

  bool WaitReady(uint32_t timeoutMs, bool forWrite, const CancelCheck* cancel) const;

 private:
  BIO* bio_ = nullptr;
};

// Runs the client handshake on a non-blocking SSL object; true when it
// completes within 3000 ms.
bool WaitTlsHandshake(SSL* ssl, const CancelCheck* cancel);

}  // namespace Norvane
