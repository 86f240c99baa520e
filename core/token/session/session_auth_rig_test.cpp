// Session authentication on simulated tokens in the rig's readers: the PIN
// and answers kept for later sessions, offline use within the token's
// limits, the server's approval, random bytes and the flash disk's mode.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/token/crypto/crypto.h"
#include "core/token/session/token_session_test_support.h"
#include "platform/settings.h"
#include "testing/key-model/key_model.h"
#include "testing/token-sim/mass_storage.h"

namespace Norvane {
namespace {

using test::Bytes;
using test::Commands;
using test::Secret;
using test::SetObject;
using test::SetReference;
using TokenSim::CommandRecord;
using TokenSim::SimulatedTokenOnReader;
using TokenSim::TokenProfile;
using TokenSim::TokenState;

// Reader(i) indexes this group; the tests use its readers 0 and 1.
constexpr auto& kAuthReaders = test::rig_readers::kSessionAuth;
// Each test adds its own offset from 1 to 9, so no two tests share a token identity. The foreign
// counter owner in the offline test ends in FF FF, which none of these serials reaches.
constexpr uint32_t kSerialBase = 0xA0750000;
// Instruction bytes by which the tests pick commands out of the simulator's log.
constexpr uint8_t kVerify = 0x20, kPutData = 0xDB, kGeneralAuthenticate = 0x87, kRandom = 0xE5,
                  kFlash = 0xEF;
// The approval reference is repeated here because session_auth.cpp keeps its own constant in an
// unnamed namespace.
constexpr uint8_t kRefOffline = 0xA5, kRefApproval = 0xA7, kAlgAes256 = 0x0C;
constexpr int64_t kDay = 86400;

using test::IdOf;

// Gives the tests the session state behind the public class: authFlags, the cached secrets,
// altAuthSeen and offlineGranted.
NrUsbTokenImpl& Impl(NrUsbToken& token) { return NrUsbTokenAccess::Impl(token); }

// Same clock and unit as the deadline check in UseOfflineAccess. It is signed, so a deadline can
// be formed by adding or subtracting before the cast to uint64_t.
int64_t Now() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Values presented to one reference (VERIFY with data). They may hold
// built-in secrets: tests compare them without printing them.
std::vector<Bytes> Presented(SimulatedTokenOnReader& sim, uint8_t reference) {
  std::vector<Bytes> out;
  // A VERIFY without data presents no value, so it is left out; reading the tries left must not
  // look like an attempt. The log's order is kept.
  for (const CommandRecord& r : Commands(sim, kVerify))
    if (r.command.p2 == reference && !r.command.data.empty()) out.push_back(r.command.data);
  return out;
}

// The form in which a short value reaches the token: "2468" becomes 32 34 36 38 FF FF FF FF, and
// an empty text becomes eight FF bytes. Values of 8 bytes or more stay as they are.
Bytes Padded(std::string_view value) {
  Bytes out(value.begin(), value.end());
  if (out.size() < 8) out.resize(8, 0xFF);
  return out;
}

// EXPECT rather than ASSERT, because a fatal assertion can only be used in a function that returns
// void.
SecretBuffer CounterKey() {
  SecretBuffer key;
  EXPECT_EQ(settings::ReadBytes("token.offline_counter_key", 32, key), 0u);
  return key;
}

// The offline-use counter object as the host seals it.
Bytes SealedCounter(uint32_t count, const TokenId& owner) {
  // Layout of the 32 plain bytes: the count in bytes 0 to 3, the owner's id from byte 4, and 0x5A
  // as filler in whatever follows.
  Bytes plain(32, 0x5A);
  // Least significant byte first: a count of 3 gives 03 00 00 00. CountOf puts the bytes together
  // in the same order.
  for (int i = 0; i < 4; ++i) plain[i] = static_cast<uint8_t>(count >> (8 * i));
  std::copy(owner.begin(), owner.end(), plain.begin() + 4);
  Bytes sealed(32);
  // A first argument of 1 encrypts; CountOf passes 0 to decrypt. The 32 bytes are two AES blocks.
  EXPECT_EQ(AesEcbCrypt(1, CounterKey().data(), plain.data(), sealed.data(), 32), 0);
  return sealed;
}

// Returns the sealed bytes as they are, so a test can show that a counter was left alone even
// where CountOf can't read it, as with an empty or foreign one. The key names the object with tag
// 5F C1 09.
Bytes StoredCounter(SimulatedTokenOnReader& sim) {
  return sim.token().WithState([](TokenState& s) { return s.values["do.5fc109"]; });
}

// The count of the token's counter; nothing when it is not 32 bytes or
// belongs to another token.
std::optional<uint32_t> CountOf(SimulatedTokenOnReader& sim) {
  const Bytes sealed = StoredCounter(sim);
  if (sealed.size() != 32) return std::nullopt;
  Bytes plain(32);
  if (AesEcbCrypt(0, CounterKey().data(), sealed.data(), plain.data(), 32) != 0) return std::nullopt;
  const TokenId id = IdOf(sim.token().Profile());
  // The id has to match this simulator's own profile. A counter sealed for another token, or one
  // that decrypts to something else, therefore gives no count instead of a misleading number.
  if (!std::equal(id.begin(), id.end(), plain.begin() + 4)) return std::nullopt;
  return uint32_t{plain[0]} | uint32_t{plain[1]} << 8 | uint32_t{plain[2]} << 16 |
         uint32_t{plain[3]} << 24;
}

// Writes the configuration object that UseOfflineAccess reads back as token information. A nonzero
// disabled value refuses offline use before the deadline or the counter is looked at.
void SetOfflineLimits(TokenState& s, uint64_t deadline, int32_t maxUses, int32_t disabled = 0) {
  TokenConfig c;
  c.offlineDeadline = deadline;
  c.maxOfflineUses = maxUses;
  c.offlineDisabled = disabled;
  SetObject(s, kTagTokenConfig, EncodeTokenConfig(c));
}

class SessionAuthRig : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure in SetUp keeps the test body from running, so no test starts without its
    // readers.
    ASSERT_TRUE(test::HaveRigReaders(kAuthReaders));
  }

  static size_t Reader(int i) { return test::RigReader(kAuthReaders, i); }

  // Callers wrap this in ASSERT_NO_FATAL_FAILURE: a fatal assertion inside a helper leaves only
  // the helper, and the test would go on with an unbound token.
  static void Bind(SimulatedTokenOnReader& sim, NrUsbToken& token) { test::InsertAndBind(sim, token); }

  // The guard lives only for this call, so every call opens and closes a session of its own and
  // has to establish the requested flags anew from what the token object kept. The flags may ask
  // for the answer, the approval or the offline unlock instead of the PIN.
  static TokenResult PinSession(NrUsbToken& token, int flags = kSessionPin) {
    TokenSessionGuard session(token, flags);
    return session.result();
  }
};

TEST_F(SessionAuthRig, PinIsKeptForLaterSessionsUntilLogout) {
  SimulatedTokenOnReader sim(Reader(0), TokenProfile{.serial = kSerialBase + 1});
  sim.token().WithState([](TokenState& st) { SetReference(st, kRefUserPin, Secret("2468")); });
  NrUsbToken token;
  ASSERT_NO_FATAL_FAILURE(Bind(sim, token));
  NrUsbTokenImpl& s = Impl(token);

  int retries = -1;
  // A wrong PIN reports the tries left and returns before anything is cached, so the session
  // opened afterwards has no PIN to present.
  EXPECT_EQ(token.VerifyPin(Secret("1111"), &retries), kTokenVerifyFailed);
  EXPECT_EQ(retries, 2);
  EXPECT_TRUE(s.cachedPin.empty());
  EXPECT_EQ(PinSession(token), kTokenSecurityStatus);

  EXPECT_EQ(token.VerifyPin(Secret("2468"), &retries), kTokenOk);
  // Drops the explicit verifications from the log; what Presented finds next was sent by the two
  // sessions alone.
  sim.token().ClearLog();
  EXPECT_EQ(PinSession(token), kTokenOk);
  EXPECT_EQ(PinSession(token), kTokenOk);
  EXPECT_TRUE(Presented(sim, kRefUserPin) == std::vector<Bytes>(2, Padded("2468")))
      << "each later session presents the kept PIN";

  // The variable still holds 2 from the first failure, since a success doesn't write it. Resetting
  // it proves that the next 2 comes from this call. It is 2 and not 1 because the right PIN in
  // between restored the tries.
  retries = -1;
  EXPECT_EQ(token.VerifyPin(Secret("9999"), &retries), kTokenVerifyFailed);
  EXPECT_EQ(retries, 2);
  EXPECT_EQ(PinSession(token), kTokenOk) << "a wrong PIN leaves the kept one alone";

  token.Logout();
  EXPECT_TRUE(s.cachedPin.empty());
  EXPECT_EQ(s.authFlags, 0);
  sim.token().ClearLog();
  EXPECT_EQ(PinSession(token), kTokenSecurityStatus);
  EXPECT_TRUE(Presented(sim, kRefUserPin).empty()) << "nothing left to present";
}

TEST_F(SessionAuthRig, PinTriesAreReadWithoutSpendingOne) {
  SimulatedTokenOnReader sim(Reader(0), TokenProfile{.serial = kSerialBase + 9});
  NrUsbToken token;
  ASSERT_NO_FATAL_FAILURE(Bind(sim, token));
  int tries = -1;
  EXPECT_EQ(token.ReadPinTriesLeft(tries), kTokenOk);
  EXPECT_EQ(tries, kPinTryLimit) << "a token from the factory";
  EXPECT_TRUE(Presented(sim, kRefUserPin).empty()) << "no value presented";
  // No retries pointer is passed here; ReportRetries leaves a null one alone.
  ASSERT_EQ(token.VerifyPin(Secret("1111")), kTokenVerifyFailed);
  EXPECT_EQ(token.ReadPinTriesLeft(tries), kTokenOk);
  EXPECT_EQ(tries, kPinTryLimit - 1);
  EXPECT_EQ(token.ReadPinTriesLeft(tries), kTokenOk);
  EXPECT_EQ(tries, kPinTryLimit - 1) << "reading spent none";

  // No PIN was set on this simulated token, so the empty factory PIN is the right one.
  EXPECT_EQ(token.VerifyFactoryPin(), kTokenOk);
  EXPECT_EQ(token.ReadPinTriesLeft(tries), kTokenOk);
  EXPECT_EQ(tries, kPinTryLimit) << "the right PIN restored them";

  // Zero tries is still a successful read: the call returns kTokenOk and the blocked state shows
  // only in the number.
  sim.token().WithState([](TokenState& st) { test::SetTries(st, kRefUserPin, 0); });
  token.Logout();
  EXPECT_EQ(token.ReadPinTriesLeft(tries), kTokenOk);
  EXPECT_EQ(tries, 0) << "blocked";

  // A token object that was never bound can't open a session, so the call returns the session's
  // error before it asks the card.
  NrUsbToken unbound;
  EXPECT_NE(unbound.ReadPinTriesLeft(tries), kTokenOk);
}

TEST_F(SessionAuthRig, SecurityAnswersAreVerifiedInTheirOwnPlace) {
  // Answer n sits at reference A1 + n, so answer 2 goes to A3. Numbers outside 1 to 3 are turned
  // away before a session is opened, which is why those rows expect untouched retries and no
  // VERIFY at all.
  struct {
    const char* name;
    const char* answer;
    int n;
    TokenResult expected;
    int retries;           // after a failure
    uint8_t reference;     // 0: nothing presented
    Bytes presented;
  } cases[] = {
      {"right answer 2", "green", 2, kTokenOk, -1, 0xA3, Padded("green")},
      {"wrong answer 2", "blue", 2, kTokenVerifyFailed, 2, 0xA3, Padded("blue")},
      // An empty answer is put to the token as the empty value.
      {"empty answer 1, none set", "", 1, kTokenOk, -1, 0xA2, Bytes(8, 0xFF)},
      {"empty answer 2, one set", "", 2, kTokenVerifyFailed, 2, 0xA3, Bytes(8, 0xFF)},
      {"question 4", "green", 4, 6, -1, 0, {}},
      {"question 0", "green", 0, 6, -1, 0, {}},
  };
  SimulatedTokenOnReader sim(Reader(1), TokenProfile{.serial = kSerialBase + 2});
  std::string error;
  ASSERT_TRUE(sim.Insert(&error)) << error;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The token stays inserted for all cases, so each one starts by clearing the answers and spent
    // tries of the case before. Only answer 2 is set; answer 1 keeps the empty value.
    sim.token().WithState([](TokenState& st) {
      st.secrets.clear();
      st.values.clear();
      SetReference(st, 0xA3, Secret("green"));
    });
    // A new object for each case, so no answer cached by an earlier case can be presented.
    NrUsbToken token;
    ASSERT_EQ(token.SelectToken(IdOf(sim.token().Profile())), kTokenOk);
    NrUsbTokenImpl& s = Impl(token);
    sim.token().ClearLog();

    int retries = -1;
    EXPECT_EQ(token.VerifySecurityAnswer(Secret(c.answer), c.n, &retries), c.expected);
    EXPECT_EQ(retries, c.retries);
    // Collects the VERIFY data of every reference, not just the expected one, so a stray
    // presentation elsewhere fails the comparison too.
    std::vector<Bytes> all;
    for (const CommandRecord& r : Commands(sim, kVerify)) all.push_back(r.command.data);
    if (c.reference == 0) {
      EXPECT_TRUE(all.empty());
    } else {
      EXPECT_TRUE(all == std::vector<Bytes>{c.presented}) << "one answer, at reference A1 + n";
      EXPECT_EQ(Presented(sim, c.reference).size(), 1u);
    }
    // Only slot n - 1 may be filled, and only after a success: the right answer 2 fills slot 1 and
    // leaves slots 0 and 2 empty.
    for (int i = 0; i < 3; ++i)
      EXPECT_EQ(s.cachedAnswers[i].empty(), c.expected != kTokenOk || i != c.n - 1) << "slot " << i;
    if (c.expected != kTokenOk) continue;

    sim.token().ClearLog();
    // The cache holds the value as it was presented. For the empty answer 1 that is eight FF
    // bytes, so a later session sends those again rather than skipping the check.
    EXPECT_EQ(PinSession(token, kSessionAnswer), kTokenOk);
    EXPECT_TRUE(Presented(sim, c.reference) == std::vector<Bytes>{c.presented})
        << "a later session presents the kept answer";
  }
}

TEST_F(SessionAuthRig, OfflineAccessStaysWithinTheTokensLimits) {
  enum class Counter { Count, Empty, Foreign };
  const int64_t now = Now();
  // Each row fixes the limits, the stored counter and the call, then the result and the count left
  // behind. With a maximum of 3, a count of 2 is raised to 3 and granted, while a count of 3 is
  // refused without a write. A passed deadline or kOfflineEnd writes the maximum itself, so a
  // count of 1 or 0 becomes 3 and the use stays blocked.
  struct {
    const char* name;
    bool config;
    // 64 bits wide: the row with 1 << 33 would become 0 if cut to 32 bits and look long past.
    uint64_t deadline;
    int32_t maxUses;
    int32_t disabled;
    Counter counter;
    uint32_t count;
    bool pin;
    int mode;
    bool refuseCounterWrite;
    TokenResult expected;
    std::optional<uint32_t> countAfter;  // nothing: the object is left as it was
  } cases[] = {
      {"below the maximum", true, uint64_t(now + kDay), 3, 0, Counter::Count, 2, true, 0, false,
       kTokenOk, 3},
      {"maximum reached", true, uint64_t(now + kDay), 3, 0, Counter::Count, 3, true, 0, false,
       kTokenMethodBlocked, std::nullopt},
      {"deadline passed", true, uint64_t(now - 10), 3, 0, Counter::Count, 1, true, 0, false,
       kTokenMethodBlocked, 3},
      {"ended by the caller", true, uint64_t(now + kDay), 3, 0, Counter::Count, 0, true,
       kOfflineEnd, false, kTokenMethodBlocked, 3},
      {"deadline after 2106", true, uint64_t{1} << 33, 3, 0, Counter::Count, 0, true, 0, false,
       kTokenOk, 1},
      {"no PIN verified", true, uint64_t(now + kDay), 3, 0, Counter::Count, 0, false, 0, false,
       kTokenSecurityStatus, std::nullopt},
      {"offline use disabled", true, uint64_t(now + kDay), 3, 1, Counter::Count, 0, true, 0, false,
       kTokenSecurityStatus, std::nullopt},
      {"counter never written", true, uint64_t(now + kDay), 3, 0, Counter::Empty, 0, true, 0,
       false, kTokenMethodBlocked, std::nullopt},
      {"another token's counter", true, uint64_t(now + kDay), 3, 0, Counter::Foreign, 0, true, 0,
       false, kTokenMethodBlocked, std::nullopt},
      {"counter not writable", true, uint64_t(now + kDay), 3, 0, Counter::Count, 1, true, 0, true,
       kTokenSecurityStatus, std::nullopt},
      {"no configuration", false, 0, 0, 0, Counter::Count, 0, true, 0, false, kTokenPcscFailure,
       std::nullopt},
  };
  SimulatedTokenOnReader sim(Reader(0), TokenProfile{.serial = kSerialBase + 3});
  std::string error;
  ASSERT_TRUE(sim.Insert(&error)) << error;
  const TokenId id = IdOf(sim.token().Profile());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sim.token().WithState([&](TokenState& st) {
      st.secrets.clear();
      st.values.clear();
      SetReference(st, kRefUserPin, Secret("2468"));
      if (c.config) SetOfflineLimits(st, c.deadline, c.maxUses, c.disabled);
      if (c.counter == Counter::Count) SetObject(st, kTagOfflineCounter, SealedCounter(c.count, id));
      if (c.counter == Counter::Foreign)
        SetObject(st, kTagOfflineCounter, SealedCounter(0, TokenId{0x01, 0xA0, 0x75, 0xFF, 0xFF}));
    });
    sim.token().ClearFaults();
    // Installed anew for each case because the handler captures c by reference. It refuses only
    // PUT DATA commands that start with the counter's tag; other writes go through as usual.
    sim.token().SetCommand(kPutData, TokenSim::kNeedsApplet,
                           [&](TokenSim::CommandContext& ctx, const TokenSim::Command& cmd) {
                             const Bytes counterTag = {0x5C, 0x03, 0x5F, 0xC1, 0x09};
                             if (c.refuseCounterWrite && cmd.data.size() >= counterTag.size() &&
                                 std::equal(counterTag.begin(), counterTag.end(), cmd.data.begin()))
                               return TokenSim::Status(TokenSim::sw::kNoMemory);
                             return TokenSim::PutData(ctx, cmd);
                           });
    // Compared as sealed bytes, which also covers the rows whose counter is empty or belongs to
    // another token.
    const Bytes before = StoredCounter(sim);

    NrUsbToken token;
    ASSERT_EQ(token.SelectToken(id), kTokenOk);
    if (c.pin) {
      ASSERT_EQ(token.VerifyPin(Secret("2468")), kTokenOk);
    }
    // Cleared after the PIN verification, so the log holds only what UseOfflineAccess sends.
    sim.token().ClearLog();

    EXPECT_EQ(token.UseOfflineAccess(c.mode), c.expected);
    if (c.countAfter) {
      EXPECT_EQ(CountOf(sim), c.countAfter);
    } else {
      EXPECT_EQ(StoredCounter(sim), before) << "counter left alone";
    }
    EXPECT_EQ(Presented(sim, kRefOffline).size(), c.expected == kTokenOk ? 1u : 0u)
        << "the offline value is presented only when granted";
    EXPECT_EQ(Impl(token).offlineGranted, c.expected == kTokenOk);
  }
}

TEST_F(SessionAuthRig, EachOfflineUseCountsOnceUntilLogout) {
  SimulatedTokenOnReader sim(Reader(1), TokenProfile{.serial = kSerialBase + 4});
  const TokenId id = IdOf(sim.token().Profile());
  sim.token().WithState([&](TokenState& st) {
    SetReference(st, kRefUserPin, Secret("2468"));
    SetOfflineLimits(st, static_cast<uint64_t>(Now() + kDay), 2);
    SetObject(st, kTagOfflineCounter, SealedCounter(0, id));
  });
  NrUsbToken token;
  ASSERT_NO_FATAL_FAILURE(Bind(sim, token));

  // With a maximum of 2: the first use raises 0 to 1, the second finds the unlock already granted
  // and adds nothing, a new login raises 1 to 2, and after another login 2 has reached the maximum
  // and is refused.
  struct Step {
    bool logInAgain;  // Logout and a new PIN verification first
    TokenResult expected;
    uint32_t countAfter;
  } steps[] = {{false, kTokenOk, 1}, {false, kTokenOk, 1}, {true, kTokenOk, 2}, {true, kTokenMethodBlocked, 2}};
  ASSERT_EQ(token.VerifyPin(Secret("2468")), kTokenOk);
  for (size_t i = 0; i < std::size(steps); ++i) {
    SCOPED_TRACE(testing::Message() << "step " << i);
    if (steps[i].logInAgain) {
      token.Logout();
      ASSERT_EQ(token.VerifyPin(Secret("2468")), kTokenOk);
    }
    EXPECT_EQ(token.UseOfflineAccess(0), steps[i].expected);
    EXPECT_EQ(CountOf(sim), steps[i].countAfter);
    if (steps[i].expected == kTokenOk) {
      // Renewing the unlock in a later session must not count as a use; the next step's expected
      // count would be off by one if it did.
      EXPECT_EQ(PinSession(token, kSessionOffline), kTokenOk) << "later sessions renew the unlock";
    }
  }
  // The last logout dropped the earlier grant and the refused use gave no new one, so there is
  // nothing to renew.
  EXPECT_EQ(PinSession(token, kSessionOffline), kTokenSecurityStatus);
}

TEST_F(SessionAuthRig, ServerApprovalResetsTheOfflineCounter) {
  SecretBuffer serverKey;
  ASSERT_EQ(KeyModel::ServerKey(serverKey), 0u);
  // Both cases start with a used-up counter, 3 of 3. Only the server's approval gets past it: that
  // branch writes 0 without reading the count, whereas after a wrong answer the count is checked
  // and blocks.
  struct {
    const char* name;
    bool rightAnswer;
    TokenResult answered;
    TokenResult offline;
    std::optional<uint32_t> countAfter;
  } cases[] = {
      {"approved", true, kTokenOk, kTokenOk, 0},
      {"wrong answer", false, kTokenWrongData, kTokenMethodBlocked, std::nullopt},
  };
  SimulatedTokenOnReader sim(Reader(0), TokenProfile{.serial = kSerialBase + 5});
  std::string error;
  ASSERT_TRUE(sim.Insert(&error)) << error;
  const TokenId id = IdOf(sim.token().Profile());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sim.token().WithState([&](TokenState& st) {
      SetReference(st, kRefUserPin, Secret("2468"));
      SetOfflineLimits(st, static_cast<uint64_t>(Now() + kDay), 3);
      SetObject(st, kTagOfflineCounter, SealedCounter(3, id));  // used up
    });
    const Bytes before = StoredCounter(sim);
    NrUsbToken token;
    ASSERT_EQ(token.SelectToken(id), kTokenOk);
    NrUsbTokenImpl& s = Impl(token);
    ASSERT_EQ(token.VerifyPin(Secret("2468")), kTokenOk);
    sim.token().ClearLog();

    // Holds one session open across the challenge, the answer and the offline use; the calls below
    // nest inside it instead of each opening and ending their own.
    TokenSessionGuard outer(token, 0);
    ASSERT_EQ(outer.result(), kTokenOk);
    std::vector<uint8_t> response, challenge;
    // The response vector is empty, so this is a request for a challenge. GeneralAuthenticate
    // takes a call as an approval answer only if 16 response bytes are passed in at reference A7.
    ASSERT_EQ(token.GeneralAuthenticate(kRefApproval, kAlgAes256, &response, &challenge), kTokenOk);
    ASSERT_EQ(challenge.size(), 16u);
    EXPECT_EQ(s.authFlags & kSessionAlternate, 0) << "asking for a challenge approves nothing";

    KeyModel::Block answer{};
    ASSERT_TRUE(KeyModel::ApprovalAnswer(serverKey, id, challenge, answer));
    // One flipped bit is enough to make the answer wrong.
    if (!c.rightAnswer) answer[0] ^= 1;
    response.assign(answer.begin(), answer.end());
    EXPECT_EQ(token.GeneralAuthenticate(kRefApproval, kAlgAes256, &response, nullptr), c.answered);
    EXPECT_EQ((s.authFlags & kSessionAlternate) != 0, c.rightAnswer);
    EXPECT_EQ(s.altAuthSeen, c.rightAnswer);

    EXPECT_EQ(token.UseOfflineAccess(0), c.offline);
    if (c.countAfter) {
      EXPECT_EQ(CountOf(sim), c.countAfter);
    } else {
      EXPECT_EQ(StoredCounter(sim), before);
    }

    // The two commands are the challenge request and the answer. UseOfflineAccess relies on the
    // flag and doesn't authenticate again.
    const std::vector<CommandRecord> sent = Commands(sim, kGeneralAuthenticate);
    EXPECT_EQ(std::count_if(sent.begin(), sent.end(),
                            [](const CommandRecord& r) { return r.command.p2 == kRefApproval; }),
              2);
  }
}

// The session's end resets the card's verifications but not the server's
// approval: a later session that asks for it gets it, until a logout.
TEST_F(SessionAuthRig, TheServersApprovalOutlivesItsSession) {
  SecretBuffer serverKey;
  ASSERT_EQ(KeyModel::ServerKey(serverKey), 0u);
  SimulatedTokenOnReader sim(Reader(1), TokenProfile{.serial = kSerialBase + 8, .firmware = 114});
  sim.token().WithState([](TokenState& st) { SetReference(st, kRefUserPin, Secret("2468")); });
  NrUsbToken token;
  ASSERT_NO_FATAL_FAILURE(Bind(sim, token));
  ASSERT_EQ(token.VerifyPin(Secret("2468")), kTokenOk);
  {
    // The guard ends with this block, so the approval is given in a session that is over before
    // the checks below open theirs.
    TokenSessionGuard approving(token, 0);
    std::vector<uint8_t> response, challenge;
    ASSERT_EQ(token.GeneralAuthenticate(kRefApproval, kAlgAes256, &response, &challenge), kTokenOk);
    KeyModel::Block answer{};
    ASSERT_TRUE(KeyModel::ApprovalAnswer(serverKey, IdOf(sim.token().Profile()), challenge, answer));
    response.assign(answer.begin(), answer.end());
    ASSERT_EQ(token.GeneralAuthenticate(kRefApproval, kAlgAes256, &response, nullptr), kTokenOk);
  }
  EXPECT_EQ(PinSession(token, kSessionPin | kSessionAlternate), kTokenOk);
  // The approval is also given without asking for the PIN in the same session.
  EXPECT_EQ(PinSession(token, kSessionAlternate), kTokenOk);
  token.Logout();
  EXPECT_EQ(PinSession(token, kSessionAlternate), kTokenSecurityStatus);
}

TEST_F(SessionAuthRig, SlotNumbersBecomeKeyReferences) {
  // Slot 2 becomes 82 on firmware 144 but 9C on 111, because the firmware decides whether extended
  // slots are used. A value that is already a reference, such as 9E, passes through unchanged.
  struct {
    uint8_t slotOrReference;
    uint8_t firmware;
    uint8_t reference;
  } cases[] = {{0, 144, 0x9A}, {2, 144, 0x82}, {2, 111, 0x9C}, {0x9E, 144, 0x9E}};
  SimulatedTokenOnReader sim(Reader(1), TokenProfile{.serial = kSerialBase + 6});
  std::string error;
  ASSERT_TRUE(sim.Insert(&error)) << error;
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "slot " << int{c.slotOrReference} << " firmware " << int{c.firmware});
    // Set before the new token object selects the token, so each object meets the firmware of its
    // own case.
    sim.token().WithState([&](TokenState& st) { st.profile.firmware = c.firmware; });
    NrUsbToken token;
    ASSERT_EQ(token.SelectToken(IdOf(sim.token().Profile())), kTokenOk);
    sim.token().ClearLog();
    std::vector<uint8_t> response, challenge(32, 0x11);
    (void)token.GeneralAuthenticate(c.slotOrReference, 0x07, &response, &challenge);  // no key: refused
    const std::vector<CommandRecord> sent = Commands(sim, kGeneralAuthenticate);
    // The command is refused for lack of a key, but it was sent once, and its P1 and P2 show the
    // algorithm and the translated reference.
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].command.p1, 0x07);
    EXPECT_EQ(sent[0].command.p2, c.reference);
    EXPECT_EQ(Impl(token).altAuthSeen, false);
  }
}

TEST_F(SessionAuthRig, RandomBytesAndTheDefaultFlashDisk) {
  SimulatedTokenOnReader sim(Reader(0), TokenProfile{.serial = kSerialBase + 7});
  NrUsbToken token;
  ASSERT_NO_FATAL_FAILURE(Bind(sim, token));

  // 300 bytes exceed what one short reply can carry, so the request has to be split over two
  // commands.
  std::vector<uint8_t> buffer(300, 0);
  ASSERT_EQ(token.GetRandom(buffer), kTokenOk);
  Bytes fromToken;
  for (const CommandRecord& r : Commands(sim, kRandom)) {
    // The length takes one byte up to 127, so the longest reply with a two-byte header is 2 + 127
    // = 129 bytes. From 128 random bytes on, the header has the extra 81 and is three bytes long.
    const size_t header = r.replyData.size() > 129 ? 3 : 2;  // 54 81 xx or 54 xx
    fromToken.insert(fromToken.end(), r.replyData.begin() + header, r.replyData.end());
  }
  EXPECT_EQ(Commands(sim, kRandom).size(), 2u);
  // Equality with the joined replies shows that the pieces were kept in order, with none lost or
  // repeated.
  EXPECT_EQ(fromToken, buffer);

  // Without a flash disk the current mode reads 0 and the call ends there. With the default disk
  // already shown, the mode equals the requested one and no show command is sent. No PIN is
  // verified in this test; the mode can be set all the same.
  struct {
    const char* name;
    bool flash;
    uint8_t shown;
    TokenResult expected;
    size_t showCommands;  // EF P1 00: show the default disk
  } cases[] = {
      {"no flash disk", false, 0, 9, 0},
      {"default disk shown", true, 0, kTokenOk, 0},
      {"partition 3 shown", true, 3, kTokenOk, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sim.token().WithState([&](TokenState& st) {
      st.values.clear();
      if (c.flash) {
        TokenSim::GiveFlash(st, 0x800000);
        st.values[TokenSim::kFlashShown] = {c.shown};
      }
    });
    sim.token().ClearLog();
    EXPECT_EQ(token.ResetMassStorageMode(), c.expected);
    const std::vector<CommandRecord> flash = Commands(sim, kFlash);
    // Counts only the commands with P1 00, so other flash commands in the log don't matter.
    EXPECT_EQ(std::count_if(flash.begin(), flash.end(),
                            [](const CommandRecord& r) { return r.command.p1 == 0x00; }),
              static_cast<long>(c.showCommands));
    if (c.flash) {
      EXPECT_EQ(sim.token().WithState([](TokenState& st) { return TokenSim::FlashShown(st); }), 0);
    }
  }

  // A mode read before is put back: partition 2 is mode 3.
  auto shown = [&] { return sim.token().WithState([](TokenState& st) { return TokenSim::FlashShown(st); }); };
  // Starts from what the last case left: a flash disk with the default shown. The mode is one
  // higher than the number shown, so mode 3 shows 2 and mode 1 shows 0.
  EXPECT_EQ(token.SetMassStorageMode(3), kTokenOk);
  EXPECT_EQ(shown(), 2);
  EXPECT_EQ(token.SetMassStorageMode(1), kTokenOk);
  EXPECT_EQ(shown(), 0);
  // An unknown mode is refused and the disk shown stays as it was.
  EXPECT_EQ(token.SetMassStorageMode(7), kTokenNotFound);
  EXPECT_EQ(shown(), 0);
  // Clearing the values takes the flash disk away again.
  sim.token().WithState([](TokenState& st) { st.values.clear(); });
  EXPECT_EQ(token.SetMassStorageMode(3), 9) << "no flash";
}

}  // namespace
}  // namespace Norvane
