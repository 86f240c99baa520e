// Loopback peers for the connection tests: a plain TCP listener, a TLS
// server with certificates from the server simulator's test CA, and a
// temporary settings file.
#pragma once
#include <openssl/types.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "testing/server-sim/test_peer.h"

namespace Norvane::test {

// Accepts connections on 127.0.0.1 and runs handler(socket) for each on a
// thread of its own; the handler closes the socket.
class LoopbackListener {
 public:
  explicit LoopbackListener(std::function<void(int)> handler);
  ~LoopbackListener();
  uint16_t port() const { return port_; }

 private:
  std::function<void(int)> handler_;
  int listenFd_ = -1;
  int wake_[2] = {-1, -1};
  uint16_t port_ = 0;
  std::thread acceptor_;
  std::mutex mutex_;
  std::vector<std::thread> workers_;
};

// A port on 127.0.0.1 where nothing listens.
uint16_t ClosedLoopbackPort();

// Reads n bytes or fewer when the peer closes.
std::string ReadBytes(int fd, size_t n);
bool WriteBytes(int fd, const std::string& data);

// A TLS server on 127.0.0.1: after the handshake it echoes what it reads,
// or closes at once when closeAfterHandshake is set.
class TlsTestServer {
 public:
  TlsTestServer(const testing::TestKeyAndCert& identity, bool closeAfterHandshake);
  ~TlsTestServer();
  uint16_t port() const { return listener_->port(); }
  int handshakes() const { return handshakes_; }

 private:
  void Serve(int fd);
  std::shared_ptr<SSL_CTX> ctx_;
  bool closeAfterHandshake_;
  std::atomic<int> handshakes_{0};
  std::unique_ptr<LoopbackListener> listener_;
};

// Points the settings at a file of the given lines for its lifetime; "{dir}"
// in a line stands for the file's own temporary folder.
class ScopedSettings {
 public:
  explicit ScopedSettings(const std::vector<std::string>& lines);
  ~ScopedSettings();
  const std::string& dir() const { return dir_; }

 private:
  std::string dir_;
  std::string previous_;
  bool hadPrevious_ = false;
};

}  // namespace Norvane::test
