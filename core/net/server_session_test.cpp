/*
 * Drives a client connection over real sockets against a simulated server and checks what happens
 * to records, channel keys, counters and session state. Most tests set up a simulator with a
 * chosen way of answering the opening, connect to it, exchange messages, and then compare what the
 * simulator recorded with the fields of the connection's session. The channel comes in three
 * kinds, keyed TCP, unkeyed TLS and keyed TLS, and the shared fixture brings up any of them.
 * Handlers and faults have to be registered with the simulator before the request that is to meet
 * them.
 */
#include <gtest/gtest.h>

#include "core/net/nrv_connection.h"
#include "core/net/server_messages.h"
#include "core/net/server_test_support.h"
#include "platform/win32_errors.h"
#include "testing/proxy-fake/proxy_fake.h"
#include "testing/support/silent_server.h"

#include <atomic>
#include <chrono>
#include <thread>

namespace Norvane {
namespace {

using testing::ServerSim;
using testing::SimContext;
using testing::SimFault;
using testing::SimOpening;
using testing::SimReply;
using test::kTestTimeoutMs;

// Field `tag` of a reply element, or nothing; read as the server reads.
std::vector<uint8_t> ReplyField(const std::vector<uint8_t>& reply, uint32_t tag) {
  // A missing field and a field without a value both come back as an empty vector, so comparing
  // with a non-empty expected value catches either.
  testing::SimField field;
  if (!testing::FindSimField(testing::SimMessageFields(reply), tag, field)) return {};
  return {field.value.begin(), field.value.end()};
}

// A session on the simulator, keyed the way the channel kind says.
enum class Channel { kKeyedTcp, kPlainTls, kKeyedTls };

// Labels for SCOPED_TRACE, so that a failure inside a loop over channels says which one it was.
const char* Name(Channel c) {
  switch (c) {
    case Channel::kKeyedTcp: return "keyed TCP";
    case Channel::kPlainTls: return "unkeyed TLS";
    case Channel::kKeyedTls: return "keyed TLS";
  }
  return "";
}

// Brings a connection up on a chosen channel kind, and holds the environment that the tests run
// in.
class ServerSessionTest : public ::testing::Test {
 protected:
  // Connects to `sim`; for keyed TLS also installs session keys that the
  // simulator takes after its reply to MSG_CHALLENGE.
  void Open(ServerSim& sim, Channel channel, NrvConnection& connection) {
    // A server that takes only TLS leaves the plain handshake unanswered, and that is what makes
    // Connect fall back to TLS.
    const SimOpening opening = channel == Channel::kKeyedTcp ? SimOpening::kAnswer : SimOpening::kTlsOnly;
    ASSERT_EQ(connection.Connect(test::HostFor(opening), sim.port(), kTestTimeoutMs), ERROR_SUCCESS);
    ASSERT_EQ(connection.session->connection->IsTls(), channel != Channel::kKeyedTcp);
    if (channel != Channel::kKeyedTls) return;
    // The handler stored in the simulator outlives this call, so it shares ownership of the keys.
    // The names are the client's view: receiveKey opens what the server sends.
    auto receiveKey = std::make_shared<SecretBuffer>(test::RandomKey());
    auto sendKey = std::make_shared<SecretBuffer>(test::RandomKey());
    sim.SetHandler(MSG_CHALLENGE, [receiveKey, sendKey](SimContext&, std::span<const uint8_t>, SimReply& reply) {
      reply.clientReceiveKey = receiveKey->Clone();
      reply.clientSendKey = sendKey->Clone();
    });
    std::vector<uint8_t> reply;
    // This exchange has to be complete before the keys go in: the request and its reply still
    // travel unkeyed, and both ends switch after the reply.
    ASSERT_EQ(test::SendTestRequest(connection, MSG_CHALLENGE, "keys", reply), ERROR_SUCCESS);
    ASSERT_EQ(connection.InstallSessionKeys(receiveKey->span().first<32>(), sendKey->span().first<32>()),
              ERROR_SUCCESS);
  }

  // GoogleTest makes a new fixture object for each test, so this is set up before the test body
  // and outlives the simulators and connections local to it.
  test::SessionTestEnvironment environment_;
};

TEST_F(ServerSessionTest, KeyedTcpRecordsBothWaysWithCounters) {
  ServerSim sim(test::SimConfig(SimOpening::kAnswer));
  // Both channel keys of the plain handshake are made from the bootstrap key, so nothing below can
  // work without it.
  ASSERT_TRUE(sim.HasBootstrapKey());
  sim.SetHandler(MSG_HELLO, test::EchoHandler);
  NrvConnection connection;
  ASSERT_EQ(connection.Connect("127.0.0.1", sim.port(), kTestTimeoutMs), ERROR_SUCCESS);
  // Connect fills the existing session in place, so this reference also sees the counters change
  // later.
  const ServerSession& s = *connection.session;
  EXPECT_TRUE(s.login.connected);
  EXPECT_TRUE(s.channelKeyed);
  EXPECT_FALSE(s.connection->IsTls());
  EXPECT_EQ(s.login.homeHost, "127.0.0.1");
  EXPECT_EQ(s.login.homePort, sim.port());

  // Short, one-byte and three-byte length forms.
  const std::vector<std::string> payloads = {"hello", std::string(300, 'a'), std::string(70000, 'b')};
  // The larger payloads force long forms: 300 is 0x012C and does not fit in one length byte, 70000
  // is 0x011170 and does not fit in two.
  for (const std::string& payload : payloads) {
    std::vector<uint8_t> reply;
    ASSERT_EQ(test::SendTestRequest(connection, MSG_HELLO, payload, reply), ERROR_SUCCESS);
    ASSERT_FALSE(reply.empty());
    EXPECT_EQ(reply[0], MSG_HELLO);
    // The echo carries the whole request message in field 32, so this comparison covers both
    // directions at once.
    EXPECT_EQ(ReplyField(reply, 32), test::MakeRequest(MSG_HELLO, payload));
  }
  // Each counter is raised once per record after its value is used, so three exchanges use 0, 1
  // and 2 and leave 3.
  EXPECT_EQ(s.sendCounter, payloads.size());
  EXPECT_EQ(s.receiveCounter, payloads.size());
  EXPECT_EQ(s.login.messagesSent, payloads.size());

  const auto received = sim.Received();
  ASSERT_EQ(received.size(), payloads.size());
  for (size_t i = 0; i < received.size(); ++i) {
    EXPECT_TRUE(received[i].keyed);
    EXPECT_FALSE(received[i].tls);
    // The first message has counter 0 because the handshake sends its protocol bytes and randoms
    // in the clear and uses no counter.
    EXPECT_EQ(received[i].counter, i);
    EXPECT_EQ(received[i].message, test::MakeRequest(MSG_HELLO, payloads[i]));
  }
}

// Keys installed on a running channel must take effect at the same message on both ends, and on
// TCP they also restart the counters.
TEST_F(ServerSessionTest, InstalledKeysRestartTheChannel) {
  for (SimOpening opening : {SimOpening::kAnswer, SimOpening::kTlsOnly}) {
    SCOPED_TRACE(opening == SimOpening::kAnswer ? "tcp" : "tls");
    ServerSim sim(test::SimConfig(opening));
    sim.SetHandler(MSG_HELLO, test::EchoHandler);
    NrvConnection connection;
    // For TLS, Open already installs the session keys. For TCP the channel is still on its
    // handshake keys, and the block below replaces them.
    Open(sim, opening == SimOpening::kAnswer ? Channel::kKeyedTcp : Channel::kKeyedTls, connection);
    if (opening == SimOpening::kAnswer) {
      // The handshake keys carried one exchange; new keys were installed.
      auto receiveKey = std::make_shared<SecretBuffer>(test::RandomKey());
      auto sendKey = std::make_shared<SecretBuffer>(test::RandomKey());
      sim.SetHandler(MSG_RESPONSE, [receiveKey, sendKey](SimContext&, std::span<const uint8_t>, SimReply& reply) {
        reply.clientReceiveKey = receiveKey->Clone();
        reply.clientSendKey = sendKey->Clone();
      });
      std::vector<uint8_t> reply;
      // This exchange runs under the handshake keys and brings both counters to 1, so the zeros
      // checked below come from the installation.
      ASSERT_EQ(test::SendTestRequest(connection, MSG_RESPONSE, "keys", reply), ERROR_SUCCESS);
      ASSERT_EQ(connection.InstallSessionKeys(receiveKey->span().first<32>(), sendKey->span().first<32>()),
                ERROR_SUCCESS);
      // Starting again at 0 repeats no nonce under the same key, because the keys are new.
      EXPECT_EQ(connection.session->sendCounter, 0u);
      EXPECT_EQ(connection.session->receiveCounter, 0u);
    }
    // The key exchange has already left one message in the list, so the three below stand at
    // indexes 1 to 3 and, on TCP, carry counters 0 to 2.
    const size_t before = sim.Received().size();
    // Several messages in a row are needed: the TLS side's CTR ciphers are given no counter per
    // message, so both ends must stay at the same place in the key stream.
    for (const std::string payload : {"one", "two", "three"}) {
      std::vector<uint8_t> reply;
      ASSERT_EQ(test::SendTestRequest(connection, MSG_HELLO, payload, reply), ERROR_SUCCESS);
      EXPECT_EQ(ReplyField(reply, 32), test::MakeRequest(MSG_HELLO, payload));
    }
    const auto received = sim.Received();
    ASSERT_EQ(received.size(), before + 3);
    for (size_t i = before; i < received.size(); ++i) {
      EXPECT_TRUE(received[i].keyed);
      EXPECT_EQ(received[i].tls, opening == SimOpening::kTlsOnly);
      // Only keyed TCP numbers its records.
      if (opening == SimOpening::kAnswer) {
        EXPECT_EQ(received[i].counter, i - before);
      }
    }
  }
}

TEST_F(ServerSessionTest, UnansweredHandshakeFallsBackToTls) {
  struct Case {
    SimOpening opening;
    bool tls;
  };
  // Silence, wrong protocol bytes and a closed connection all end the handshake in the same way,
  // as a server taken to speak TLS.
  const Case cases[] = {
      {SimOpening::kTlsOnly, true},
      {SimOpening::kWrongBytes, true},
      {SimOpening::kClose, true},
      // The random after a pause, in a later segment, is still waited for.
      {SimOpening::kSplit, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.opening));
    ServerSim sim(test::SimConfig(c.opening));
    sim.SetHandler(MSG_HELLO, test::EchoHandler);
    NrvConnection connection;
    ASSERT_EQ(connection.Connect("localhost", sim.port(), kTestTimeoutMs), ERROR_SUCCESS);
    EXPECT_EQ(connection.session->connection->IsTls(), c.tls);
    // The handshake marks the channel keyed only when it succeeds, so a channel that fell back to
    // TLS stays unkeyed until session keys are installed.
    EXPECT_EQ(connection.session->channelKeyed, !c.tls);

    std::vector<uint8_t> reply;
    ASSERT_EQ(test::SendTestRequest(connection, MSG_HELLO, "over the channel", reply), ERROR_SUCCESS);
    // The opening reaches the server once even in the TLS cases, since the fallback is a second
    // connection that does not repeat it.
    EXPECT_EQ(sim.Openings(), 1u);
    EXPECT_EQ(sim.TlsHandshakes(), c.tls ? 1u : 0u);
    EXPECT_EQ(ReplyField(reply, 32), test::MakeRequest(MSG_HELLO, "over the channel"));
    ASSERT_EQ(sim.Received().size(), 1u);
    EXPECT_EQ(sim.Received()[0].tls, c.tls);
    EXPECT_EQ(sim.Received()[0].keyed, !c.tls);
  }
}

TEST_F(ServerSessionTest, WithoutABootstrapKeyTlsStraightAway) {
  // Settings with the trust store but no bootstrap key.
  test::ScopedSettings noKey({"net.tls_trust_store = {dir}/trust.pem"});
  // The setting above names trust.pem in the scoped directory, so the file is put there before
  // Connect opens the TLS channel.
  testing::WriteSimTrustStore(test::SessionTestEnvironment::Tls(), noKey.dir() + "/trust.pem");
  ServerSim sim(test::SimConfig(SimOpening::kTlsOnly));
  sim.SetHandler(MSG_HELLO, test::EchoHandler);
  NrvConnection connection;
  // A bootstrap key that is not found counts as no handshake to try, while any other failure to
  // read it would end the attempt with an error.
  ASSERT_EQ(connection.Connect("localhost", sim.port(), kTestTimeoutMs), ERROR_SUCCESS);
  EXPECT_TRUE(connection.session->connection->IsTls());
  std::vector<uint8_t> reply;
  ASSERT_EQ(test::SendTestRequest(connection, MSG_HELLO, "over TLS", reply), ERROR_SUCCESS);
  EXPECT_EQ(sim.Connections(), 1u);  // no plain-TCP attempt first
  EXPECT_EQ(sim.Openings(), 0u);
  EXPECT_EQ(sim.TlsHandshakes(), 1u);
}

TEST_F(ServerSessionTest, ProxiedAttemptThenOneDirectAttempt) {
  using Reply = testing::ProxyFakeConfig::Reply;
  struct Case {
    Reply proxyReply;
    SimOpening opening;
    size_t proxyRequests;  // a TLS server is reached twice through a working proxy
    size_t simConnections;
  };
  // A refused tunnel ends the proxied attempt at its first TCP connect, without trying TLS, and
  // one direct attempt follows. For a TLS server that makes one proxy request, then two direct
  // connections: the unanswered handshake and TLS. Through a working tunnel both of those go by
  // way of the proxy, hence 2 and 2.
  const Case cases[] = {
      {Reply::kTunnel, SimOpening::kAnswer, 1, 1},
      {Reply::kAuthRequired, SimOpening::kAnswer, 1, 1},
      {Reply::kTunnel, SimOpening::kTlsOnly, 2, 2},
      {Reply::kAuthRequired, SimOpening::kTlsOnly, 1, 2},
  };
  for (const Case& c : cases) {
    // Both enum values go into one number: the proxy's reply times ten plus the server's opening.
    SCOPED_TRACE(static_cast<int>(c.proxyReply) * 10 + static_cast<int>(c.opening));
    ServerSim sim(test::SimConfig(c.opening));
    testing::ProxyFake proxy({.reply = c.proxyReply});
    // This has to come before Connect, which looks the proxy up at its start.
    environment_.UseProxy(proxy.port());
    NrvConnection connection;
    ASSERT_EQ(connection.Connect(test::HostFor(c.opening), sim.port(), kTestTimeoutMs), ERROR_SUCCESS);
    EXPECT_EQ(proxy.Requests().size(), c.proxyRequests);
    EXPECT_EQ(sim.Connections(), c.simConnections);
    EXPECT_EQ(connection.session->connection->IsTls(), c.opening == SimOpening::kTlsOnly);
  }
}

// Whatever the reason an attempt failed, Connect reports ERROR_TIMEOUT, which is 1460.
TEST_F(ServerSessionTest, ConnectFailuresAre1460) {
  NrvConnection connection;
  EXPECT_EQ(connection.Connect("127.0.0.1", test::ClosedLoopbackPort(), 200), ERROR_TIMEOUT);
  EXPECT_FALSE(connection.session->login.connected);

  // A cancel check that says stop ends a long connect wait at once.
  CancelCheck stop{.callback = [](uintptr_t) { return false; }};
  // The connection keeps only a pointer to the check. A callback that returns false means stop.
  connection.cancelCheck = &stop;
  EXPECT_EQ(connection.Connect("127.0.0.1", test::ClosedLoopbackPort(), 60000), ERROR_TIMEOUT);
}

// Against a server that accepts and never answers, the opening's waits end
// at the caller's time-out or its cancel, not after a fixed 10 s.
TEST_F(ServerSessionTest, ASilentServerKeepsConnectOnlyAsLongAsTheCallerAllows) {
  using namespace std::chrono_literals;
  const test::SilentServer silent;
  // Returns how long a failing Connect took, by the steady clock, which changes to the system time
  // do not affect.
  const auto timed = [&](NrvConnection& connection, uint32_t timeoutMs) {
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(connection.Connect("127.0.0.1", silent.port, timeoutMs), ERROR_TIMEOUT);
    EXPECT_FALSE(connection.session->login.connected);
    return std::chrono::steady_clock::now() - start;
  };
  {
    SCOPED_TRACE("a short time-out");
    NrvConnection connection;
    // The handshake wait may take 300 ms and the TLS attempt after it has a 300 ms time-out of its
    // own. Five seconds leaves room for both and is still well below a fixed 10 s wait.
    EXPECT_LT(timed(connection, 300), 5s);
  }
  {
    SCOPED_TRACE("a cancel while the opening waits");
    // Atomic because the cancelling thread writes it while the connecting thread reads it.
    std::atomic<bool> goOn{true};
    // The callback is a plain function pointer and its lambda can capture nothing, so the address
    // of the flag travels as an integer in userData.
    CancelCheck check{.userData = reinterpret_cast<uintptr_t>(&goOn),
                      .callback = [](uintptr_t flag) { return reinterpret_cast<std::atomic<bool>*>(flag)->load(); }};
    NrvConnection connection;
    connection.cancelCheck = &check;
    std::thread cancel([&] {
      std::this_thread::sleep_for(300ms);
      goOn = false;
    });
    // With 60 s allowed, the handshake alone could wait its full 10 s. After a cancel it returns
    // ERROR_TIMEOUT instead of reporting an unanswered handshake, so no TLS attempt follows.
    const auto took = timed(connection, 60000);
    // Joined before the check because destroying a thread that is still joinable ends the process,
    // and because the thread uses goOn.
    cancel.join();
    // The cancel comes after 300 ms, which leaves 1000 ms for the waits to notice it.
    EXPECT_LT(took, 1300ms) << "cancel ends the waits within a second";
  }
}

// What the record layer makes of a server's bad records, at ReceiveMessage
// and through ReceiveReply.
TEST_F(ServerSessionTest, BadRecordsFromTheServer) {
  struct Case {
    Channel channel;
    SimFault::Kind fault;
    uint32_t atReceiveMessage;
  };
  // An oversize length is refused from the record head, before the value is read. A corrupt tag is
  // tried only on keyed TCP, since the other two channels add no tag to their records. For cut-off
  // or dropped records ReceiveMessage passes on the code of the connection's own receive, which is
  // why TCP and TLS differ.
  const Case cases[] = {
      {Channel::kKeyedTcp, SimFault::kOversize, ERROR_INVALID_PARAMETER},
      {Channel::kPlainTls, SimFault::kOversize, ERROR_INVALID_PARAMETER},
      {Channel::kKeyedTls, SimFault::kOversize, ERROR_INVALID_PARAMETER},
      {Channel::kKeyedTcp, SimFault::kCorruptTag, ERROR_GEN_FAILURE},
      {Channel::kKeyedTcp, SimFault::kTruncate, ERROR_NOT_CONNECTED},
      {Channel::kPlainTls, SimFault::kTruncate, ERROR_TIMEOUT},
      {Channel::kKeyedTcp, SimFault::kDrop, ERROR_NOT_CONNECTED},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(Name(c.channel)) + " fault " + std::to_string(c.fault));
    {
      // Each half gets its own simulator and connection, because the second half ends with the
      // channel closed.
      ServerSim sim(test::SimConfig(c.channel == Channel::kKeyedTcp ? SimOpening::kAnswer : SimOpening::kTlsOnly));
      sim.SetHandler(MSG_HELLO, test::EchoHandler);
      NrvConnection connection;
      Open(sim, c.channel, connection);
      const uint64_t counter = connection.session->receiveCounter;
      // Queued before the request goes out, so that the fault falls on its reply.
      sim.QueueFault({.kind = c.fault});
      ASSERT_EQ(connection.SendMessage(test::MakeRequest(MSG_HELLO, "x")), ERROR_SUCCESS);
      // Filled beforehand to show that a failed receive leaves none of the old contents.
      std::vector<uint8_t> out{1, 2, 3};
      EXPECT_EQ(connection.ReceiveMessage(out, kTestTimeoutMs), c.atReceiveMessage);
      EXPECT_TRUE(out.empty());
      if (c.fault == SimFault::kCorruptTag) {
        // The damaged record used up its counter: the next one opens.
        EXPECT_EQ(connection.session->receiveCounter, counter + 1);
        std::vector<uint8_t> reply;
        EXPECT_EQ(test::SendTestRequest(connection, MSG_HELLO, "next", reply), ERROR_SUCCESS);
      }
    }
    {
      ServerSim sim(test::SimConfig(c.channel == Channel::kKeyedTcp ? SimOpening::kAnswer : SimOpening::kTlsOnly));
      sim.SetHandler(MSG_HELLO, test::EchoHandler);
      NrvConnection connection;
      Open(sim, c.channel, connection);
      sim.QueueFault({.kind = c.fault});
      std::vector<uint8_t> reply;
      // At this level the different causes all become ERROR_TIMEOUT and the channel is dropped,
      // whereas ReceiveMessage alone returns the cause.
      EXPECT_EQ(test::SendTestRequest(connection, MSG_HELLO, "x", reply), ERROR_TIMEOUT);
      EXPECT_TRUE(reply.empty());
      EXPECT_FALSE(connection.session->login.connected);
      EXPECT_FALSE(connection.session->connection->IsOpen());
      // A dropped channel is not reopened by the next request; that takes another Connect.
      EXPECT_EQ(test::SendTestRequest(connection, MSG_HELLO, "again", reply), ERROR_NOT_CONNECTED);
    }
  }
}

// Every length form is read to its end and no further, on each path.
TEST_F(ServerSessionTest, LengthFormsKeepTheStreamInStep) {
  std::vector<std::vector<uint8_t>> messages;
  for (const auto& fields : test::ReadMessageCases("record")) messages.push_back(test::FromHex(fields[0]));
  // The insertion below steps back from the end, which needs at least one element.
  ASSERT_FALSE(messages.empty());
  // And a value long enough for the two-byte form.
  std::vector<uint8_t> big = {0x46, 0x82, 0x01, 0x2C};
  // The head's 0x82 says that two length bytes follow, and 0x01 0x2C is 300, so the whole message
  // is 4 + 300 = 304 bytes.
  big.resize(4 + 300, 0x5A);
  // Put before the last message so that another record follows it: reading one byte too many or
  // too few would then spoil that one.
  messages.insert(messages.end() - 1, big);
  // These cover the three ways of reading a record: decrypting the first eight bytes to learn the
  // length, reading the stream as it is, and decrypting the stream piece by piece.
  for (Channel channel : {Channel::kKeyedTcp, Channel::kPlainTls, Channel::kKeyedTls}) {
    SCOPED_TRACE(Name(channel));
    ServerSim sim(test::SimConfig(channel == Channel::kKeyedTcp ? SimOpening::kAnswer : SimOpening::kTlsOnly));
    sim.SetHandler(MSG_HELLO, [&messages](SimContext&, std::span<const uint8_t>, SimReply& reply) {
      // One request is answered with all the messages in a row. They are captured by reference,
      // which works because the vector outlives the simulator.
      reply.raw = messages;
    });
    NrvConnection connection;
    Open(sim, channel, connection);
    ASSERT_EQ(connection.SendMessage(test::MakeRequest(MSG_HELLO, "forms")), ERROR_SUCCESS);
    for (const auto& expected : messages) {
      std::vector<uint8_t> out;
      ASSERT_EQ(connection.ReceiveMessage(out, kTestTimeoutMs), ERROR_SUCCESS);
      EXPECT_EQ(out, expected);
    }
  }
}

TEST_F(ServerSessionTest, SendingWithoutAChannel) {
  NrvConnection connection;
  const std::vector<uint8_t> request = test::MakeRequest(MSG_HELLO, "x");
  // An empty message succeeds before the channel is even looked at, so it says nothing about being
  // connected.
  EXPECT_EQ(connection.SendMessage({}), ERROR_SUCCESS);
  EXPECT_EQ(connection.SendMessage(request), ERROR_NOT_CONNECTED);
  // Holds a byte beforehand so that the check below proves it was cleared.
  std::vector<uint8_t> reply{1};
  EXPECT_EQ(connection.ReceiveReply(reply, 100), ERROR_NOT_CONNECTED);
  EXPECT_TRUE(reply.empty());
  // With nothing to send, no reply is awaited either, so this succeeds without a channel.
  EXPECT_EQ(connection.Exchange({}, reply, 100), ERROR_SUCCESS);
  TlvWriter empty;
  EXPECT_EQ(connection.SendRequest(empty, 100), ERROR_SUCCESS);
}

TEST_F(ServerSessionTest, DisconnectAndSignOutResetTheSession) {
  ServerSim sim(test::SimConfig(SimOpening::kAnswer));
  sim.SetHandler(MSG_HELLO, test::EchoHandler);
  NrvConnection connection;
  ASSERT_EQ(connection.Connect("127.0.0.1", sim.port(), kTestTimeoutMs), ERROR_SUCCESS);
  // SignOut and Connect change this same object rather than replace it, so the reference holds to
  // the end of the test.
  ServerSession& s = *connection.session;
  // An empty message sends nothing.
  EXPECT_EQ(connection.SendMessage({}), ERROR_SUCCESS);
  EXPECT_EQ(s.login.messagesSent, 0u);

  // No login takes place here. The fields are set by hand to values other than their defaults, so
  // that each reset below can be seen.
  s.login.loggedIn = true;
  s.login.currentServer = "elsewhere:444";
  s.login.currentVault = "vault";
  s.login.tokenId = {1, 2, 3, 4, 5};
  s.vaultAccountId = 7;
  s.accountOpen = true;
  s.vaultKey[0] = 0xAA;
  s.openVaults.emplace_back();
  s.authenticatedTokens["01-02-03-04-05"] = true;
  s.alternateSession = std::make_unique<ServerSession>();
  s.cachedCredential.Assign("scrambled", 9);

  // SignOut clears the cached credential and then disconnects. Disconnect alone would keep the
  // credential.
  EXPECT_EQ(connection.SignOut(), ERROR_SUCCESS);
  EXPECT_FALSE(s.login.connected);
  EXPECT_FALSE(s.login.loggedIn);
  EXPECT_FALSE(s.channelKeyed);
  EXPECT_FALSE(s.connection->IsOpen());
  EXPECT_TRUE(s.login.currentServer.empty());
  EXPECT_EQ(s.login.currentVault, "vault");  // kept until the next Connect
  EXPECT_EQ(s.login.homeHost, "127.0.0.1");
  EXPECT_EQ(s.login.tokenId, TokenId{});
  EXPECT_EQ(s.vaultAccountId, 0u);
  EXPECT_FALSE(s.accountOpen);
  // The key is zeroed in place and keeps its size, so the buffer is ready for the next key.
  EXPECT_EQ(s.vaultKey.size(), kVaultKeySize);
  EXPECT_EQ(s.vaultKey[0], 0);
  EXPECT_TRUE(s.openVaults.empty());
  EXPECT_TRUE(s.authenticatedTokens.empty());
  EXPECT_EQ(s.alternateSession, nullptr);
  EXPECT_TRUE(s.cachedCredential.empty());
  // Disconnecting again is harmless: with the stream closed and the login not connected, it
  // returns success early.
  EXPECT_EQ(connection.Disconnect(), ERROR_SUCCESS);

  // The same session has to serve a second channel, with new keys and counters from a new
  // handshake.
  ASSERT_EQ(connection.Connect("127.0.0.1", sim.port(), kTestTimeoutMs), ERROR_SUCCESS);
  EXPECT_TRUE(s.login.currentVault.empty());
  std::vector<uint8_t> reply;
  EXPECT_EQ(test::SendTestRequest(connection, MSG_HELLO, "back", reply), ERROR_SUCCESS);
}

}  // namespace
}  // namespace Norvane
