// Token login and registration end to end: a simulated token in the
// in-process PC/SC, the token library, the server client and the server
// simulator, whose side of each association comes from the key model.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "core/net/nrv_connection.h"
#include "core/net/server_messages.h"
#include "core/net/server_test_support.h"
#include "core/net/token_login_test_support.h"
#include "core/token/card/data_objects.h"
#include "core/token/card/groups.h"
#include "core/token/card/key_references.h"
#include "core/token/session/token_session_test_support.h"
#include "platform/win32_errors.h"
#include "testing/key-model/key_model.h"
#include "testing/proxy-fake/proxy_fake.h"
#include "testing/server-sim/server_sim.h"
#include "testing/token-sim/key_store.h"

namespace Norvane {
namespace {

using namespace test;
using testing::ServerSim;
using testing::SimLogins;
using testing::SimOpening;

// Collects what the connection reports to its message sink. The callback captures nothing and
// finds its record through userData, which holds this object's address, so a copied or moved
// record would still deliver to the old one.
struct SinkRecord {
  std::vector<std::pair<std::string, uint32_t>> messages;
  MessageSink sink{0, [](uintptr_t user, std::string_view text, uint32_t code) {
                     reinterpret_cast<SinkRecord*>(user)->messages.emplace_back(std::string(text), code);
                   }};
  SinkRecord() { sink.userData = reinterpret_cast<uintptr_t>(this); }
};

// The members' order matters: environment_ sets up the settings and the trust store before
// connection_ is built, and outlives it when the fixture is destroyed.
class TokenLogin : public ::testing::Test {
 protected:
  // A fatal failure here makes the framework skip the test body, so no test runs without its
  // readers.
  void SetUp() override { ASSERT_TRUE(test::HaveRigReaders(kReaders)); }

  // Connects to sim and logs the token in under the caller's lock.
  uint32_t Connect(ServerSim& sim, SimOpening opening = SimOpening::kAnswer) {
    BusyLockGuard hold(*connection_.sessionLock);
    return connection_.Connect(test::HostFor(opening), sim.port(), test::kTestTimeoutMs);
  }
  uint32_t Login(NrUsbToken& token, const TokenId* identity = nullptr, std::string_view code = {}) {
    // A null identity asks for the token's own login, a group's id for that group's; an empty code
    // means no session code.
    BusyLockGuard hold(*connection_.sessionLock);
    return connection_.LoginToken(token, identity, code, false);
  }
  // A request the simulator answers after a login: it reads only under the
  // keys it and the client installed.
  void ExpectChannelWorks(ServerSim& sim) {
    // The ASSERTs below leave only this helper, so callers wrap it in ASSERT_NO_FATAL_FAILURE to
    // stop as well.
    BusyLockGuard hold(*connection_.sessionLock);
    std::string redirect;
    // Counted before the hello, so that exactly one new request can be demanded and the last one
    // is known to be it.
    const size_t before = sim.Received().size();
    ASSERT_EQ(connection_.Hello(TokenId{1, 2, 3, 4, 5}, redirect), 0u);
    const auto received = sim.Received();
    ASSERT_EQ(received.size(), before + 1);
    EXPECT_TRUE(received.back().keyed);
  }

  LoginEnvironment environment_;
  NrvConnection connection_;
};

TEST_F(TokenLogin, AConnectedTokenWithAnObjectUnreadIsStillRegistered) {
  // The second group list is missing: the information reads incompletely,
  // yet the token is there and registers with what it has.
  LoginToken t(0, 0x4C470012);
  // The object is erased before Bind, so the token is never read with it present.
  t.sim.token().WithState([](TokenState& s) { s.values.erase("do." + HexNumber(kTagGroupList2, 6)); });
  ASSERT_NO_FATAL_FAILURE(t.Bind());
  ServerSim sim(test::SimConfig(SimOpening::kAnswer));
  ASSERT_EQ(Connect(sim), 0u);
  ASSERT_EQ(Login(t.token), 0u);
  SimLogins& l = sim.Logins();
  // Declared after sim, the lock is released before the simulator is destroyed, since locals go in
  // reverse order. Until then no request is made.
  std::lock_guard lock(l.mutex);
  ASSERT_EQ(l.registrations.size(), 1u);
  EXPECT_EQ(l.registrations[0].identity, Sim(t.id));
  EXPECT_EQ(l.registrations[0].name, kDescription);
  // The e-mail address is stored in the second group list, so its text is the one expected to be
  // empty.
  EXPECT_TRUE(l.registrations[0].groupText1.empty());
}

// Runs the whole sequence once over TCP and once over TLS: first login, repeated login, group
// login and a foreign group. The two differ in the number of key agreements expected, one on TCP
// and none on TLS.
TEST_F(TokenLogin, UnknownTokenIsRegisteredThenLogsInAndKeysTheChannel) {
  for (const SimOpening opening : {SimOpening::kAnswer, SimOpening::kTlsOnly}) {
    const bool tls = opening == SimOpening::kTlsOnly;
    SCOPED_TRACE(tls ? "TLS" : "TCP");
    // Each opening gets a token with its own serial number and a new simulator, so the second pass
    // starts with an unregistered identity again.
    LoginToken t(0, tls ? 0x4C470011 : 0x4C470010);
    ASSERT_NO_FATAL_FAILURE(t.Bind());
    ServerSim sim(test::SimConfig(opening));
    ASSERT_EQ(Connect(sim, opening), 0u);

    ASSERT_EQ(Login(t.token), 0u);
    {
      // The block gives the simulator's mutex back before the next request is made.
      SimLogins& l = sim.Logins();
      std::lock_guard lock(l.mutex);
      ASSERT_EQ(l.registrations.size(), 1u);
      const auto& r = l.registrations[0];
      EXPECT_EQ(r.identity, Sim(t.id));
      EXPECT_EQ(r.name, kDescription);
      // The group, e-mail and phone are the values LoginToken wrote to the card, so this also
      // checks that they were read from there.
      EXPECT_EQ(r.groups, std::vector<SimId>{Sim(kGroup)});
      EXPECT_EQ(r.groupText1, "holder@example.test");
      EXPECT_EQ(r.groupText2, "+1 555 0100");
      EXPECT_EQ(r.keyRecords.size(), 2 * kKeyRecordSize) << "records 3 and 2 of a user token";
      EXPECT_EQ(l.agreements, tls ? 0u : 1u) << "ECDH keys first on TCP only";
      EXPECT_EQ(l.challenges, 2u) << "challenged again after registering";
    }
    EXPECT_TRUE(connection_.session->login.loggedIn);
    EXPECT_EQ(connection_.session->login.tokenId, t.id);
    ASSERT_NO_FATAL_FAILURE(ExpectChannelWorks(sim));

    // The same identity again costs nothing.
    const size_t before = sim.Received().size();
    EXPECT_EQ(Login(t.token), 0u);
    EXPECT_EQ(sim.Received().size(), before);

    // A group identity: registered on its own, without the groups; the
    // channel keys stay.
    ASSERT_EQ(Login(t.token, &kGroup), 0u);
    {
      SimLogins& l = sim.Logins();
      std::lock_guard lock(l.mutex);
      ASSERT_EQ(l.registrations.size(), 2u);
      // The group's registration follows the token's own in the list, and its name "Sales" comes
      // from the first group list.
      EXPECT_EQ(l.registrations[1].identity, Sim(kGroup));
      EXPECT_EQ(l.registrations[1].name, "Sales");
      EXPECT_TRUE(l.registrations[1].groups.empty());
    }
    EXPECT_TRUE(connection_.session->authenticatedTokens.contains(FormatTokenId(kGroup)));
    ASSERT_NO_FATAL_FAILURE(ExpectChannelWorks(sim));

    // A group the token does not list cannot be registered.
    EXPECT_EQ(Login(t.token, &kForeignGroup), ERROR_ACCESS_DENIED);
  }
}

// The group is asked for on a fresh connection, with no login of the token itself before it. Both
// ids are expected in the map afterwards: the token's own login has to come first and the group's
// is added to it.
TEST_F(TokenLogin, GroupLoginFollowsAMasterLogin) {
  LoginToken t(0, 0x4C470020);
  ASSERT_NO_FATAL_FAILURE(t.Bind());
  ServerSim sim(test::SimConfig(SimOpening::kAnswer));
  ASSERT_EQ(Connect(sim), 0u);
  ASSERT_EQ(Login(t.token, &kGroup), 0u);
  const auto& map = connection_.session->authenticatedTokens;
  EXPECT_TRUE(map.contains(FormatTokenId(t.id)));
  EXPECT_TRUE(map.contains(FormatTokenId(kGroup)));
  ASSERT_NO_FATAL_FAILURE(ExpectChannelWorks(sim));
}

TEST_F(TokenLogin, ServerAnswersAndSwitches) {
  LoginToken t(0, 0x4C470030);
  ASSERT_NO_FATAL_FAILURE(t.Bind());
  // One row for each way the server can go wrong: arm sets a switch in the simulator, expected is
  // what the login must return. The lambdas capture nothing, which lets them convert to plain
  // function pointers.
  struct {
    const char* name;
    void (*arm)(SimLogins&);
    uint32_t expected;
  } cases[] = {
      {"second status 2", [](SimLogins& l) { l.forgetRegistrations = true; }, kServerUnknownIdentity},
      {"error status", [](SimLogins& l) { l.errorStatus[MSG_CHALLENGE] = 1326; }, 1326},
      {"challenge without its field", [](SimLogins& l) { l.missingField[MSG_CHALLENGE] = true; },
       ERROR_INVALID_PARAMETER},
      {"reply without its field", [](SimLogins& l) { l.missingField[MSG_RESPONSE] = true; },
       ERROR_INVALID_PARAMETER},
      {"wrong confirmation", [](SimLogins& l) { l.wrongConfirmation = true; }, ERROR_ACCESS_DENIED},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new simulator for each row keeps one row's switch from reaching the next; the token and
    // the connection object are shared.
    ServerSim sim(test::SimConfig(SimOpening::kAnswer));
    {
      // The switch is set before the client connects, and the block frees the mutex before any
      // traffic.
      std::lock_guard lock(sim.Logins().mutex);
      c.arm(sim.Logins());
    }
    ASSERT_EQ(Connect(sim), 0u);
    EXPECT_EQ(Login(t.token), c.expected);
    // Whatever the error, the failed identity must not be left in the map, where it would count as
    // logged in.
    EXPECT_FALSE(connection_.session->authenticatedTokens.contains(FormatTokenId(t.id)));
  }
}

TEST_F(TokenLogin, SessionCodes) {
  LoginToken t(0, 0x4C470040);
  ASSERT_NO_FATAL_FAILURE(t.Bind());
  ServerSim sim(test::SimConfig(SimOpening::kAnswer));
  ASSERT_EQ(Connect(sim), 0u);
  // In order: one character short, a wrong prefix, a character that is no hexadecimal digit, and
  // one character too long.
  for (const char* code : {"02123456789", "031234567890", "02123456789G", "0212345678901"}) {
    SCOPED_TRACE(code);
    EXPECT_EQ(Login(t.token, nullptr, code), ERROR_INVALID_PARAMETER);
    EXPECT_TRUE(sim.Received().empty()) << "refused before anything is sent";
  }
  // Logged in without a code first, so the next login shows that a code brings a new challenge
  // even for an identity already logged in.
  ASSERT_EQ(Login(t.token), 0u);
  // With a code the identity is challenged again; the server gets the code
  // and the value the token enciphered.
  ASSERT_EQ(Login(t.token, nullptr, "020a0B0c0D0e"), 0u);
  SimLogins& l = sim.Logins();
  std::lock_guard lock(l.mutex);
  // The code has to arrive in its original mix of cases, while the value below holds the parsed
  // bytes.
  EXPECT_EQ(l.lastSessionCode, "020a0B0c0D0e");
  ASSERT_TRUE(l.lastSessionValue.has_value());
  // The six bytes given are 02 and the five digit pairs; the other ten are zero by aggregate
  // initialisation.
  const std::array<uint8_t, 16> expected{2, 0x0A, 0x0B, 0x0C, 0x0D, 0x0E};
  EXPECT_EQ(*l.lastSessionValue, expected);
}

// The second token sits in another reader with another serial number. Its login over the first
// token's connection must end that connection and empty the map, so the caller has to connect
// again before the second token can log in.
TEST_F(TokenLogin, TokenChangeDisconnects) {
  LoginToken first(0, 0x4C470050), second(1, 0x4C470051);
  ASSERT_NO_FATAL_FAILURE(first.Bind());
  ASSERT_NO_FATAL_FAILURE(second.Bind());
  ServerSim sim(test::SimConfig(SimOpening::kAnswer));
  ASSERT_EQ(Connect(sim), 0u);
  ASSERT_EQ(Login(first.token), 0u);
  EXPECT_EQ(Login(second.token), ERROR_NOT_CONNECTED);
  EXPECT_FALSE(connection_.session->login.connected);
  EXPECT_TRUE(connection_.session->authenticatedTokens.empty());
}

TEST_F(TokenLogin, MismatchedAssociationIsShownOnce) {
  LoginToken t(0, 0x4C470060);
  ASSERT_NO_FATAL_FAILURE(t.Bind());
  ServerSim sim(test::SimConfig(SimOpening::kAnswer));
  ASSERT_EQ(Connect(sim), 0u);
  ASSERT_EQ(Login(t.token), 0u);
  // Cleared by a Master: the key the server's record was made for is gone.
  t.sim.token().WithState([&](TokenState& s) {
    TokenSim::DropKey(s, t.id);
    TokenSim::HoldKey(s, t.id, KeyModel::RandomKey());
  });
  // The temporary TokenInfo lives until the end of the full expression, long enough for typeName
  // to be copied into the string.
  const std::string type = t.token.GetTokenInfo(*std::make_unique<TokenInfo>(), kInfoDescription).typeName;
  // The same failure is returned in two ways: without a sink the caller gets ERROR_ACCESS_DENIED
  // to report, with one the message has been shown already and the caller gets
  // kCancelledReportNothing.
  for (const bool withSink : {false, true}) {
    SCOPED_TRACE(withSink ? "sink" : "no sink");
    SinkRecord sink;
    connection_.messageSink = withSink ? &sink.sink : nullptr;
    // The session code forces a new challenge; without it the token, already logged in, would not
    // use its changed key at all.
    EXPECT_EQ(Login(t.token, nullptr, "020102030405"), withSink ? kCancelledReportNothing : ERROR_ACCESS_DENIED);
    if (!withSink) continue;
    ASSERT_EQ(sink.messages.size(), 1u);
    EXPECT_EQ(sink.messages[0].first, "The association on the server does not match the key on this " + type +
                                          ". If this " + type +
                                          " has been cleared by a Master then the old association must be "
                                          "removed from the server as well.");
    // The sink still receives the real error, although the login returns another value.
    EXPECT_EQ(sink.messages[0].second, ERROR_ACCESS_DENIED);
  }
  // sink died with the loop body while connection_ lives on, so the pointer must not stay set.
  connection_.messageSink = nullptr;
}

TEST_F(TokenLogin, RedirectsToTheHomeServer) {
  LoginToken t(0, 0x4C470070);
  ASSERT_NO_FATAL_FAILURE(t.Bind());
  ServerSim home(test::SimConfig(SimOpening::kAnswer)), other(test::SimConfig(SimOpening::kAnswer));
  // Both servers work on one set of logins, so a token registered through one is known to the
  // other.
  other.ShareLogins(home);
  const std::string target = "127.0.0.1:" + std::to_string(other.port());
  // otherConnections is how many new connections the second server should see in that round.
  struct {
    std::string redirect;
    uint32_t expected;
    size_t otherConnections;
  } cases[] = {
      {target, 0, 1},
      {"", 0, 0},
      {"127.0.0.1", ERROR_TIMEOUT, 0},  // port 443: see the proxy's request below
      {"127.0.0.1:" + std::to_string(other.port()) + "/x", ERROR_INVALID_PARAMETER, 0},
      {"127.0.0.1:0", ERROR_INVALID_PARAMETER, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("redirect '" + c.redirect + "'");
    // The count runs on through all rounds, so each round compares with its own starting value.
    const size_t otherBefore = other.Connections();
    {
      std::lock_guard lock(home.Logins().mutex);
      home.Logins().homeServers[Sim(t.id)] = c.redirect;
    }
    ASSERT_EQ(Connect(home), 0u);
    // The proxy refuses the tunnel but shows where the client meant to go.
    testing::ProxyFake proxy({.reply = testing::ProxyFakeConfig::Reply::kAuthRequired});
    ::setenv("https_proxy", ("http://127.0.0.1:" + std::to_string(proxy.port())).c_str(), 1);
    EXPECT_EQ(connection_.LoginTokenLocked(t.token, nullptr, {}), c.expected);
    ::unsetenv("https_proxy");
    // A redirect without a colon goes to port 443. The proxy's first request proves it, as rfind
    // from position 0 matches only at the start of the text.
    if (c.expected == ERROR_TIMEOUT) {
      ASSERT_FALSE(proxy.Requests().empty());
      EXPECT_EQ(proxy.Requests()[0].rfind("CONNECT 127.0.0.1:443 ", 0), 0u) << proxy.Requests()[0];
    }
    EXPECT_EQ(other.Connections() - otherBefore, c.otherConnections);
    const SessionLoginState& login = connection_.session->login;
    // The home address must still be the first server's after a redirect was followed; only
    // currentServer names the second.
    EXPECT_EQ(login.homeHost, "127.0.0.1");
    EXPECT_EQ(login.homePort, home.port());
    if (c.expected == 0) {
      EXPECT_EQ(login.currentServer, c.redirect);
      EXPECT_TRUE(login.loggedIn);
      // The second server names itself again: not followed.
      ASSERT_NO_FATAL_FAILURE(ExpectChannelWorks(c.otherConnections ? other : home));
    }
  }
}

// The token is to accept the server only on a right answer. The wrong one comes first, so the flag
// cannot be left over from an earlier success.
TEST_F(TokenLogin, ServerApprovesTheToken) {
  LoginToken t(0, 0x4C470080);
  ASSERT_NO_FATAL_FAILURE(t.Bind());
  ServerSim sim(test::SimConfig(SimOpening::kAnswer));
  ASSERT_EQ(Connect(sim), 0u);
  for (const bool wrong : {true, false}) {
    SCOPED_TRACE(wrong ? "wrong answer" : "right answer");
    {
      std::lock_guard lock(sim.Logins().mutex);
      sim.Logins().wrongApproval = wrong;
    }
    // Cleared in each round, so its value afterwards comes from this call alone.
    NrUsbTokenAccess::Impl(t.token).altAuthSeen = false;
    EXPECT_EQ(connection_.ServerAuthenticateToken(t.token), wrong ? ERROR_INVALID_PARAMETER : 0u);
    EXPECT_EQ(NrUsbTokenAccess::Impl(t.token).altAuthSeen, !wrong);
  }
  {
    std::lock_guard lock(sim.Logins().mutex);
    // The last case follows a success: a reply without its field must still be refused.
    sim.Logins().missingField[MSG_TOKEN_AUTH] = true;
  }
  EXPECT_EQ(connection_.ServerAuthenticateToken(t.token), ERROR_INVALID_PARAMETER);
}

}  // namespace
}  // namespace Norvane
