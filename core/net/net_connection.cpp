/*
 * Resolves host names and supplies the timing and waiting rules for sockets. Addresses are
 * collected one family at a time into a single list, whose size can then be the count that divides
 * a connect time-out. Elapsed time comes from a monotonic clock, while the socket wait keeps its
 * own tally of poll slices. No state is kept between calls.
 */
#include "core/net/net_connection.h"

#include <netdb.h>
#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>

namespace Norvane {
namespace {

constexpr uint32_t kSliceMs = 20;
constexpr uint64_t kGiveUpAfterMs = 60000;
constexpr uint32_t kAttemptFloorMs = 3000;

// A failed lookup appends nothing, so the other family's results still stand. The length test
// keeps the copy to the one structure size expected for the family, which fits in
// sockaddr_storage.
void AppendAddresses(const std::string& host, const std::string& service, int family, socklen_t wantedLength,
                     std::vector<SocketAddress>& out) {
  addrinfo hints{};
  hints.ai_family = family;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  addrinfo* list = nullptr;
  if (getaddrinfo(host.c_str(), service.c_str(), &hints, &list) != 0) return;
  for (addrinfo* a = list; a != nullptr; a = a->ai_next) {
    if (a->ai_addrlen != wantedLength) continue;
    SocketAddress entry;
    std::memcpy(&entry.address, a->ai_addr, a->ai_addrlen);
    entry.length = a->ai_addrlen;
    out.push_back(entry);
  }
  freeaddrinfo(list);
}

}  // namespace

uint64_t ElapsedMilliseconds(uint64_t start) {
  // Monotonic, so that a change of the wall clock cannot stretch or cut
  // a time-out.
  const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                       std::chrono::steady_clock::now().time_since_epoch())
                       .count();
  const uint64_t current = static_cast<uint64_t>(now);
  return current > start ? current - start : 0;
}

std::vector<SocketAddress> ResolveHostAddresses(std::string_view host, int port) {
  std::vector<SocketAddress> out;
  // c_str() would end at an embedded zero byte and a shorter, different host would be looked up.
  if (host.find('\0') != std::string_view::npos) return out;
  const std::string hostText(host);
  const std::string service = std::to_string(port);
  AppendAddresses(hostText, service, AF_INET, sizeof(sockaddr_in), out);
  AppendAddresses(hostText, service, AF_INET6, sizeof(sockaddr_in6), out);
  return out;
}

uint32_t ConnectAttemptTimeout(uint32_t timeoutMs, size_t count, uint64_t elapsedMs) {
  if (count == 0) return 0;
  // With 10000 ms, 2 addresses get 5000 each; 5 addresses would get 2000, raised to 3000. After
  // 9000 ms have passed, the minimum below cuts either to 1000.
  uint64_t attempt = std::max<uint64_t>(kAttemptFloorMs, timeoutMs / count);
  const uint64_t left = timeoutMs > elapsedMs ? timeoutMs - elapsedMs : 0;
  return static_cast<uint32_t>(std::min(attempt, left));
}

bool WaitSocketReady(int fd, uint32_t timeoutMs, bool forWrite, const CancelCheck* cancel) {
  if (fd < 0) return false;
  const bool withCancel = HasCancelCallback(cancel);
  // t counts slices, not wall time.
  for (uint64_t t = 0; t < timeoutMs || withCancel;) {
    pollfd p{fd, static_cast<short>(forWrite ? POLLOUT : POLLIN), 0};
    const int n = poll(&p, 1, kSliceMs);
    if (n > 0) {
      // Tested before readiness, so an error wins even when data is also pending.
      if (p.revents & (POLLERR | POLLNVAL)) return false;
      // A hang-up counts as ready: the read or write that follows reports it.
      if (p.revents & (forWrite ? POLLOUT : POLLIN)) return true;
      if (p.revents & POLLHUP) return true;
    } else if (n < 0 && errno != EINTR) {
      return false;
    }
    // An interrupted poll also counts as a full slice, so t can run ahead of the clock.
    t += kSliceMs;
    // Asked every slice, so that a cancel ends the wait within a slice.
    if (withCancel && !cancel->callback(cancel->userData)) return false;
    // Both limits must be passed: a time-out of 5000 ends at t = 60020, one of 90000 at 90020.
    if (withCancel && t > timeoutMs && t > kGiveUpAfterMs) return false;
  }
  return false;
}

}  // namespace Norvane
