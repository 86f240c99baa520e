/*
 * Runs TcpConnection against loopback peers: a LoopbackListener whose handler plays the server, or
 * a ProxyFake that records requests and answers as configured. The direct tests cover connecting,
 * exact-length receives, waiting and closing. The proxy tests look at both ends, the code returned
 * to the client and, where it matters, the text that reached the proxy. Refusal, cancelling and a
 * real time-out all give ERROR_TIMEOUT, so cases tell them apart by their set-up and not by the
 * code.
 */
#include "core/net/tcp_connection.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <numeric>

#include "core/net/test_peers.h"
#include "platform/win32_errors.h"
#include "testing/proxy-fake/proxy_fake.h"
#include "testing/support/test_support.h"

namespace Norvane {
namespace {

using test::LoopbackListener;
using testing::ProxyFake;
using testing::ProxyFakeConfig;

constexpr uint32_t kTimeoutMs = 5000;

// Only a view, so the text has to outlive the span.
std::span<const uint8_t> Bytes(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

// On failure the string still has n characters, so the caller has to look at result before relying
// on the text.
std::string ReceiveText(NetConnection& c, size_t n, uint32_t& result) {
  std::string out(n, '\0');
  result = c.Receive({reinterpret_cast<uint8_t*>(out.data()), n}, kTimeoutMs, nullptr);
  return out;
}

void Echo(int fd) {
  char buffer[16384];
  for (;;) {
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0 || !test::WriteBytes(fd, std::string(buffer, static_cast<size_t>(n)))) return;
  }
}

ProxyInfo ProxyAt(uint16_t port, std::string_view authorization = {}) {
  ProxyInfo p;
  p.host = "127.0.0.1";
  p.port = port;
  p.authorization = SecretBuffer(authorization.data(), authorization.size());
  return p;
}

TEST(TcpConnectionTest, AttemptTimeShare) {
  struct Case {
    uint32_t timeout;
    size_t count;
    uint64_t elapsed;
    uint32_t expected;
  };
  // The expected share is time-out / count, but at least 3000 ms and at most what is left. So 6000
  // over 3 is raised from 2000 to 3000, while 10000 with 9000 gone is cut to 1000, and with
  // nothing left the share is 0.
  const Case cases[] = {
      {10000, 3, 0, 3333}, {6000, 3, 0, 3000}, {10000, 3, 9000, 1000}, {1000, 1, 0, 1000},
      {20000, 1, 0, 20000}, {5000, 2, 5000, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ConnectAttemptTimeout(c.timeout, c.count, c.elapsed), c.expected)
        << c.timeout << " ms over " << c.count << " after " << c.elapsed;
  }
}

TEST(TcpConnectionTest, ConnectFailures) {
  LoopbackListener listener(Echo);
  const uint16_t closedPort = test::ClosedLoopbackPort();
  const CancelCheck stop{0, 0, [](uintptr_t) { return false; }};
  struct Case {
    const char* name;
    std::string host;
    uint16_t port;
    uint32_t timeout;
    const CancelCheck* cancel;
  };
  // The time-out 0 case uses a port that does accept connections, so only the time-out can make it
  // fail.
  const Case cases[] = {
      {"time-out 0", "127.0.0.1", listener.port(), 0, nullptr},
      {"refused port", "127.0.0.1", closedPort, 300, nullptr},
      // A name the resolver refuses without asking a name server.
      {"unresolvable host", "no-such..host", 443, 300, nullptr},
      // A cancel check that says stop ends the retries long before the time-out.
      {"cancelled", "127.0.0.1", closedPort, 600000, &stop},
  };
  for (const auto& c : cases) {
    TcpConnection connection;
    EXPECT_EQ(connection.ConnectDirect(c.host, c.port, c.timeout, c.cancel), ERROR_TIMEOUT) << c.name;
    EXPECT_FALSE(connection.IsOpen()) << c.name;
  }
}

TEST(TcpConnectionTest, ExchangeThenPeerClose) {
  LoopbackListener listener([](int fd) {
    const std::string request = test::ReadBytes(fd, 5);
    test::WriteBytes(fd, request == "hello" ? "world" : "wrong");
  });
  TcpConnection connection;
  ASSERT_EQ(connection.ConnectDirect("127.0.0.1", listener.port(), kTimeoutMs, nullptr), ERROR_SUCCESS);
  EXPECT_TRUE(connection.IsOpen());
  EXPECT_FALSE(connection.IsTls());
  ASSERT_EQ(connection.Send(Bytes("hello"), nullptr), ERROR_SUCCESS);
  uint32_t result = 0;
  EXPECT_EQ(ReceiveText(connection, 5, result), "world");
  EXPECT_EQ(result, ERROR_SUCCESS);
  // The handler is done after its reply, so this receive meets the end of the stream, which has
  // its own code apart from ERROR_TIMEOUT.
  ReceiveText(connection, 1, result);
  EXPECT_EQ(result, ERROR_NOT_CONNECTED);
  EXPECT_TRUE(connection.IsOpen());  // the owner closes after a failed receive
  connection.Close();
  connection.Close();
  EXPECT_FALSE(connection.IsOpen());
}

// Without a cancel check a time-out of 0 takes only what is already there.
TEST(TcpConnectionTest, ReceiveWithZeroTimeout) {
  LoopbackListener listener([](int fd) {
    test::WriteBytes(fd, "abcd");
    test::ReadBytes(fd, 1);  // hold the connection until the client goes
  });
  TcpConnection connection;
  ASSERT_EQ(connection.ConnectDirect("localhost", listener.port(), kTimeoutMs, nullptr), ERROR_SUCCESS);
  uint8_t buffer[4];
  // Waits for the first byte. All four were written together, so the other three are expected to
  // be there for the next receive, which may not wait.
  ASSERT_EQ(connection.Receive({buffer, 1}, kTimeoutMs, nullptr), ERROR_SUCCESS);
  EXPECT_EQ(connection.Receive({buffer + 1, 3}, 0, nullptr), ERROR_SUCCESS);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), 4), "abcd");
  // The data is used up but the peer still holds the connection, so this is a time-out and not
  // ERROR_NOT_CONNECTED.
  EXPECT_EQ(connection.Receive({buffer, 1}, 0, nullptr), ERROR_TIMEOUT);
}

// More than the socket buffers hold, so sending has to wait for the reader.
TEST(TcpConnectionTest, LargeSendArrivesWhole) {
  constexpr size_t kSize = 8 << 20;
  std::string payload(kSize, '\0');
  // Rising by 131/128 per byte keeps the pattern from repeating every 256 bytes: byte 0 is 0, but
  // byte 256 is 262, kept as 6. A block shifted by 256 bytes would therefore show.
  for (size_t i = 0; i < kSize; ++i) payload[i] = static_cast<char>((i * 131) >> 7);
  std::string received;
  {
    // The handler writes received, so the string is declared outside this block and read only
    // after the listener has been destroyed.
    LoopbackListener listener([&received](int fd) { received = test::ReadBytes(fd, kSize); });
    TcpConnection connection;
    ASSERT_EQ(connection.ConnectDirect("127.0.0.1", listener.port(), kTimeoutMs, nullptr), ERROR_SUCCESS);
    EXPECT_EQ(connection.Send(Bytes(payload), nullptr), ERROR_SUCCESS);
    connection.Close();
  }
  // Compared as a bool, so that a mismatch does not print two strings of 8 MiB.
  EXPECT_TRUE(received == payload);
}

TEST(TcpConnectionTest, TunnelThroughProxy) {
  LoopbackListener server(Echo);
  ProxyFake proxy({});
  TcpConnection connection;
  ASSERT_EQ(connection.Connect(ProxyAt(proxy.port()), "127.0.0.1", server.port(), kTimeoutMs, nullptr),
            ERROR_SUCCESS);
  ASSERT_EQ(connection.Send(Bytes("through"), nullptr), ERROR_SUCCESS);
  uint32_t result = 0;
  EXPECT_EQ(ReceiveText(connection, 7, result), "through");
  EXPECT_EQ(result, ERROR_SUCCESS);
  connection.Close();
  const auto requests = proxy.Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0], "CONNECT 127.0.0.1:" + std::to_string(server.port()) + " HTTP/1.0\r\n\r\n");
}

TEST(TcpConnectionTest, ProxyAuthorizationLine) {
  LoopbackListener server(Echo);
  const std::string authorization = "Basic dXNlcjpwYXNz";
  ProxyFake proxy({.requiredAuthorization = authorization});
  {
    TcpConnection connection;
    EXPECT_EQ(connection.Connect(ProxyAt(proxy.port(), authorization), "localhost", server.port(), kTimeoutMs,
                                 nullptr),
              ERROR_SUCCESS);
  }
  {
    // Without credentials the proxy answers 407: no second attempt.
    TcpConnection connection;
    EXPECT_EQ(connection.Connect(ProxyAt(proxy.port()), "localhost", server.port(), kTimeoutMs, nullptr),
              ERROR_TIMEOUT);
    EXPECT_FALSE(connection.IsOpen());
  }
  const auto requests = proxy.Requests();
  ASSERT_EQ(requests.size(), 2u);
  // The empty line at the end of the search text shows that the authorization is the last header.
  EXPECT_NE(requests[0].find("\r\nProxy-Authorization: " + authorization + "\r\n\r\n"), std::string::npos);
  EXPECT_EQ(requests[1].find("Proxy-Authorization"), std::string::npos);
}

TEST(TcpConnectionTest, RefusingProxies) {
  const ProxyFakeConfig::Reply replies[] = {ProxyFakeConfig::Reply::kAuthRequired,
                                            ProxyFakeConfig::Reply::kOverlongHeader};
  for (auto reply : replies) {
    ProxyFake proxy({.reply = reply});
    TcpConnection connection;
    EXPECT_EQ(connection.Connect(ProxyAt(proxy.port()), "127.0.0.1", 443, kTimeoutMs, nullptr), ERROR_TIMEOUT);
    // The TCP connection to the proxy itself had succeeded, so this checks that a refused tunnel
    // closes it again.
    EXPECT_FALSE(connection.IsOpen());
  }
}

TEST(TcpConnectionTest, ProxyReplyCases) {
  int count = 0;
  // Each line holds the expected result code, a length to pad the reply to (0 for no padding) and
  // the raw reply.
  for (const test::DataLine& line : test::ReadDataFile("connect_replies.txt")) {
    SCOPED_TRACE("line " + std::to_string(line.number));
    ASSERT_EQ(line.fields.size(), 3u);
    const uint32_t expected = static_cast<uint32_t>(std::stoul(line.fields[0]));
    const size_t padTo = std::stoul(line.fields[1]);
    std::string reply = line.fields[2];
    if (padTo != 0) {
      const std::string prefix = "X-Pad: ";
      // The padding header goes in front of the final empty line. For the 19 bytes of "HTTP/1.1
      // 200 OK\r\n\r\n" and a padTo of 8192, fill is 8192 - 19 - 7 - 2 = 8164. padTo must be at
      // least the reply's size plus 9, or the subtraction wraps around.
      const size_t fill = padTo - reply.size() - prefix.size() - 2;
      reply.insert(reply.size() - 2, prefix + std::string(fill, 'a') + "\r\n");
      ASSERT_EQ(reply.size(), padTo);
    }
    ++count;
    ProxyFake proxy({.reply = ProxyFakeConfig::Reply::kRaw, .rawReply = reply});
    TcpConnection connection;
    EXPECT_EQ(connection.Connect(ProxyAt(proxy.port()), "127.0.0.1", 443, kTimeoutMs, nullptr), expected);
    EXPECT_EQ(connection.IsOpen(), expected == ERROR_SUCCESS);
  }
  // Without this, a data file with no cases would pass.
  EXPECT_GT(count, 0);
}

// Text that would change the request never reaches the proxy.
TEST(TcpConnectionTest, RequestInjectionIsRefused) {
  ProxyFake proxy({});
  struct Case {
    std::string host;
    std::string authorization;
  };
  // The first host would end the request line early and add a header and a second request; the
  // last case would add a header through the authorization.
  const Case cases[] = {
      {"evil.example:443 HTTP/1.0\r\nX-Injected: 1\r\n\r\nCONNECT x", ""},
      {"", ""},
      {"server.example", "Basic abc\r\nX-Injected: 1"},
  };
  for (const auto& c : cases) {
    TcpConnection connection;
    EXPECT_EQ(connection.Connect(ProxyAt(proxy.port(), c.authorization), c.host, 443, kTimeoutMs, nullptr),
              ERROR_TIMEOUT);
  }
  // ERROR_TIMEOUT could also mean that the proxy refused; the empty list shows that no request got
  // there at all.
  EXPECT_TRUE(proxy.Requests().empty());
}

}  // namespace
}  // namespace Norvane
