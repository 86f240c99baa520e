/*
 * Accepts connections on a loopback socket and gives each its own thread, which reads one request
 * header, records it and plays out the configured reply. The constructor opens the wake pipe and
 * the listener, then starts the accept loop; Serve either tunnels through Relay or sends a fixed
 * answer and parks in Drain. Waits for input poll the socket together with the wake pipe, so one
 * byte from the destructor ends them. The mutex guards the recorded requests and the thread list.
 */
#include "testing/proxy-fake/proxy_fake.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>
#include <string_view>
#include <thread>

namespace Norvane::testing {
namespace {

constexpr size_t kRequestMax = 16384;
constexpr size_t kOverlongBytes = 10000;

// Loops because send may take only part of the data. MSG_NOSIGNAL turns a write to a closed peer
// into an error return, where SIGPIPE would end the test process.
bool SendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Waits until fd is readable; false when the fake is stopping.
bool WaitReadable(int fd, int wakeFd) {
  for (;;) {
    pollfd p[2] = {{fd, POLLIN, 0}, {wakeFd, POLLIN, 0}};
    const int n = ::poll(p, 2, -1);
    if (n < 0 && errno == EINTR) continue;
    // The wake pipe is looked at before fd, so a stop wins over pending data. Its byte is never
    // read, so the pipe stays readable for the other waiting threads.
    if (n < 0 || (p[1].revents & POLLIN)) return false;
    if (p[0].revents != 0) return true;
  }
}

// Value of the first header line with this name, compared without case, or empty when there is
// none. The search starts at the first line break, which skips the request line. Leading spaces
// are dropped, trailing ones stay.
std::string HeaderValue(std::string_view header, std::string_view name) {
  size_t pos = header.find("\r\n");
  while (pos != std::string_view::npos && pos + 2 < header.size()) {
    const size_t start = pos + 2;
    const size_t end = header.find("\r\n", start);
    const std::string_view line = header.substr(start, end - start);
    if (line.size() > name.size() && line[name.size()] == ':' &&
        strncasecmp(line.data(), name.data(), name.size()) == 0) {
      std::string_view value = line.substr(name.size() + 1);
      while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
      return std::string(value);
    }
    pos = end;
  }
  return {};
}

// 0 unless target is "127.0.0.1:port" or "localhost:port".
uint16_t LoopbackTargetPort(std::string_view requestLine) {
  if (requestLine.substr(0, 8) != "CONNECT ") return 0;
  std::string_view target = requestLine.substr(8);
  target = target.substr(0, target.find(' '));
  const size_t colon = target.rfind(':');
  if (colon == std::string_view::npos) return 0;
  const std::string_view host = target.substr(0, colon);
  if (host != "127.0.0.1" && host != "localhost") return 0;
  unsigned port = 0;
  for (char c : target.substr(colon + 1)) {
    // Testing port before it grows keeps the sum within unsigned, at most 65535 * 10 + 9. "70000"
    // passes the loop and is turned down by the last check, while "700000" already fails at its
    // sixth digit.
    if (c < '0' || c > '9' || port > 65535) return 0;
    port = port * 10 + static_cast<unsigned>(c - '0');
  }
  return port <= 65535 ? static_cast<uint16_t>(port) : 0;
}

int ConnectLoopback(uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Copies bytes in both directions until one side closes or fails or the wake pipe fires. It closes
// neither socket; Serve does.
void Relay(int a, int b, int wakeFd) {
  char buffer[16384];
  for (;;) {
    pollfd p[3] = {{a, POLLIN, 0}, {b, POLLIN, 0}, {wakeFd, POLLIN, 0}};
    const int n = ::poll(p, 3, -1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 || (p[2].revents & POLLIN)) return;
    for (int i = 0; i < 2; ++i) {
      if (p[i].revents == 0) continue;
      const ssize_t got = ::recv(p[i].fd, buffer, sizeof buffer, 0);
      if (got <= 0) return;
      if (!SendAll(p[1 - i].fd, {buffer, static_cast<size_t>(got)})) return;
    }
  }
}

// Holds a connection open until the client goes or the fake stops.
void Drain(int fd, int wakeFd) {
  char buffer[4096];
  while (WaitReadable(fd, wakeFd)) {
    if (::recv(fd, buffer, sizeof buffer, 0) <= 0) return;
  }
}

}  // namespace

struct ProxyFake::State {
  ProxyFakeConfig config;
  int listenFd = -1;
  int wake[2] = {-1, -1};
  uint16_t port = 0;
  std::thread acceptor;
  mutable std::mutex mutex;
  std::vector<std::thread> connections;
  std::vector<std::string> requests;

  void Serve(int client);
  void AcceptLoop();
};

void ProxyFake::State::Serve(int client) {
  std::string request;
  char c;
  // One byte per recv, so that nothing past the empty line is taken from the socket; bytes a
  // client sends early for the tunnel are left for Relay.
  while (request.size() < kRequestMax && (request.size() < 4 || request.compare(request.size() - 4, 4, "\r\n\r\n") != 0)) {
    if (!WaitReadable(client, wake[0]) || ::recv(client, &c, 1, 0) != 1) {
      ::close(client);
      return;
    }
    request.push_back(c);
  }
  {
    std::lock_guard lock(mutex);
    requests.push_back(request);
  }
  static constexpr std::string_view k407 =
      "HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic realm=\"fake\"\r\n"
      "Content-Length: 0\r\n\r\n";

  // Comes before the configured reply, so a wrong or absent value gets 407 in every mode.
  if (!config.requiredAuthorization.empty() &&
      HeaderValue(request, "Proxy-Authorization") != config.requiredAuthorization) {
    SendAll(client, k407);
    Drain(client, wake[0]);
  } else {
    switch (config.reply) {
      case ProxyFakeConfig::Reply::kAuthRequired:
        SendAll(client, k407);
        Drain(client, wake[0]);
        break;
      case ProxyFakeConfig::Reply::kOverlongHeader: {
        // The 37-byte status line and 139 fillers of 72 bytes make 10045 bytes, the first length
        // to reach kOverlongBytes. No empty line follows, so the header stays unfinished.
        std::string reply = "HTTP/1.1 200 Connection established\r\n";
        while (reply.size() < kOverlongBytes) reply += "X-Filler: " + std::string(60, 'a') + "\r\n";
        SendAll(client, reply);
        Drain(client, wake[0]);
        break;
      }
      case ProxyFakeConfig::Reply::kRaw:
        SendAll(client, config.rawReply);
        Drain(client, wake[0]);
        break;
      case ProxyFakeConfig::Reply::kTunnel: {
        const uint16_t port = LoopbackTargetPort(std::string_view(request).substr(0, request.find("\r\n")));
        const int target = port != 0 ? ConnectLoopback(port) : -1;
        if (target < 0) {
          SendAll(client, "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n");
          Drain(client, wake[0]);
          break;
        }
        if (SendAll(client, "HTTP/1.1 200 Connection established\r\n\r\n")) Relay(client, target, wake[0]);
        ::close(target);
        break;
      }
    }
  }
  ::close(client);
}

void ProxyFake::State::AcceptLoop() {
  while (WaitReadable(listenFd, wake[0])) {
    const int client = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) continue;
    std::lock_guard lock(mutex);
    connections.emplace_back([this, client] { Serve(client); });
  }
}

ProxyFake::ProxyFake(ProxyFakeConfig config) : state_(std::make_unique<State>()) {
  State& s = *state_;
  s.config = std::move(config);
  // On an early return port stays 0 and no thread runs; the destructor closes whatever was opened.
  if (::pipe2(s.wake, O_CLOEXEC) != 0) return;
  s.listenFd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s.listenFd < 0) return;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = 0;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof a;
  if (::bind(s.listenFd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(s.listenFd, 16) != 0 ||
      ::getsockname(s.listenFd, reinterpret_cast<sockaddr*>(&a), &length) != 0) {
    return;
  }
  s.port = ntohs(a.sin_port);
  // Started last, when config and port are final. The reference holds because State stays on the
  // heap until the destructor has joined the threads.
  s.acceptor = std::thread([&s] { s.AcceptLoop(); });
}

ProxyFake::~ProxyFake() {
  State& s = *state_;
  if (s.wake[1] >= 0) {
    const char stop = 1;
    [[maybe_unused]] ssize_t n = ::write(s.wake[1], &stop, 1);
  }
  // The acceptor has to end first, since it adds to connections. The list is then moved out and
  // joined without the lock, because a Serve still recording its request needs that mutex and
  // would deadlock.
  if (s.acceptor.joinable()) s.acceptor.join();
  std::vector<std::thread> connections;
  {
    std::lock_guard lock(s.mutex);
    connections.swap(s.connections);
  }
  for (auto& t : connections) t.join();
  for (int fd : {s.listenFd, s.wake[0], s.wake[1]}) {
    if (fd >= 0) ::close(fd);
  }
}

uint16_t ProxyFake::port() const { return state_->port; }

std::vector<std::string> ProxyFake::Requests() const {
  std::lock_guard lock(state_->mutex);
  return state_->requests;
}

}  // namespace Norvane::testing
