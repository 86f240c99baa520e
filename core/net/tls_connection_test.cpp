/*
 * Runs the TLS client against live loopback peers, directly and through a fake proxy, and checks
 * echoed data, refused certificates, time-outs and closed streams. The suite creates its two CAs
 * and three server certificates once; each test gets a fresh settings file that names a trust
 * store holding just the trusted root. Tests declare the server before the connection, so the
 * connection is destroyed first and the server's worker sees the stream end and can be joined.
 */
#include "core/net/tls_connection.h"

#include <gtest/gtest.h>

#include "core/net/test_peers.h"
#include "platform/win32_errors.h"
#include "testing/proxy-fake/proxy_fake.h"

namespace Norvane {
namespace {

using test::TlsTestServer;
using KeyAndCert = testing::TestKeyAndCert;

constexpr uint32_t kTimeoutMs = 5000;

// A view without a copy: the text has to outlive the span, as literals and named strings do in
// these tests.
std::span<const uint8_t> Bytes(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

// One CA that the client trusts, one it does not, and server certificates
// from each.
class TlsConnectionTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    trusted_ = new KeyAndCert(testing::MakeTestCa("Norvane Test Root"));
    stranger_ = new KeyAndCert(testing::MakeTestCa("Unknown Root"));
    // The roots above must exist before they sign. The two bad certificates differ from this one
    // in a single respect, name or issuer, so a refusal points to one check.
    localhost_ = new KeyAndCert(testing::MakeTestServerCert(*trusted_, "localhost", "DNS:localhost"));
    otherName_ = new KeyAndCert(testing::MakeTestServerCert(*trusted_, "other.example", "DNS:other.example"));
    unknownChain_ = new KeyAndCert(testing::MakeTestServerCert(*stranger_, "localhost", "DNS:localhost"));
  }
  static void TearDownTestSuite() {
    for (KeyAndCert* k : {trusted_, stranger_, localhost_, otherName_, unknownChain_}) delete k;
  }

  void SetUp() override {
    // The settings object comes first because the PEM file goes into its folder. Writing the file
    // afterwards is in time, since the client reads its trust store at each connect.
    settings_ = std::make_unique<test::ScopedSettings>(
        std::vector<std::string>{"net.tls_trust_store = {dir}/trust.pem"});
    ASSERT_TRUE(testing::WritePemCertificate(settings_->dir() + "/trust.pem", trusted_->cert.get()));
  }

  void TearDown() override { settings_.reset(); }

  static inline KeyAndCert* trusted_ = nullptr;
  static inline KeyAndCert* stranger_ = nullptr;
  static inline KeyAndCert* localhost_ = nullptr;
  static inline KeyAndCert* otherName_ = nullptr;
  static inline KeyAndCert* unknownChain_ = nullptr;
  std::unique_ptr<test::ScopedSettings> settings_;
};

void ExpectEcho(NetConnection& connection) {
  ASSERT_EQ(connection.Send(Bytes("over tls"), nullptr), ERROR_SUCCESS);
  // Exactly the length of "over tls". Receive insists on a full buffer, so a longer one would wait
  // for bytes that the echo does not send.
  std::string reply(8, '\0');
  EXPECT_EQ(connection.Receive({reinterpret_cast<uint8_t*>(reply.data()), reply.size()}, kTimeoutMs, nullptr),
            ERROR_SUCCESS);
  EXPECT_EQ(reply, "over tls");
}

TEST_F(TlsConnectionTest, DirectConnectVerifiesAndCarriesData) {
  TlsTestServer server(*localhost_, false);
  TlsConnection connection;
  ASSERT_EQ(connection.ConnectDirect("localhost", server.port(), kTimeoutMs, nullptr), ERROR_SUCCESS);
  EXPECT_TRUE(connection.IsOpen());
  EXPECT_TRUE(connection.IsTls());
  ExpectEcho(connection);
  connection.Close();
  EXPECT_FALSE(connection.IsOpen());
}

TEST_F(TlsConnectionTest, TunnelThroughProxy) {
  TlsTestServer server(*localhost_, false);
  testing::ProxyFake proxy({});
  ProxyInfo info;
  info.host = "127.0.0.1";
  info.port = proxy.port();
  TlsConnection connection;
  ASSERT_EQ(connection.Connect(info, "localhost", server.port(), kTimeoutMs, nullptr), ERROR_SUCCESS);
  ExpectEcho(connection);
  connection.Close();
  // A single request shows that the connection went through the proxy and that the tunnel was not
  // opened twice.
  ASSERT_EQ(proxy.Requests().size(), 1u);
}

TEST_F(TlsConnectionTest, UnverifiedServersAreRefused) {
  struct Case {
    const char* name;
    const KeyAndCert* identity;
    bool throughProxy;
  };
  const Case cases[] = {
      {"wrong host name", otherName_, false},
      {"unknown chain", unknownChain_, false},
      {"wrong host name, tunnelled", otherName_, true},
      {"unknown chain, tunnelled", unknownChain_, true},
  };
  for (const auto& c : cases) {
    TlsTestServer server(*c.identity, false);
    testing::ProxyFake proxy({});
    ProxyInfo info;
    // Left empty, info.host sends Connect down the direct path, so one call covers both ways of
    // connecting.
    if (c.throughProxy) {
      info.host = "127.0.0.1";
      info.port = proxy.port();
    }
    TlsConnection connection;
    EXPECT_EQ(connection.Connect(info, "localhost", server.port(), kTimeoutMs, nullptr), ERROR_TIMEOUT) << c.name;
    EXPECT_FALSE(connection.IsOpen()) << c.name;
  }
}

// Without the setting the system's store is used, which does not know the
// test root.
TEST_F(TlsConnectionTest, SystemStoreDoesNotKnowTestRoot) {
  TlsTestServer server(*localhost_, false);
  // The old object has to go before the new one is built. A plain assignment would build the new
  // one first, and the old one's destructor would then put back the earlier environment and leave
  // the new file unused.
  settings_.reset();
  settings_ = std::make_unique<test::ScopedSettings>(std::vector<std::string>{"test.unused = x"});
  TlsConnection connection;
  EXPECT_EQ(connection.ConnectDirect("localhost", server.port(), kTimeoutMs, nullptr), ERROR_TIMEOUT);
}

// Inside a tunnel the handshake has its own limit, whatever the caller's
// time-out: a server that never answers does not hold the caller.
TEST_F(TlsConnectionTest, SilentServerInTunnelFails) {
  // Reads up to 1 GiB and answers nothing; the read ends when the client closes, which lets the
  // listener join its worker.
  test::LoopbackListener silent([](int fd) { test::ReadBytes(fd, size_t{1} << 30); });
  testing::ProxyFake proxy({});
  ProxyInfo info;
  info.host = "127.0.0.1";
  info.port = proxy.port();
  TlsConnection connection;
  // 600000 ms is ten minutes, so a return after about three seconds comes from the handshake's own
  // limit. If that broke, the test would appear to hang.
  EXPECT_EQ(connection.Connect(info, "localhost", silent.port(), 600000, nullptr), ERROR_TIMEOUT);
  EXPECT_FALSE(connection.IsOpen());
}

TEST_F(TlsConnectionTest, ConnectFailures) {
  TlsTestServer server(*localhost_, false);
  const uint16_t closedPort = test::ClosedLoopbackPort();
  struct Case {
    const char* name;
    uint16_t port;
    uint32_t timeout;
  };
  // In the first case the server is ready and would be accepted, so the time-out of 0 alone causes
  // the failure.
  const Case cases[] = {{"time-out 0", server.port(), 0}, {"refused port", closedPort, 300}};
  for (const auto& c : cases) {
    TlsConnection connection;
    EXPECT_EQ(connection.ConnectDirect("localhost", c.port, c.timeout, nullptr), ERROR_TIMEOUT) << c.name;
    EXPECT_FALSE(connection.IsOpen()) << c.name;
  }
  // Shows that a time-out of 0 gives up before any handshake with the server.
  EXPECT_EQ(server.handshakes(), 0);
}

TEST_F(TlsConnectionTest, PeerCloseFailsReceive) {
  TlsTestServer server(*localhost_, true);
  TlsConnection connection;
  ASSERT_EQ(connection.ConnectDirect("localhost", server.port(), kTimeoutMs, nullptr), ERROR_SUCCESS);
  uint8_t byte = 0;
  // The close notice ends the read as soon as it arrives, so ERROR_TIMEOUT does not mean that 5000
  // ms went by.
  EXPECT_EQ(connection.Receive({&byte, 1}, kTimeoutMs, nullptr), ERROR_TIMEOUT);
  // A failed receive leaves closing to the caller.
  EXPECT_TRUE(connection.IsOpen());
}

// Writing to a peer that has gone gives an error, not SIGPIPE.
TEST_F(TlsConnectionTest, SendAfterPeerCloseFails) {
  TlsTestServer server(*localhost_, true);
  TlsConnection connection;
  ASSERT_EQ(connection.ConnectDirect("localhost", server.port(), kTimeoutMs, nullptr), ERROR_SUCCESS);
  uint8_t byte = 0;
  (void)connection.Receive({&byte, 1}, kTimeoutMs, nullptr);
  const std::string block(64 * 1024, 'x');
  uint32_t result = ERROR_SUCCESS;
  // The first sends may still succeed, because they only fill the socket's buffer before the
  // peer's reset is noticed. Up to 64 blocks of 64 KiB, 4 MiB in all, give the error time to
  // appear.
  for (int i = 0; i < 64 && result == ERROR_SUCCESS; ++i) result = connection.Send(Bytes(block), nullptr);
  EXPECT_EQ(result, ERROR_TIMEOUT);
}

}  // namespace
}  // namespace Norvane
