/*
 * Gives the connection tests live peers on loopback sockets and a settings file of their own. An
 * acceptor thread polls the listening socket together with a wake pipe and starts one worker per
 * accepted connection; the worker runs the handler and then closes the descriptor. The TLS server
 * is such a listener whose handler does the handshake and echoes. Teardown has to go in order:
 * wake and join the acceptor, join the workers, close the descriptors. A worker ends when its
 * handler returns, so a client that stays connected to an echoing server holds up the destructor.
 */
#include "core/net/test_peers.h"

#include <fcntl.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "platform/settings.h"

namespace Norvane::test {

LoopbackListener::LoopbackListener(std::function<void(int)> handler) : handler_(std::move(handler)) {
  // A failure here or in the listen call leaves acceptor_ unstarted; the destructor copes through
  // joinable() and by skipping descriptors that are -1.
  if (::pipe2(wake_, O_CLOEXEC) != 0) return;
  listenFd_ = testing::ListenLoopback(port_);
  if (listenFd_ < 0) return;
  acceptor_ = std::thread([this] {
    for (;;) {
      pollfd p[2] = {{listenFd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
      if (::poll(p, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      // The stop byte is looked at before the socket, so a connection still queued at shutdown is
      // not accepted.
      if (p[1].revents & POLLIN) return;
      const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      std::lock_guard lock(mutex_);
      workers_.emplace_back([this, fd] {
        handler_(fd);
        ::close(fd);
      });
    }
  });
}

LoopbackListener::~LoopbackListener() {
  if (wake_[1] >= 0) {
    const char stop = 1;
    [[maybe_unused]] ssize_t n = ::write(wake_[1], &stop, 1);
  }
  // The acceptor is joined first because it appends to workers_; after that the loop below can
  // walk the vector without the mutex.
  if (acceptor_.joinable()) acceptor_.join();
  for (auto& t : workers_) t.join();
  for (int fd : {listenFd_, wake_[0], wake_[1]}) {
    if (fd >= 0) ::close(fd);
  }
}

uint16_t ClosedLoopbackPort() {
  uint16_t port = 0;
  // Listening once yields a port number that was free a moment ago. Nothing reserves it after the
  // close.
  const int fd = testing::ListenLoopback(port);
  if (fd >= 0) ::close(fd);
  return port;
}

std::string ReadBytes(int fd, size_t n) {
  std::string out;
  char buffer[65536];
  while (out.size() < n) {
    // The limit keeps bytes beyond n in the socket: for n = 100000 the first call asks for 65536
    // and, if that is filled, the next for 34464.
    const ssize_t got = ::recv(fd, buffer, std::min(sizeof buffer, n - out.size()), 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    out.append(buffer, static_cast<size_t>(got));
  }
  return out;
}

bool WriteBytes(int fd, const std::string& data) {
  size_t done = 0;
  while (done < data.size()) {
    // MSG_NOSIGNAL turns a vanished peer into an error return; SIGPIPE would end the test process.
    const ssize_t n = ::send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

TlsTestServer::TlsTestServer(const testing::TestKeyAndCert& identity, bool closeAfterHandshake)
    : ctx_(SSL_CTX_new(TLS_server_method()), &SSL_CTX_free), closeAfterHandshake_(closeAfterHandshake) {
  // Certificate and key go in before the listener starts, since a client may connect at once and
  // Serve uses ctx_.
  SSL_CTX_use_certificate(ctx_.get(), identity.cert.get());
  SSL_CTX_use_PrivateKey(ctx_.get(), identity.key.get());
  listener_ = std::make_unique<LoopbackListener>([this](int fd) { Serve(fd); });
}

// Joins the workers while ctx_ and handshakes_, which Serve uses, still exist.
TlsTestServer::~TlsTestServer() { listener_.reset(); }

void TlsTestServer::Serve(int fd) {
  SSL* ssl = SSL_new(ctx_.get());
  SSL_set_fd(ssl, fd);
  if (SSL_accept(ssl) == 1) {
    ++handshakes_;
    if (!closeAfterHandshake_) {
      char buffer[16384];
      for (;;) {
        const int n = SSL_read(ssl, buffer, sizeof buffer);
        if (n <= 0 || SSL_write(ssl, buffer, n) != n) break;
      }
    }
    SSL_shutdown(ssl);
  }
  // SSL_set_fd does not hand over the descriptor, so it stays open here and the worker closes it.
  SSL_free(ssl);
}

ScopedSettings::ScopedSettings(const std::vector<std::string>& lines) {
  std::string pattern = (std::filesystem::temp_directory_path() / "norvane-net-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) return;
  dir_ = pattern;
  const std::string path = dir_ + "/settings.conf";
  {
    // The inner block closes the stream, so the lines are written out before the settings are
    // reloaded.
    std::ofstream out(path);
    for (std::string line : lines) {
      // Replaces the first "{dir}" of a line; a second one would stay as text.
      if (size_t at = line.find("{dir}"); at != std::string::npos) line.replace(at, 5, dir_);
      out << line << "\n";
    }
  }
  std::filesystem::permissions(path, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  // The old value is copied because setenv may invalidate the pointer that getenv returned.
  if (const char* previous = std::getenv("NORVANE_SETTINGS")) {
    hadPrevious_ = true;
    previous_ = previous;
  }
  ::setenv("NORVANE_SETTINGS", path.c_str(), 1);
  settings::Reload();
}

ScopedSettings::~ScopedSettings() {
  if (hadPrevious_) {
    ::setenv("NORVANE_SETTINGS", previous_.c_str(), 1);
  } else {
    ::unsetenv("NORVANE_SETTINGS");
  }
  // Reloads once the variable is back and before the folder is deleted.
  settings::Reload();
  if (!dir_.empty()) {
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }
}

}  // namespace Norvane::test
