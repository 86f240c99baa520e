// The byte stream under the server session: connect (directly or through an
// HTTP CONNECT tunnel), read exactly n bytes, write all n bytes, close.
//
// Results: 0; ERROR_TIMEOUT (1460) for any failure to connect, tunnel,
// receive or send; ERROR_NOT_CONNECTED (2250) when a TCP peer closes the
// stream during Receive. Waits poll on the calling thread in 20 ms slices so
// that the caller's CancelCheck runs there.
#pragma once
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "core/net/cancel_check.h"
#include "core/net/proxy_info.h"

namespace Norvane {

class NetConnection {
 public:
  virtual ~NetConnection() = default;

  virtual bool IsOpen() const = 0;
  // With an empty proxy host the same as ConnectDirect; otherwise through
  // the proxy by HTTP CONNECT.
  [[nodiscard]] virtual uint32_t Connect(const ProxyInfo& proxy, std::string_view host, int port, uint32_t timeoutMs,
                           const CancelCheck* cancel) = 0;
  // Closes any previous connection first.
  [[nodiscard]] virtual uint32_t ConnectDirect(std::string_view host, int port, uint32_t timeoutMs, const CancelCheck* cancel) = 0;
  virtual void Close() = 0;
  // Reads exactly buffer.size() bytes; the time-out applies to each wait.
  [[nodiscard]] virtual uint32_t Receive(std::span<uint8_t> buffer, uint32_t timeoutMs, const CancelCheck* cancel) = 0;
  // Writes all bytes; each stall may wait 10000 ms.
  [[nodiscard]] virtual uint32_t Send(std::span<const uint8_t> buffer, const CancelCheck* cancel) = 0;
  virtual bool IsTls() const = 0;
};

// Milliseconds since `start` on a monotonic clock (0 when start lies in the
// future); ElapsedMilliseconds(0) is the start value callers keep.
uint64_t ElapsedMilliseconds(uint64_t start);

// One resolved socket address.
struct SocketAddress {
  sockaddr_storage address{};
  socklen_t length = 0;
};

// The addresses of host:port, IPv4 ones first.
std::vector<SocketAddress> ResolveHostAddresses(std::string_view host, int port);

// Time for one connect attempt: the time-out shared among `count`
// addresses with a floor of 3000 ms, never more than the time left.
uint32_t ConnectAttemptTimeout(uint32_t timeoutMs, size_t count, uint64_t elapsedMs);

// Waits in 20 ms slices until the socket is ready for reading (or writing).
// Without a cancel callback the wait ends after timeoutMs; with one the
// callback is asked every slice (false ends the wait at once), and the wait
// goes on past the time-out while it answers true, giving up at 60 s.
bool WaitSocketReady(int fd, uint32_t timeoutMs, bool forWrite, const CancelCheck* cancel);

}  // namespace Norvane
