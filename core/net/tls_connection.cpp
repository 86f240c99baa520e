/*
 * Carries a byte stream over a TLS client made of one OpenSSL BIO chain, bio_, which owns the SSL
 * object and the socket. A direct connect lets the chain connect and shake hands in one polling
 * loop; with a proxy, a TcpConnection opens the tunnel and the handshake then runs over the socket
 * it releases. Both paths set up verification before the handshake starts. Later reads and writes
 * try the BIO first and wait for the socket when it asks for a retry. bio_ is non-null from a
 * successful connect until Close; a failed transfer does not reset it.
 */
#include "core/net/tls_connection.h"

#include <arpa/inet.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <memory>
#include <string>
#include <thread>

#include "core/net/tcp_connection.h"
#include "platform/settings.h"
#include "platform/win32_errors.h"

namespace Norvane {
namespace {

// Limits a single wait for the socket to take more data, not the whole send: a slow peer that
// keeps reading can take longer.
constexpr uint32_t kSendStallMs = 10000;
constexpr uint64_t kTunnelHandshakeMs = 3000;
constexpr std::string_view kTrustStoreSetting = "net.tls_trust_store";

using ContextPtr = std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)>;

// TLS writes go through write(2) inside OpenSSL: a peer that has gone away
// must give an error, not SIGPIPE. Blocks the signal on this thread for
// the scope and swallows one raised meanwhile.
class SigpipeBlock {
 public:
  SigpipeBlock() {
    sigemptyset(&pipe_);
    sigaddset(&pipe_, SIGPIPE);
    sigset_t pending;
    sigemptyset(&pending);
    sigpending(&pending);
    // Remembers a SIGPIPE that was pending before this scope, so that the destructor leaves that
    // one for its owner.
    wasPending_ = sigismember(&pending, SIGPIPE) == 1;
    pthread_sigmask(SIG_BLOCK, &pipe_, &previous_);
  }
  ~SigpipeBlock() {
    // A signal raised inside the scope has to be consumed before the mask is restored, or it would
    // be delivered at that moment. The zero time-out makes sigtimedwait return without waiting.
    if (!wasPending_) {
      sigset_t pending;
      sigemptyset(&pending);
      sigpending(&pending);
      if (sigismember(&pending, SIGPIPE) == 1) {
        timespec zero{};
        sigtimedwait(&pipe_, nullptr, &zero);
      }
    }
    pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
  }
  SigpipeBlock(const SigpipeBlock&) = delete;
  SigpipeBlock& operator=(const SigpipeBlock&) = delete;

 private:
  sigset_t pipe_;
  sigset_t previous_;
  bool wasPending_ = false;
};

bool IsAddressLiteral(const std::string& host) {
  unsigned char buffer[sizeof(in6_addr)];
  return inet_pton(AF_INET, host.c_str(), buffer) == 1 || inet_pton(AF_INET6, host.c_str(), buffer) == 1;
}

// Built anew for every connect.
ContextPtr NewClientContext() {
  ContextPtr ctx(SSL_CTX_new(TLS_client_method()), &SSL_CTX_free);
  if (!ctx) return ctx;
  // OpenSSL keeps the cipher list for TLS 1.2 and the suites for TLS 1.3 apart, so both are set.
  // "!aNULL" removes suites that do not authenticate the server.
  bool ok = SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION) == 1 &&
            SSL_CTX_set_cipher_list(ctx.get(), "AES:!aNULL") == 1 &&
            SSL_CTX_set_ciphersuites(ctx.get(), "TLS_AES_256_GCM_SHA384:TLS_AES_128_GCM_SHA256") == 1;
  // Makes the handshake itself fail on a bad chain or name, which is why the callers do not ask
  // for a verify result afterwards.
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);

  std::string trustStore;
  const uint32_t r = settings::ReadPublicText(kTrustStoreSetting, trustStore);
  // A missing setting or settings file leads to the system store. A store that is named but does
  // not load fails the context; there is no fallback.
  if (r == ERROR_SUCCESS) {
    ok = ok && SSL_CTX_load_verify_locations(ctx.get(), trustStore.c_str(), nullptr) == 1;
  } else if (r == ERROR_NOT_FOUND || r == ERROR_FILE_NOT_FOUND) {
    ok = ok && SSL_CTX_set_default_verify_paths(ctx.get()) == 1;
  } else {
    ok = false;  // a settings file that cannot be trusted names no trust store
  }
  if (!ok) ctx.reset();
  return ctx;
}

// Auto-retry, the server name sent and the name the certificate must carry.
bool ConfigureSsl(SSL* ssl, const std::string& host) {
  SSL_set_mode(ssl, SSL_MODE_AUTO_RETRY);
  // A literal is compared with the certificate's IP address entries, and no server name is sent
  // because that extension carries host names, not addresses.
  if (IsAddressLiteral(host)) return X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), host.c_str()) == 1;
  // A wildcard has to be a whole label: "*.example.com" can match, "w*.example.com" cannot.
  SSL_set_hostflags(ssl, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  return SSL_set_tlsext_host_name(ssl, host.c_str()) == 1 && SSL_set1_host(ssl, host.c_str()) == 1;
}

void SetKeepAlive(int fd) {
  int one = 1;
  // The result is ignored because the connection works without keep-alive; it helps the system
  // notice a peer that vanished while idle.
  setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
}

// Calls io(offset, count), a BIO_read or BIO_write of what is left, until
// all `size` bytes are through. A call the BIO asks to retry waits first
// until the socket is ready, for at most waitMs; false when it is not.
template <typename Io>
bool TransferAll(const TlsConnection& connection, BIO* bio, size_t size, Io io, uint32_t waitMs, bool forWrite,
                 const CancelCheck* cancel) {
  size_t done = 0;
  while (done < size) {
    // OpenSSL judges a failed call by the thread's error queue as well, so an entry left from
    // earlier could make a plain retry look like a fatal error.
    ERR_clear_error();
    // BIO counts are int, so a larger transfer is split: 5000000000 bytes go as calls for at most
    // 2147483647, 2147483647 and 705032706.
    const int n = io(done, static_cast<int>(std::min<size_t>(size - done, INT_MAX)));
    if (n > 0) {
      done += static_cast<size_t>(n);
      continue;
    }
    // `done` has not moved, so the next call repeats the same pointer and count, as OpenSSL
    // requires of a retried write. waitMs starts afresh with each wait.
    if (BIO_should_retry(bio) && connection.WaitReady(waitMs, forWrite, cancel)) continue;
    return false;
  }
  return true;
}

}  // namespace

bool WaitTlsHandshake(SSL* ssl, const CancelCheck* cancel) {
  // ElapsedMilliseconds(0) serves as the start mark for the check below. The limit is tested
  // between attempts, so it holds only if the socket is non-blocking and SSL_connect returns.
  const uint64_t start = ElapsedMilliseconds(0);
  for (;;) {
    ERR_clear_error();
    const int r = SSL_connect(ssl);
    if (r == 1) return true;
    const int error = SSL_get_error(ssl, r);
    // A failed handshake (a chain or name that does not verify) stays failed.
    if (error != SSL_ERROR_WANT_READ && error != SSL_ERROR_WANT_WRITE) return false;
    if (CancelRequested(cancel)) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (ElapsedMilliseconds(start) >= kTunnelHandshakeMs) return false;
  }
}

TlsConnection::~TlsConnection() { Close(); }

void TlsConnection::Close() {
  if (bio_ == nullptr) return;
  // Freeing the chain tries to send the TLS close notice, and that write can raise SIGPIPE.
  SigpipeBlock block;
  BIO_free_all(bio_);
  bio_ = nullptr;
}

bool TlsConnection::WaitReady(uint32_t timeoutMs, bool forWrite, const CancelCheck* cancel) const {
  if (bio_ == nullptr) return false;
  int fd = -1;
  if (BIO_get_fd(bio_, &fd) < 0 || fd < 0) return false;
  return WaitSocketReady(fd, timeoutMs, forWrite, cancel);
}

// Whatever the cause, a failure comes back as ERROR_TIMEOUT with bio_ null, so callers cannot tell
// a refused certificate from a slow server.
uint32_t TlsConnection::ConnectDirect(std::string_view host, int port, uint32_t timeoutMs, const CancelCheck* cancel) {
  Close();
  if (!IsPlainHostText(host)) return ERROR_TIMEOUT;
  const std::string name(host);
  ContextPtr ctx = NewClientContext();
  if (!ctx) return ERROR_TIMEOUT;
  // The SSL object inside the BIO takes its own reference to the context, so ctx may go at the end
  // of this function.
  bio_ = BIO_new_ssl_connect(ctx.get());
  if (bio_ == nullptr) return ERROR_TIMEOUT;

  SigpipeBlock block;
  // The connector parses "host:port"; an IPv6 literal goes in brackets.
  const std::string connectName = name.find(':') != std::string::npos ? "[" + name + "]" : name;
  SSL* ssl = nullptr;
  bool ok = BIO_set_conn_hostname(bio_, connectName.c_str()) == 1;
  if (ok && port != 0) ok = BIO_set_conn_port(bio_, std::to_string(port).c_str()) == 1;
  // ConfigureSsl gets the bare name, without the brackets, because that is what the certificate
  // has to carry.
  ok = ok && BIO_get_ssl(bio_, &ssl) == 1 && ssl != nullptr && ConfigureSsl(ssl, name);
  // Has to precede the first BIO_do_connect; a blocking connect would not return to the time-out
  // and cancel checks.
  if (ok) BIO_set_nbio(bio_, 1);

  const uint64_t start = ElapsedMilliseconds(0);
  // A time-out of 0 fails without an attempt. With 300 the first attempt is made at once, and the
  // loop gives up at the first check at or past 300 ms.
  while (ok && timeoutMs != 0) {
    ERR_clear_error();
    // One call drives the TCP connect and the TLS handshake as far as they will go; a positive
    // result means both are done and the server is verified.
    if (BIO_do_connect(bio_) > 0) {
      int fd = -1;
      if (BIO_get_fd(bio_, &fd) >= 0 && fd >= 0) SetKeepAlive(fd);
      return ERROR_SUCCESS;
    }
    // Refused, unresolvable or not verified: trying again changes nothing.
    if (!BIO_should_retry(bio_)) break;
    if (CancelRequested(cancel)) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (ElapsedMilliseconds(start) >= timeoutMs) break;
  }
  BIO_free_all(bio_);
  bio_ = nullptr;
  return ERROR_TIMEOUT;
}

uint32_t TlsConnection::Connect(const ProxyInfo& proxy, std::string_view host, int port, uint32_t timeoutMs,
                                const CancelCheck* cancel) {
  if (proxy.host.empty()) return ConnectDirect(host, port, timeoutMs, cancel);
  Close();
  TcpConnection tunnel;
  // timeoutMs is passed to the tunnel; the handshake then has 3000 ms of its own, so a call with
  // 5000 may take about 8000 ms.
  if (tunnel.Connect(proxy, host, port, timeoutMs, cancel) != ERROR_SUCCESS) return ERROR_TIMEOUT;

  const std::string name(host);
  ContextPtr ctx = NewClientContext();
  if (!ctx) return ERROR_TIMEOUT;
  // Created before the socket is released, so that a failure here leaves the socket with the
  // tunnel. The 1 selects the client role.
  BIO* sslBio = BIO_new_ssl(ctx.get(), 1);
  if (sslBio == nullptr) return ERROR_TIMEOUT;
  BIO* socketBio = BIO_new_socket(tunnel.ReleaseSocket(), BIO_CLOSE);
  if (socketBio == nullptr) {
    BIO_free_all(sslBio);
    return ERROR_TIMEOUT;
  }
  // The chain owns the tunnel's socket from here on.
  bio_ = BIO_push(sslBio, socketBio);

  SigpipeBlock block;
  SSL* ssl = nullptr;
  if (BIO_get_ssl(bio_, &ssl) == 1 && ssl != nullptr && ConfigureSsl(ssl, name) && WaitTlsHandshake(ssl, cancel)) {
    return ERROR_SUCCESS;
  }
  BIO_free_all(bio_);
  bio_ = nullptr;
  return ERROR_TIMEOUT;
}

// Fills the whole buffer or fails. After a failure the buffer may hold some leading bytes, and
// their number is not reported.
uint32_t TlsConnection::Receive(std::span<uint8_t> buffer, uint32_t timeoutMs, const CancelCheck* cancel) {
  if (bio_ == nullptr) return ERROR_TIMEOUT;
  SigpipeBlock block;
  auto read = [&](size_t at, int count) { return BIO_read(bio_, buffer.data() + at, count); };
  return TransferAll(*this, bio_, buffer.size(), read, timeoutMs, false, cancel) ? ERROR_SUCCESS : ERROR_TIMEOUT;
}

uint32_t TlsConnection::ReceiveSome(std::span<uint8_t> buffer, uint32_t timeoutMs, const CancelCheck* cancel,
                                    size_t& received) {
  received = 0;
  if (bio_ == nullptr) return ERROR_NOT_CONNECTED;
  // Must not reach BIO_read, where a zero-length read could not be told from an end of stream.
  if (buffer.empty()) return ERROR_SUCCESS;
  SigpipeBlock block;
  for (;;) {
    ERR_clear_error();
    const int n = BIO_read(bio_, buffer.data(), static_cast<int>(std::min<size_t>(buffer.size(), INT_MAX)));
    if (n > 0) {
      received = static_cast<size_t>(n);
      return ERROR_SUCCESS;
    }
    if (BIO_should_retry(bio_)) {
      if (WaitReady(timeoutMs, false, cancel)) continue;
      return ERROR_TIMEOUT;
    }
    // An end of stream, with or without the peer's close notice: a caller
    // that knows the length it expects tells a cut reply by the count.
    SSL* ssl = nullptr;
    if (BIO_get_ssl(bio_, &ssl) == 1 && ssl != nullptr) {
      // Needs the result of the read just made and its error queue, so no call that changes the
      // queue may come between. Errors other than the two kinds of stream end fall through to
      // ERROR_NOT_CONNECTED.
      const int error = SSL_get_error(ssl, n);
      const unsigned long reason = ERR_peek_error();
      if (error == SSL_ERROR_ZERO_RETURN ||
          (error == SSL_ERROR_SSL && ERR_GET_REASON(reason) == SSL_R_UNEXPECTED_EOF_WHILE_READING)) {
        return ERROR_SUCCESS;
      }
    }
    return ERROR_NOT_CONNECTED;
  }
}

uint32_t TlsConnection::Send(std::span<const uint8_t> buffer, const CancelCheck* cancel) {
  if (bio_ == nullptr) return ERROR_TIMEOUT;
  SigpipeBlock block;
  auto write = [&](size_t at, int count) { return BIO_write(bio_, buffer.data() + at, count); };
  if (!TransferAll(*this, bio_, buffer.size(), write, kSendStallMs, true, cancel)) return ERROR_TIMEOUT;
  for (;;) {
    ERR_clear_error();
    // Success means the data has left the BIO chain for the socket, not that the peer has read it.
    if (BIO_flush(bio_) > 0) return ERROR_SUCCESS;
    if (BIO_should_retry(bio_) && WaitReady(kSendStallMs, true, cancel)) continue;
    return ERROR_TIMEOUT;
  }
}

}  // namespace Norvane
