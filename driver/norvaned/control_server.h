// The control device's front end: a Unix stream socket that every local user
// may connect to. Each connection is one open of the control device; each
// request on it becomes one buffered device-control request, sent with the
// caller's uid, gid and groups (taken from the socket for every request).
//
// One daemon per run dir: the server holds a lock file beside the socket
// for its lifetime, and removes the socket on Stop only while it is still
// the one it bound.
#pragma once
#include <sys/types.h>

#include <atomic>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace Norvane::driver {

class ControlServer {
 public:
  enum class StartResult { Started, AlreadyRunning, Failed };

  ControlServer() = default;
  ~ControlServer() { Stop(); }
  ControlServer(const ControlServer&) = delete;
  ControlServer& operator=(const ControlServer&) = delete;

  // Creates the run dir when missing and listens on <runDir>/control.
  StartResult Start(const std::string& runDir, std::string* error = nullptr);
  // Stops accepting, ends every connection and waits for their threads.
  void Stop();

  // Connections of one user, and of all users but root, at a time; a
  // connection over either limit is closed at once.
  static constexpr int kMaxConnectionsPerUser = 16;
  static constexpr int kMaxConnections = 256;
  // A request that has begun must arrive whole within this time, and its
  // reply be taken; a connection may stay idle between requests.
  static constexpr int kFrameTimeoutSeconds = 5;

 private:
  struct Connection {
    int fd = -1;
    uid_t uid = 0;
    std::thread thread;
    std::atomic<bool> done{false};
  };
  void AcceptLoop();
  void Serve(Connection* connection);
  void ReapFinished();

  int lockFd_ = -1;
  int listenFd_ = -1;
  int wakeFd_ = -1;  // eventfd that ends the accept loop
  std::string socketPath_;
  dev_t socketDev_ = 0;
  ino_t socketIno_ = 0;
  std::thread acceptThread_;
  std::mutex mutex_;
  std::list<std::unique_ptr<Connection>> connections_;
};

}  // namespace Norvane::driver
