/*
 * Opens a TCP connection, directly or through an HTTP proxy, and moves whole buffers over it. The
 * socket is non-blocking: an operation is tried first, and if it cannot go on, WaitReady waits for
 * a limited time that a cancel check can cut short. Connecting through a proxy combines the other
 * parts: the request is built, ConnectDirect reaches the proxy, Send and Receive exchange the
 * headers, and IsTunnelEstablished judges the reply. A failed connect leaves the object closed,
 * while a failed Send or Receive leaves the socket open for the caller to close.
 */
#include "core/net/tcp_connection.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "platform/win32_errors.h"

namespace Norvane {
namespace {

// Limits one wait for room in the send buffer, not the whole send, so a large send may take longer
// while data keeps moving.
constexpr uint32_t kSendStallMs = 10000;
constexpr uint32_t kProxyReplyByteMs = 3000;
constexpr size_t kProxyReplyHeaderMax = 8192;

// Keep-alive, and no Nagle wait: a request's last small message goes at
// once instead of waiting for the reply to the one before.
void SetSocketOptions(int fd) {
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

int PendingSocketError(int fd) {
  int error = 0;
  socklen_t length = sizeof error;
  // Tells how a non-blocking connect ended. The socket turns writable on failure too, so a
  // successful wait alone does not prove a connection.
  if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0) return errno;
  return error;
}

}  // namespace

bool IsPlainHostText(std::string_view host) {
  if (host.empty()) return false;
  // Unsigned, so that bytes from 0x80 up do not become negative and fail the <= 0x20 test.
  for (unsigned char c : host) {
    if (c <= 0x20 || c == 0x7F) return false;
  }
  return true;
}

bool BuildConnectRequest(std::string_view host, int port, const SecretBuffer& authorization, SecretBuffer& request) {
  if (!IsPlainHostText(host)) return false;
  for (uint8_t c : authorization.span()) {
    if (c == '\r' || c == '\n' || c == '\0') return false;
  }
  const std::string head = "CONNECT " + std::string(host) + ":" + std::to_string(port) + " HTTP/1.0\r\n";
  constexpr std::string_view kAuth = "Proxy-Authorization: ";
  constexpr std::string_view kEnd = "\r\n";
  // Must match the puts below to the byte, since put checks no bounds. For host h and port 443 the
  // head has 24 bytes and the request 26; a four-byte authorization adds 21 + 4 + 2 = 27.
  size_t size = head.size() + kEnd.size();
  if (!authorization.empty()) size += kAuth.size() + authorization.size() + kEnd.size();
  request = SecretBuffer(size);
  uint8_t* p = request.data();
  auto put = [&p](const void* data, size_t n) {
    std::memcpy(p, data, n);
    p += n;
  };
  put(head.data(), head.size());
  if (!authorization.empty()) {
    put(kAuth.data(), kAuth.size());
    put(authorization.data(), authorization.size());
    put(kEnd.data(), kEnd.size());
  }
  put(kEnd.data(), kEnd.size());
  return true;
}

bool IsTunnelEstablished(std::string_view header) {
  constexpr std::string_view kHttp = "HTTP/";
  if (header.substr(0, kHttp.size()) != kHttp) return false;
  const size_t lineEnd = header.find("\r\n");
  if (lineEnd == std::string_view::npos) return false;
  const std::string_view line = header.substr(0, lineEnd);
  const size_t blank = line.find(' ');
  if (blank == std::string_view::npos || blank == kHttp.size()) return false;
  for (char c : line.substr(kHttp.size(), blank - kHttp.size())) {
    if (!((c >= '0' && c <= '9') || c == '.')) return false;
  }
  const std::string_view status = line.substr(blank + 1);
  // The blank after the code is required: "HTTP/1.1 200 OK" passes, while "HTTP/1.1 200" and
  // "HTTP/1.1 2000 x" do not.
  return status.size() > 3 && status.substr(0, 3) == "200" && status[3] == ' ';
}

TcpConnection::~TcpConnection() { Close(); }

void TcpConnection::Close() {
  if (socket_ >= 0) ::close(socket_);
  socket_ = -1;
}

int TcpConnection::ReleaseSocket() {
  const int fd = socket_;
  socket_ = -1;
  return fd;
}

bool TcpConnection::WaitReady(uint32_t timeoutMs, bool forWrite, const CancelCheck* cancel) const {
  return WaitSocketReady(socket_, timeoutMs, forWrite, cancel);
}

uint32_t TcpConnection::ConnectDirect(std::string_view host, int port, uint32_t timeoutMs, const CancelCheck* cancel) {
  const uint64_t start = ElapsedMilliseconds(0);
  std::vector<SocketAddress> addresses;
  size_t index = 0;
  Close();
  if (timeoutMs == 0) return ERROR_TIMEOUT;

  for (;;) {
    // Resolution is tried again on every pass while it yields nothing.
    if (addresses.empty()) {
      addresses = ResolveHostAddresses(host, port);
      index = 0;
    }
    if (!addresses.empty()) {
      // Shares out the time so that one silent address does not use it all: 10000 ms over three
      // addresses gives the first 3333, and with 9000 ms gone only the remaining 1000 are granted.
      const uint32_t attemptMs = ConnectAttemptTimeout(timeoutMs, addresses.size(), ElapsedMilliseconds(start));
      const SocketAddress& address = addresses[index];
      const int fd = ::socket(address.address.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP);
      if (fd >= 0) {
        // WaitReady and Close work on socket_, so it is set before the connection is known to
        // succeed.
        socket_ = fd;
        SetSocketOptions(fd);
        bool connected = ::connect(fd, reinterpret_cast<const sockaddr*>(&address.address), address.length) == 0;
        if (!connected && errno == EINPROGRESS) {
          connected = WaitReady(attemptMs, true, cancel) && PendingSocketError(fd) == 0;
        }
        if (connected) return ERROR_SUCCESS;
        Close();
      }
      index = (index + 1) % addresses.size();
    }
    if (CancelRequested(cancel)) return ERROR_TIMEOUT;
    // Keeps addresses that refuse at once from turning this into a busy loop.
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (ElapsedMilliseconds(start) >= timeoutMs) return ERROR_TIMEOUT;
  }
}

uint32_t TcpConnection::Connect(const ProxyInfo& proxy, std::string_view host, int port, uint32_t timeoutMs,
                                const CancelCheck* cancel) {
  if (proxy.host.empty()) return ConnectDirect(host, port, timeoutMs, cancel);
  Close();
  SecretBuffer request;
  // Built before anything is opened, so a refused host or authorization causes no traffic to the
  // proxy.
  if (!BuildConnectRequest(host, port, proxy.authorization, request)) return ERROR_TIMEOUT;
  if (const uint32_t r = ConnectDirect(proxy.host, proxy.port, timeoutMs, cancel); r != ERROR_SUCCESS) return r;
  if (Send(request.span(), cancel) != ERROR_SUCCESS) {
    Close();
    return ERROR_TIMEOUT;
  }
  // One byte at a time, so nothing of the tunnelled stream is consumed.
  uint8_t header[kProxyReplyHeaderMax];
  size_t length = 0;
  for (;;) {
    if (Receive({header + length, 1}, kProxyReplyByteMs, cancel) != ERROR_SUCCESS) {
      Close();
      return ERROR_TIMEOUT;
    }
    ++length;
    // Tested before the length limit, so a header whose empty line ends exactly at byte 8192 is
    // still accepted.
    if (length >= 4 && std::memcmp(header + length - 4, "\r\n\r\n", 4) == 0) break;
    if (length == sizeof header) {
      Close();
      return ERROR_TIMEOUT;
    }
  }
  if (!IsTunnelEstablished({reinterpret_cast<const char*>(header), length})) {
    Close();
    return ERROR_TIMEOUT;
  }
  return ERROR_SUCCESS;
}

// Fills the whole buffer or fails; bytes that arrived before a failure stay in the buffer, but
// their number is not reported. The time-out starts anew with each wait.
uint32_t TcpConnection::Receive(std::span<uint8_t> buffer, uint32_t timeoutMs, const CancelCheck* cancel) {
  size_t done = 0;
  while (done < buffer.size()) {
    const ssize_t n = ::recv(socket_, buffer.data() + done, buffer.size() - done, 0);
    if (n == 0) return ERROR_NOT_CONNECTED;
    if (n > 0) {
      done += static_cast<size_t>(n);
      continue;
    }
    if (errno == EINTR) continue;
    if ((errno == EAGAIN || errno == EWOULDBLOCK) && WaitReady(timeoutMs, false, cancel)) continue;
    return ERROR_TIMEOUT;
  }
  return ERROR_SUCCESS;
}

uint32_t TcpConnection::Send(std::span<const uint8_t> buffer, const CancelCheck* cancel) {
  size_t done = 0;
  while (done < buffer.size()) {
    // With MSG_NOSIGNAL, writing to a closed peer returns an error instead of raising SIGPIPE,
    // which by default ends the process.
    const ssize_t n = ::send(socket_, buffer.data() + done, buffer.size() - done, MSG_NOSIGNAL);
    if (n >= 0) {
      done += static_cast<size_t>(n);
      continue;
    }
    if (errno == EINTR) continue;
    if ((errno == EAGAIN || errno == EWOULDBLOCK) && WaitReady(kSendStallMs, true, cancel)) continue;
    return ERROR_TIMEOUT;
  }
  return ERROR_SUCCESS;
}

}  // namespace Norvane
