// Shared pieces of the server session tests: settings with a fresh
// bootstrap key and the simulator's CA as trust store, no proxy from the
// environment, and small request helpers.
#pragma once
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/net/nrv_connection.h"
#include "core/net/test_peers.h"
#include "testing/server-sim/server_sim.h"
#include "testing/support/test_support.h"

namespace Norvane::test {

inline constexpr uint32_t kTestTimeoutMs = 5000;

class SessionTestEnvironment {
 public:
  // extraLines: further settings lines for the file.
  explicit SessionTestEnvironment(const std::vector<std::string>& extraLines = {});
  ~SessionTestEnvironment();
  SessionTestEnvironment(const SessionTestEnvironment&) = delete;
  SessionTestEnvironment& operator=(const SessionTestEnvironment&) = delete;

  // One identity per test process.
  static const testing::SimTlsIdentity& Tls();
  // Points the proxy variables at 127.0.0.1:port for the rest of the test.
  void UseProxy(uint16_t port);

 private:
  std::unique_ptr<ScopedSettings> settings_;
  std::map<std::string, std::string> savedProxyVariables_;
};

// A simulator that answers the handshake, or a TLS-only one.
testing::ServerSimConfig SimConfig(testing::SimOpening opening);
// "localhost" for a TLS server (its certificate's name), else 127.0.0.1.
const char* HostFor(testing::SimOpening opening);

// Replies {1: 0, 32: the whole request}.
void EchoHandler(testing::SimContext&, std::span<const uint8_t> request, testing::SimReply& reply);

// The request `tag` {4: payload}.
std::vector<uint8_t> MakeRequest(uint8_t tag, std::string_view payload);
// Sends `tag` {4: payload} through SendRequest; the writer's reply lands in `reply`.
uint32_t SendTestRequest(NrvConnection& connection, uint8_t tag, std::string_view payload, std::vector<uint8_t>& reply,
                         uint32_t timeoutMs = kTestTimeoutMs);

SecretBuffer RandomKey();

// The fields of the lines of testdata/server_messages.txt whose first
// field is `kind` (that field dropped).
std::vector<std::vector<std::string>> ReadMessageCases(std::string_view kind);

}  // namespace Norvane::test
