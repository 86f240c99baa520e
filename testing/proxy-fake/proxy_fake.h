// An HTTP CONNECT proxy for tests. Listens on 127.0.0.1 on a port of the
// system's choosing and answers each CONNECT as configured; on 200 it
// connects to the target (which must be on 127.0.0.1 or localhost) and
// relays bytes both ways until either side closes.
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace Norvane::testing {

struct ProxyFakeConfig {
  enum class Reply {
    kTunnel,          // "HTTP/1.1 200 Connection established", then relay
    kAuthRequired,    // 407 with a Proxy-Authenticate line
    kOverlongHeader,  // a 200 status line and header lines that never end
    kRaw,             // `rawReply` as it is, then hold the connection open
  };
  Reply reply = Reply::kTunnel;
  std::string rawReply{};
  // When not empty, a request whose Proxy-Authorization value differs (or
  // that has none) gets the 407 reply.
  std::string requiredAuthorization{};
};

class ProxyFake {
 public:
  explicit ProxyFake(ProxyFakeConfig config);
  ~ProxyFake();
  ProxyFake(const ProxyFake&) = delete;
  ProxyFake& operator=(const ProxyFake&) = delete;

  // 0 when the fake could not listen.
  uint16_t port() const;
  // The request header (up to its empty line) of each connection so far.
  std::vector<std::string> Requests() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace Norvane::testing
