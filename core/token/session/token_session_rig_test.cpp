// Token sessions on simulated tokens in the rig's readers: nesting, the
// cached secrets, token lists and reader-change detection.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <string>
#include <thread>
#include <vector>

#include "core/token/session/token_session_test_support.h"
#include "platform/settings.h"

namespace Norvane {
namespace {

using test::Bytes;
using test::Cache;
using test::Commands;
using test::Secret;
using test::SetObject;
using test::SetReference;
using TokenSim::CommandRecord;
using TokenSim::Fault;
using TokenSim::FaultKind;
using TokenSim::SimulatedTokenOnReader;
using TokenSim::TokenProfile;
using TokenSim::TokenState;

// Instruction bytes as the simulator's log shows them. A command sent through the secure channel
// leaves both a kEnvelope record and a record of the command inside, so tests count or drop the
// envelopes separately.
constexpr uint8_t kSelect = 0xA4, kVerify = 0x20, kGetData = 0xCB, kKeyRecord = 0xE6,
                  kState = 0xED, kEnvelope = 0xE9;
// The upper half of this serial marks the tokens of these tests. Each test adds a small offset
// below 0x10000, which keeps the mark intact for Mine().
constexpr uint32_t kSerialBase = 0xFE5E0000;

using test::IdOf;

NrUsbTokenImpl& Impl(NrUsbToken& token) { return NrUsbTokenAccess::Impl(token); }

// VERIFY commands that carried a value, for one reference.
std::vector<Bytes> Verified(SimulatedTokenOnReader& sim, uint8_t reference) {
  std::vector<Bytes> out;
  // A VERIFY without data only asks for the state of a reference and presents no secret, so it is
  // left out.
  for (const CommandRecord& r : Commands(sim, kVerify))
    if (r.command.p2 == reference && !r.command.data.empty()) out.push_back(r.command.data);
  return out;
}

// The form in which a secret reaches the card: short values are filled with 0xFF up to 8 bytes, so
// a five-byte answer gets three of them. Values of 8 bytes or more stay as they are.
Bytes Padded(const SecretBuffer& value) {
  Bytes out(value.data(), value.data() + value.size());
  if (out.size() < 8) out.resize(8, 0xFF);
  return out;
}

class TokenSessionRig : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure in SetUp makes the test framework skip the test body, so no test runs
    // against readers that are not there.
    ASSERT_TRUE(test::HaveRigReaders(test::rig_readers::kSession));
  }

  static size_t Reader(int i) { return test::RigReader(test::rig_readers::kSession, i); }

  // A fatal assertion in a helper ends only the helper, hence the ASSERT_NO_FATAL_FAILURE around
  // calls to this one. It leaves the command log empty, and the exact command counts in the tests
  // depend on that.
  static void Bind(SimulatedTokenOnReader& sim, NrUsbToken& token) { test::InsertAndBind(sim, token); }
};

TEST_F(TokenSessionRig, NestedSessionsShareOneConnection) {
  // In the two failing cases BeginSession has already raised the depth when it gives up. The
  // connection and transaction therefore stay open, and the failed level must be ended like a
  // successful one.
  struct {
    const char* name;
    int flags;
    bool refuseChannel;
    TokenResult opened;
  } cases[] = {
      {"no authentication", 0, false, kTokenOk},
      {"PIN asked, none cached", kSessionPin, false, kTokenSecurityStatus},
      {"channel key refused", 0, true, kTokenDataNotFound},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SimulatedTokenOnReader sim(Reader(0), TokenProfile{.serial = kSerialBase + 1});
    NrUsbToken token;
    ASSERT_NO_FATAL_FAILURE(Bind(sim, token));
    // Injected after binding, so that the refusal meets the session's own channel setup.
    if (c.refuseChannel)
      sim.token().InjectFault({.kind = FaultKind::StatusWord, .ins = kKeyRecord, .statusWord = 0x6A88});
    NrUsbTokenImpl& s = Impl(token);
    const int channel = c.refuseChannel ? 0 : 1;

    EXPECT_EQ(token.BeginSession(c.flags), c.opened);
    const SCARDHANDLE handle = s.card.card;
    EXPECT_NE(handle, 0u);
    EXPECT_EQ(s.card.transactionDepth, 1);
    EXPECT_EQ(s.card.channelMode, channel);

    // A nested level neither reconnects nor tries the channel again. With no flags asked for it
    // reports success even when the outer level failed, so its result says nothing about the
    // channel or a PIN.
    EXPECT_EQ(token.BeginSession(0), kTokenOk);
    EXPECT_EQ(s.sessionDepth, 2);
    EXPECT_EQ(token.Connect(kTokenTypeAny), kTokenInUse);
    // The id has to differ from the bound one: selecting the bound token again returns kTokenOk
    // even inside a session.
    EXPECT_EQ(token.SelectToken(TokenId{0x01, 0, 0, 0, 0x77}), kTokenInUse);
    EXPECT_EQ(token.EndSession(), 1) << "the remaining depth";
    EXPECT_EQ(s.card.card, handle);
    EXPECT_EQ(s.card.transactionDepth, 1);
    EXPECT_EQ(s.card.channelMode, channel);
    EXPECT_TRUE(Commands(sim, kState).empty()) << "no reset before the last level";

    // Ending the last level resets the security state, closes the channel, ends the transaction
    // and disconnects, in that order. The result is that of the disconnect.
    EXPECT_EQ(token.EndSession(), kTokenOk);
    EXPECT_EQ(s.sessionDepth, 0);
    EXPECT_EQ(s.card.card, 0u);
    EXPECT_EQ(s.card.transactionDepth, 0);
    EXPECT_EQ(s.card.channelMode, 0);
    EXPECT_EQ(token.EndSession(), kTokenOk) << "nothing left to end";

    // One SELECT, one channel key read and, last, one reset of the state.
    std::vector<CommandRecord> log = sim.token().CommandLog();
    // Without the envelopes the last record is the command itself and not its wrapper, which the
    // check of log.back() needs.
    std::erase_if(log, [](const CommandRecord& r) { return r.command.ins == kEnvelope; });
    EXPECT_EQ(Commands(sim, kSelect).size(), 1u);
    EXPECT_EQ(Commands(sim, kKeyRecord).size(), c.refuseChannel ? 0u : 1u) << "a refused command is not run";
    ASSERT_FALSE(log.empty());
    // The reset has to go out while channel and transaction are still open, and no card command
    // may follow it.
    EXPECT_EQ(log.back().command.ins, kState);
    EXPECT_EQ(log.back().command.p1, 0x00);
    EXPECT_EQ(Commands(sim, kState).size(), 1u);
  }
}

TEST_F(TokenSessionRig, RawApduOnlyInsideASession) {
  SimulatedTokenOnReader sim(Reader(1), TokenProfile{.serial = kSerialBase + 2});
  NrUsbToken token;
  ASSERT_NO_FATAL_FAILURE(Bind(sim, token));
  // A VERIFY header for reference 0x80 with no data: it asks for the state and uses up no try.
  const uint8_t probe[] = {0x00, kVerify, 0x00, 0x80, 0x00};
  uint8_t reply[16];
  uint32_t length = sizeof(reply);
  // Refused before the reply length is touched, so length still holds the buffer size for the call
  // below. On success the same variable comes back as the number of bytes received.
  EXPECT_EQ(token.TransmitApdu(probe, sizeof(probe), reply, &length), kTokenPcscFailure);

  TokenSessionGuard session(token, 0);
  ASSERT_EQ(session.result(), kTokenOk);
  // Drops the commands that opened the session. The single envelope counted at the end can then
  // only belong to the reset.
  sim.token().ClearLog();
  ASSERT_EQ(token.TransmitApdu(probe, sizeof(probe), reply, &length), kTokenOk);
  ASSERT_EQ(length, 2u);
  EXPECT_EQ(reply[0], 0x63) << "sent as it is, outside the channel";
  // TransmitApdu ignores the outcome of this reset and reports kTokenOk either way, so only the
  // log shows that the card was really asked.
  EXPECT_EQ(token.TransmitApdu(nullptr, 0, nullptr, nullptr), kTokenOk);
  ASSERT_EQ(Commands(sim, kState).size(), 1u) << "no command: the state is reset";
  EXPECT_EQ(Commands(sim, kEnvelope).size(), 1u) << "the reset went through the channel, the probe not";
}

TEST_F(TokenSessionRig, CachedPinVerifiesUntilItFails) {
  SimulatedTokenOnReader sim(Reader(1), TokenProfile{.serial = kSerialBase + 3});
  sim.token().WithState([](TokenState& st) {
    SetReference(st, kRefUserPin, Secret("2468"));
    SetReference(st, 0xA3, Secret("green"));
  });
  NrUsbToken token;
  ASSERT_NO_FATAL_FAILURE(Bind(sim, token));
  NrUsbTokenImpl& s = Impl(token);
  // Binding ends in RefreshState, which forgets the cached secrets, so they can only be cached
  // after it.
  Cache(s.cachedPin, "2468");
  Cache(s.cachedAnswers[1], "green");

  // The end of a session clears authFlags but keeps the cached secrets. The second round therefore
  // has to present both values again, which gives two records for each reference.
  for (int session = 0; session < 2; ++session) {
    TokenSessionGuard guard(token, kSessionPin | kSessionAnswer);
    EXPECT_EQ(guard.result(), kTokenOk);
    EXPECT_EQ(s.authFlags, kSessionPin | kSessionAnswer);
  }
  EXPECT_EQ(s.authFlags, 0);
  EXPECT_EQ(Verified(sim, kRefUserPin), std::vector<Bytes>(2, Padded(Secret("2468"))))
      << "each session verifies again";
  EXPECT_EQ(Verified(sim, 0xA3), std::vector<Bytes>(2, Padded(Secret("green"))))
      << "answer 2 in its own place";

  // Only the PIN is made wrong; the good answer stays cached, so the checks below can tell whether
  // it goes too.
  Cache(s.cachedPin, "1357");
  {
    TokenSessionGuard guard(token, kSessionPin);
    EXPECT_EQ(guard.result(), kTokenVerifyFailed);
    EXPECT_TRUE(guard.proceed());
    EXPECT_EQ(s.card.retriesLeft, 2);
  }
  // One refused secret drops them all, the answer that the card had accepted included.
  EXPECT_TRUE(s.cachedPin.empty());
  for (const SecretBuffer& a : s.cachedAnswers) EXPECT_TRUE(a.empty());

  sim.token().ClearLog();
  {
    // With no PIN cached the session stops before any VERIFY is sent, so asking again costs none
    // of the remaining tries.
    TokenSessionGuard guard(token, kSessionPin);
    EXPECT_EQ(guard.result(), kTokenSecurityStatus);
  }
  EXPECT_TRUE(Verified(sim, kRefUserPin).empty()) << "nothing left to try";
}

TEST_F(TokenSessionRig, ServerTokenUsesItsBuiltInPin) {
  SecretBuffer builtIn;
  ASSERT_EQ(settings::ReadBytes("token.server_token_pin", 8, builtIn), 0u);
  struct {
    const char* name;
    SecretBuffer pin;
    TokenResult expected;
  } cases[] = {{"issued with it", builtIn.Clone(), kTokenOk},
               {"issued with another", Secret("0000"), kTokenVerifyFailed}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SimulatedTokenOnReader sim(Reader(2), TokenProfile{.role = kRoleServer, .serial = kSerialBase + 4});
    sim.token().WithState([&](TokenState& st) { SetReference(st, kRefUserPin, c.pin); });
    NrUsbToken token;
    ASSERT_NO_FATAL_FAILURE(Bind(sim, token));
    // Nothing was cached for this token. A user token would answer kTokenSecurityStatus here,
    // while the server role reads its PIN from the settings and presents it once, right or wrong.
    TokenSessionGuard guard(token, kSessionPin);
    EXPECT_EQ(guard.result(), c.expected);
    EXPECT_EQ(Verified(sim, kRefUserPin).size(), 1u);
  }
}

TEST_F(TokenSessionRig, BuiltInAnswerOpensOnlyTokensWithoutQuestions) {
  SecretBuffer builtIn;
  ASSERT_EQ(settings::ReadBytes("token.default_security_answer", 8, builtIn), 0u);
  // As question 1 of a personalised token this text lets the built-in answer in, where empty
  // questions keep it out. It must therefore not count as a question that is set.
  constexpr const char* kDeclined = "No questions have been configured. ";
  struct {
    const char* name;
    // Decides the reference of answer 1: 144 gives 0xA2, 111 gives 0x82.
    uint8_t firmware;
    const char* description;
    std::array<const char*, 3> questions;
    bool builtInAnswer;  // answer 1 is the built-in one, else another
    TokenResult expected;
    uint8_t verifiedReference;  // 0: no answer presented
  } cases[] = {
      {"not personalised, no questions", 144, "", {"", "", ""}, true, kTokenOk, 0xA2},
      {"older firmware", 111, "", {"", "", ""}, true, kTokenOk, 0x82},
      {"a question is set", 144, "", {"", "Pet?", ""}, true, kTokenSecurityStatus, 0},
      {"personalised without questions", 144, "Desk", {"", "", ""}, true, kTokenSecurityStatus, 0},
      {"personalised, questions declined", 144, "Desk", {kDeclined, "", ""}, true, kTokenOk, 0xA2},
      {"another answer", 144, "", {"", "", ""}, false, kTokenVerifyFailed, 0xA2},
  };
  // One token, prepared afresh for each case.
  SimulatedTokenOnReader sim(Reader(0), TokenProfile{.serial = kSerialBase + 5});
  std::string error;
  ASSERT_TRUE(sim.Insert(&error)) << error;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const uint8_t answerRef = AnswerReference(c.firmware, 1);
    // The token stays in its reader while its contents are replaced. The new NrUsbToken below has
    // nothing bound yet, so its SelectToken really connects and picks up the changed firmware.
    sim.token().WithState([&](TokenState& st) {
      st.values.clear();
      st.secrets.clear();
      st.profile.firmware = c.firmware;
      SetObject(st, kTagDescription, test::Text(c.description));
      for (int n = 0; n < 3; ++n) SetObject(st, kTagQuestion1 + n, test::Text(c.questions[n]));
      SetReference(st, answerRef, c.builtInAnswer ? builtIn.Clone() : Secret("elsewise"));
    });
    NrUsbToken token;
    ASSERT_EQ(token.SelectToken(IdOf(sim.token().Profile())), kTokenOk);
    sim.token().ClearLog();
    NrUsbTokenImpl& s = Impl(token);
    // A witness, not used for verifying: it disappears only if the session forgets its secrets. A
    // refused answer does that, whereas kTokenSecurityStatus, returned before any answer is
    // presented, leaves it in place.
    Cache(s.cachedPin, "4321");
    {
      TokenSessionGuard guard(token, kSessionAnswer);
      EXPECT_EQ(guard.result(), c.expected);
    }
    const std::vector<Bytes> presented = Verified(sim, answerRef);
    if (c.verifiedReference != 0) {
      EXPECT_EQ(c.verifiedReference, answerRef);
      EXPECT_EQ(presented, std::vector<Bytes>{Padded(builtIn)});
    } else {
      EXPECT_TRUE(presented.empty());
    }
    EXPECT_EQ(s.cachedPin.empty(), c.expected == kTokenVerifyFailed) << "forgotten on failure";
    if (c.expected != kTokenOk) continue;

    // The built-in answer enters the cache only once the card has accepted it, so this holds for
    // the successful cases alone.
    SecretBuffer cached;
    ProtectCachedSecret(false, cached, s.cachedAnswers[0]);
    EXPECT_TRUE(cached.Equals(builtIn.span())) << "cached as answer 1";
    sim.token().ClearLog();
    // A cached answer is looked for first, which skips reading description and questions from the
    // card.
    TokenSessionGuard again(token, kSessionAnswer);
    EXPECT_EQ(again.result(), kTokenOk);
    EXPECT_TRUE(Commands(sim, kGetData).empty()) << "the cached answer needs no questions";
    EXPECT_EQ(Verified(sim, answerRef).size(), 1u);
  }
}

struct Placed {
  uint8_t role;
  uint32_t serial;
  uint8_t firmware;
};

// Entries of this test's tokens, in the order listed.
std::vector<TokenListEntry> Mine(const std::vector<TokenListEntry>& list) {
  std::vector<TokenListEntry> out;
  for (const TokenListEntry& e : list) {
    // Byte 0 is the role and the serial follows with its highest byte first: {0x01, 0xFE, 0x5E,
    // 0x00, 0x11} gives 0xFE5E0011, whose upper half matches kSerialBase.
    const uint32_t serial = uint32_t{e.tokenId[1]} << 24 | uint32_t{e.tokenId[2]} << 16 |
                            uint32_t{e.tokenId[3]} << 8 | e.tokenId[4];
    if ((serial & 0xFFFF0000) == kSerialBase) out.push_back(e);
  }
  return out;
}

// Checks for descending order with the role byte above the 32 serial bits, so a higher role comes
// first whatever the serials are. Equal keys pass.
bool SortedByRoleAndSerial(const std::vector<TokenListEntry>& list) {
  auto key = [](const TokenListEntry& e) {
    uint64_t k = 0;
    for (uint8_t b : e.tokenId) k = k << 8 | b;
    return k;
  };
  return std::is_sorted(list.begin(), list.end(),
                        [&](const TokenListEntry& a, const TokenListEntry& b) { return key(a) > key(b); });
}

TEST_F(TokenSessionRig, ListsOrderTokensByRoleAndSerialAcrossReaders) {
  struct Expectation {
    TokenType filter;
    std::vector<int> order;  // indexes into the placed tokens
  };
  struct {
    const char* name;
    // The numbered scan starts at reader 1, so the last token is found only by the extra read with
    // index 0 that ends ReadConnectedTokens.
    std::array<Placed, 3> placed;  // in the three readers, the last in reader 0
    // The server token is missing under kTokenTypeAny because it is listed only when asked for. In
    // the second layout the GrandMaster leads despite the lowest serial, 0x11, and the users
    // follow as 0x15, then 0x14.
    std::vector<Expectation> lists;
  } layouts[] = {
      {"Master, server token, user",
       {{{kRoleMaster, kSerialBase + 0x12, 0x90}, {kRoleServer, kSerialBase + 0x13, 144},
         {0x01, kSerialBase + 0x11, 111}}},
       {{kTokenTypeAny, {0, 2}},
        {kTokenTypeServer, {1}},
        {kTokenTypeUser, {2}},
        {kTokenTypeMasterOrGrandMaster, {0}}}},
      {"two users around a GrandMaster",
       {{{0x01, kSerialBase + 0x14, 144}, {kRoleGrandMaster, kSerialBase + 0x11, 144},
         {0x01, kSerialBase + 0x15, 112}}},
       {{kTokenTypeAny, {1, 2, 0}},
        {kTokenTypeUser, {2, 0}},
        {kTokenTypeGrandMaster, {1}},
        {kTokenTypeMaster, {}},
        {kTokenTypeServer, {}}}},
  };
  for (const auto& layout : layouts) {
    SCOPED_TRACE(layout.name);
    // Lives for one layout, so the readers are free again before the next layout fills them.
    std::vector<std::unique_ptr<SimulatedTokenOnReader>> sims;
    for (int i = 0; i < 3; ++i) {
      const Placed& p = layout.placed[i];
      sims.push_back(std::make_unique<SimulatedTokenOnReader>(
          Reader(i), TokenProfile{.role = p.role, .serial = p.serial, .firmware = p.firmware}));
      std::string error;
      ASSERT_TRUE(sims.back()->Insert(&error)) << error;
    }
    for (const Expectation& e : layout.lists) {
      SCOPED_TRACE(testing::Message() << "filter " << e.filter);
      std::vector<TokenListEntry> expected;
      for (int i : e.order) {
        const Placed& p = layout.placed[i];
        TokenListEntry entry{TokenTypeOfRole(p.role), {}, p.firmware};
        MakeTokenId(entry.tokenId, p.serial, p.role);
        expected.push_back(entry);
      }
      // May also hold tokens that are not part of this test. The exact comparison therefore uses
      // Mine(), while the sort order has to hold for the whole list.
      const std::vector<TokenListEntry> all = ListConnectedTokens(e.filter);
      EXPECT_EQ(Mine(all), expected);
      EXPECT_TRUE(SortedByRoleAndSerial(all));

      // Connect binds the first of the list, or nothing.
      NrUsbToken token;
      TokenInfo info;
      if (all.empty()) {
        EXPECT_EQ(token.Connect(e.filter), kTokenNoneConnected);
        EXPECT_EQ(token.GetTokenInfo(info, 0).type, kInfoTypeNone);
        EXPECT_EQ(info.tokenId, (TokenId{0, 0, 0, 0, 0}));
      } else {
        // Compared with the front of the whole list and not of the expected one, since Connect
        // tries every listed token in order and may bind a foreign one.
        EXPECT_EQ(token.Connect(e.filter), kTokenOk);
        EXPECT_EQ(token.GetTokenInfo(info, 0).tokenId, all.front().tokenId);
      }
    }
  }
}

TEST_F(TokenSessionRig, SelectingAnAbsentTokenBindsNothing) {
  SimulatedTokenOnReader sim(Reader(2), TokenProfile{.serial = kSerialBase + 6});
  NrUsbToken token;
  ASSERT_NO_FATAL_FAILURE(Bind(sim, token));
  EXPECT_EQ(token.SelectToken(IdOf(sim.token().Profile())), kTokenOk);
  EXPECT_TRUE(sim.token().CommandLog().empty()) << "already bound: nothing is done";

  // A failed selection also gives up the earlier binding, although that token is still in its
  // reader.
  EXPECT_EQ(token.SelectToken(TokenId{0x01, 0xFE, 0x5E, 0xEE, 0xEE}), kTokenPcscFailure);
  TokenInfo info;
  token.GetTokenInfo(info, 0);
  EXPECT_EQ(info.type, kInfoTypeNone);
  EXPECT_EQ(info.tokenId, (TokenId{0, 0, 0, 0, 0}));
  // With no token bound BeginSession fails before it raises the depth, so the guard's EndSession
  // finds nothing to undo.
  TokenSessionGuard guard(token, 0);
  EXPECT_EQ(guard.result(), kTokenPcscFailure);
}

TEST_F(TokenSessionRig, WaitForChangeSeesTokensComeAndGo) {
  SimulatedTokenOnReader sim(Reader(0), TokenProfile{.serial = kSerialBase + 7});
  NrUsbToken token;
  // The watch starts its own counter at 1, so 0 is already out of date. The first call also sets
  // up the PC/SC context and raises the counter to 2, which it hands back.
  int32_t counter = 0;
  EXPECT_TRUE(token.WaitForChange(counter, 0)) << "the first call";
  EXPECT_FALSE(token.WaitForChange(counter, 0));
  // A counter that differs from the watch's own is answered at once, without waiting, and brought
  // up to date.
  int32_t stale = counter - 1;
  EXPECT_TRUE(token.WaitForChange(stale, 0)) << "an old counter";
  EXPECT_EQ(stale, counter);

  std::string error;
  // It does not matter whether the insertion comes before or during the wait: the reader is
  // compared with the state last remembered, so an earlier insertion is noticed too. The timeout
  // keeps a missed one from hanging the test.
  std::thread inserter([&] { sim.Insert(&error); });
  const bool seen = token.WaitForChange(counter, 10000);
  // Joined before error is read, because the other thread writes to it.
  inserter.join();
  ASSERT_TRUE(error.empty()) << error;
  EXPECT_TRUE(seen) << "a waiting call wakes for the insertion";
  EXPECT_FALSE(token.WaitForChange(counter, 0));

  ASSERT_TRUE(sim.Remove(&error)) << error;
  // The removal happened between two calls, yet a timeout of 0 is enough, since the remembered
  // state still says that a card is present. The call then stores the new state, so the next one
  // reports nothing.
  EXPECT_TRUE(token.WaitForChange(counter, 0));
  EXPECT_FALSE(token.WaitForChange(counter, 0));
}

}  // namespace
}  // namespace Norvane
