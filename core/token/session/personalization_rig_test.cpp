// Personalisation, slot keys and the registration status on simulated
// tokens in the rig's readers.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "core/token/session/token_session_test_support.h"
#include "testing/key-model/key_model.h"
#include "testing/token-sim/key_store.h"

namespace Norvane {
namespace {

using test::Bytes;
using test::Commands;
using test::Secret;
using test::SetObject;
using test::SetReference;
using TokenSim::SimulatedTokenOnReader;
using TokenSim::TokenProfile;
using TokenSim::TokenState;

// The tests put one simulated token into reader 0, and the registration test a second one into
// reader 1, so this set has to provide at least two readers.
constexpr auto& kOwnReaders = test::rig_readers::kPersonalization;
// Each test adds its own offsets to this base, so tokens of different tests do not share a serial
// number. Cases within one test may reuse one and then replace the token's whole state.
constexpr uint32_t kSerialBase = 0x9E250000;
// Instruction bytes used to filter the simulated token's command log, which shows whether an
// operation sent a write, a PIN change or a key generation at all.
constexpr uint8_t kPutData = 0xDB, kChangeReference = 0x24, kGenerate = 0x47;
constexpr uint8_t kRoleUser = 0x01;
// Result 6 has two names because its meaning depends on the operation: InstallSlotKey gives it for
// a slot the firmware lacks, GetRegistrationStatus for a key record the checking token cannot
// load.
constexpr TokenResult kSlotOutOfRange = 6, kNoRecordKey = 6, kNotRegistered = 15;
// Four characters, exactly the minimum that PersonalizeRequestAllowed accepts, because one test
// also personalises a token with it.
constexpr char kPin[] = "1357";

using test::IdOf;

// Reaches the private state behind a token, so tests can check the cached secrets, the session
// depth and the channel mode, which the public operations do not report.
NrUsbTokenImpl& Impl(NrUsbToken& token) { return NrUsbTokenAccess::Impl(token); }

// Uses the same clock and the same cut to whole seconds as the code under test, so a time written
// between two calls lies between their values, both ends included.
uint64_t Now() {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                   std::chrono::system_clock::now().time_since_epoch())
                                   .count());
}

// Reads a data object from the simulated token's state, without sending it a command. An object
// that was never written gives empty bytes, the same as one written empty.
Bytes Stored(SimulatedTokenOnReader& sim, uint32_t tag) {
  return sim.token().WithState([&](TokenState& s) {
    auto it = s.values.find("do." + test::HexNumber(tag, 6));
    return it == s.values.end() ? Bytes{} : it->second;
  });
}

// Takes the bytes as they are, so UTF-8 text is compared byte for byte with what the request held.
std::string StoredText(SimulatedTokenOnReader& sim, uint32_t tag) {
  const Bytes b = Stored(sim, tag);
  return std::string(b.begin(), b.end());
}

// A PIN or answer as the token holds it; only sizes and comparisons leave here.
SecretBuffer StoredSecret(SimulatedTokenOnReader& sim, uint8_t reference) {
  // The value is cloned while the state is held, so the token keeps its own copy. A reference
  // without a value gives an empty buffer, which fails the size checks of the callers.
  return sim.token().WithState([&](TokenState& s) {
    auto it = s.secrets.find("pin." + test::HexNumber(reference, 2) + ".value");
    return it == s.secrets.end() ? SecretBuffer{} : it->second.Clone();
  });
}

// Short values are held padded with 0xFF to 8 bytes: "2468" is compared as its 4 bytes and four
// 0xFF, "Zürich" (7 bytes) gets one, and "USS Harvard" (11 bytes) is compared without padding.
bool HoldsValue(SimulatedTokenOnReader& sim, uint8_t reference, std::string_view value) {
  Bytes padded(value.begin(), value.end());
  if (padded.size() < 8) padded.resize(8, 0xFF);
  return StoredSecret(sim, reference).Equals(padded);
}

// A state with nothing but its profile set. Assigning it over the state of an inserted token
// undoes everything an earlier case wrote, while the token keeps its identity.
TokenState Fresh(const TokenProfile& profile) {
  TokenState s;
  s.profile = profile;
  return s;
}

// The state a token issued with PIN kPin would have, optionally described.
TokenState Issued(const TokenProfile& profile, const std::string& description = {}) {
  TokenState s = Fresh(profile);
  SetReference(s, kRefUserPin, Secret(kPin));
  if (!description.empty()) SetObject(s, kTagDescription, test::Text(description));
  return s;
}

// Shared by all tests here. A fatal failure in SetUp keeps the test body from running, so no test
// starts without its readers.
class PersonalizationRig : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(test::HaveRigReaders(kOwnReaders));
  }

  static size_t Reader(int i) { return test::RigReader(kOwnReaders, i); }

  // A fatal assertion in a helper ends just that helper. Callers wrap this call in
  // ASSERT_NO_FATAL_FAILURE so that the test itself stops too, instead of going on with an unbound
  // token.
  static void Bind(SimulatedTokenOnReader& sim, NrUsbToken& token) { test::InsertAndBind(sim, token); }
};

// --- Personalize ----------------------------------------------------------------

TEST_F(PersonalizationRig, PersonalizesATokenWithAndWithoutQuestions) {
  const TokenProfile profile{.serial = kSerialBase + 1};
  SimulatedTokenOnReader sim(Reader(0), profile);
  NrUsbToken token;
  ASSERT_NO_FATAL_FAILURE(Bind(sim, token));
  // The references of the answers depend on the firmware, so they are asked for with the profile's
  // version rather than written as constants.
  const uint8_t a1 = AnswerReference(profile.firmware, 1), a2 = AnswerReference(profile.firmware, 2),
                a3 = AnswerReference(profile.firmware, 3);

  {
    SCOPED_TRACE("no questions");
    PersonalizeRequest r;
    r.pin = Secret("2468");
    r.name = "Ada Lovelace";
    r.email = "ada@example.test";
    r.phone = "+44 20 7946 0000";
    // Lower bound for the time that Personalize writes; the upper bound is read after the call.
    // Both bounds are inclusive because the whole call may fit within one second.
    const uint64_t before = Now();
    // No PIN or answer is verified beforehand: on a token not yet personalised, Personalize
    // presents the factory PIN and the empty answer 1 itself.
    ASSERT_EQ(token.Personalize(r), kTokenOk);

    EXPECT_EQ(StoredText(sim, kTagDescription), "Ada Lovelace");
    // Spelled out instead of using kNoQuestionsText, so that a change of the stored text shows up
    // here. The blank at the end is part of it.
    EXPECT_EQ(StoredText(sim, kTagQuestion1), "No questions have been configured. ");
    EXPECT_EQ(StoredText(sim, kTagQuestion2), "");
    EXPECT_EQ(StoredText(sim, kTagQuestion3), "");
    EXPECT_TRUE(HoldsValue(sim, kRefUserPin, "2468"));
    const SecretBuffer answer1 = StoredSecret(sim, a1);
    EXPECT_EQ(answer1.size(), 32u) << "answer 1 keeps a random value nobody knows";
    // Unused answers too: an empty one would open the answer-verified state
    // to anyone holding the token.
    const SecretBuffer answer2 = StoredSecret(sim, a2), answer3 = StoredSecret(sim, a3);
    EXPECT_EQ(answer2.size(), 32u);
    EXPECT_EQ(answer3.size(), 32u);
    // Answer 2 has to differ from both others, which one random value written to all three
    // references would fail.
    EXPECT_FALSE(answer2.Equals(answer3.span()) || answer2.Equals(answer1.span()));
    const Bytes list = Stored(sim, kTagGroupList2);
    const GroupList contacts = DecodeGroupList(list.data(), list.size());
    EXPECT_EQ(contacts.email, "ada@example.test");
    EXPECT_EQ(contacts.phone, "+44 20 7946 0000");

    NrUsbTokenImpl& s = Impl(token);
    EXPECT_TRUE(s.cachedPin.empty() && s.cachedAnswers[0].empty()) << "logged out";
    TokenInfo info;
    token.GetTokenInfo(info, 7);
    EXPECT_TRUE(info.personalized);
    // The question object holds the text for missing questions, as checked above, yet GetTokenInfo
    // reports no question for it.
    EXPECT_EQ(info.questions[0], "");
    EXPECT_GE(info.personalizedTime, before);
    EXPECT_LE(info.personalizedTime, Now());

    // Nobody holding the token can answer question 1 with the empty value.
    EXPECT_EQ(token.VerifySecurityAnswer(SecretBuffer{}, 1), kTokenVerifyFailed);
  }

  // Back to the unpersonalised state, so the second request again starts from the factory values.
  // The token object stays bound because the profile, and with it the id, is the same.
  sim.token().WithState([&](TokenState& s) { s = Fresh(profile); });
  {
    SCOPED_TRACE("three questions");
    PersonalizeRequest r;
    r.pin = Secret("2468");
    r.name = "Grace Hopper";
    r.question1 = "Name of your first ship?";
    r.answer1 = Secret("USS Harvard");
    r.question2 = "Ville préférée ?";
    r.answer2 = Secret("Zürich");  // 6 characters in 7 bytes
    r.question3 = "Любимый цвет?";
    r.answer3 = Secret("синий");  // 5 characters in 10 bytes
    ASSERT_EQ(token.Personalize(r), kTokenOk);

    EXPECT_EQ(StoredText(sim, kTagQuestion1), r.question1);
    EXPECT_EQ(StoredText(sim, kTagQuestion2), r.question2);
    EXPECT_EQ(StoredText(sim, kTagQuestion3), r.question3);
    EXPECT_TRUE(HoldsValue(sim, a1, "USS Harvard"));
    EXPECT_TRUE(HoldsValue(sim, a2, "Zürich"));
    EXPECT_TRUE(HoldsValue(sim, a3, "синий"));
    TokenInfo info;
    token.GetTokenInfo(info, 7);
    // The questions are indexed from 0 here, whereas VerifySecurityAnswer counts answers from 1:
    // index 1 is question 2, and the 3 below is the answer to question 3.
    EXPECT_EQ(info.questions[1], "Ville préférée ?");
    EXPECT_EQ(token.VerifySecurityAnswer(Secret("синий"), 3), kTokenOk);
  }
}

TEST_F(PersonalizationRig, RefusesRequestsThatBreakTheRules) {
  struct Case {
    const char* name;
    std::function<void(PersonalizeRequest&)> fill;
    TokenResult result;
  };
  // The token is not personalised in any case, so a name and a PIN are both required; a PIN alone,
  // which would be a plain PIN change on a personalised token, is refused too. Lengths count
  // characters, not bytes: "ñññ" is 6 bytes but 3 characters and fails the minimum of 4. An answer
  // is held to the minimum even without a question, and a question without an answer counts as an
  // answer of 0 characters.
  const Case cases[] = {
      {"PIN without a name", [](PersonalizeRequest& r) { r.pin = Secret("1234"); }, kTokenWrongData},
      {"name without a PIN", [](PersonalizeRequest& r) { r.name = "A. Holder"; }, kTokenWrongData},
      {"PIN of 3 characters", [](PersonalizeRequest& r) { r.name = "A"; r.pin = Secret("123"); },
       kTokenWrongData},
      {"PIN of 3 characters in 6 bytes",
       [](PersonalizeRequest& r) { r.name = "A"; r.pin = Secret("ñññ"); }, kTokenWrongData},
      {"answer of 3 characters to a question",
       [](PersonalizeRequest& r) {
         r.name = "A"; r.pin = Secret("1234"); r.question2 = "Q?"; r.answer2 = Secret("abc");
       },
       kTokenWrongData},
      {"answer of 3 characters in 6 bytes",
       [](PersonalizeRequest& r) {
         r.name = "A"; r.pin = Secret("1234"); r.question1 = "Q?"; r.answer1 = Secret("äöü");
       },
       kTokenWrongData},
      {"question without an answer",
       [](PersonalizeRequest& r) { r.name = "A"; r.pin = Secret("1234"); r.question3 = "Q?"; },
       kTokenWrongData},
      {"answer of 3 characters without a question",
       [](PersonalizeRequest& r) { r.name = "A"; r.pin = Secret("1234"); r.answer2 = Secret("abc"); },
       kTokenWrongData},
      {"answer of 4 characters in 8 bytes",
       [](PersonalizeRequest& r) {
         // Exactly 4 characters in 8 bytes, the shortest answer that passes.
         r.name = "A"; r.pin = Secret("1234"); r.question1 = "Q?"; r.answer1 = Secret("äöüß");
       },
       kTokenOk},
      {"answer of 4 characters without a question",
       [](PersonalizeRequest& r) { r.name = "A"; r.pin = Secret("ñ234"); r.answer3 = Secret("abcd"); },
       kTokenOk},
  };
  const TokenProfile profile{.serial = kSerialBase + 2, .firmware = 111};
  SimulatedTokenOnReader sim(Reader(0), profile);
  std::string error;
  ASSERT_TRUE(sim.Insert(&error)) << error;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sim.token().WithState([&](TokenState& s) { s = Fresh(profile); });
    // A new object for each case, so no cached PIN, answer or authentication carries over from the
    // case before.
    NrUsbToken token;
    ASSERT_EQ(token.SelectToken(IdOf(profile)), kTokenOk);
    // Drops the commands that selecting the token caused, so the log holds just those of
    // Personalize.
    sim.token().ClearLog();
    PersonalizeRequest r;
    c.fill(r);
    EXPECT_EQ(token.Personalize(r), c.result);
    // The rules are checked before the first write, so a refused request must leave no trace:
    // neither a data object nor a PIN may be half changed.
    if (c.result != kTokenOk) {
      EXPECT_TRUE(Commands(sim, kPutData).empty());
      EXPECT_TRUE(Commands(sim, kChangeReference).empty());
    }
  }
}

TEST_F(PersonalizationRig, PersonalisedTokenNeedsTheSessionVerified) {
  // The levels build on each other: kPinAndAnswer verifies the PIN first and then answer 1.
  enum Verified { kNothing, kPinOnly, kPinAndAnswer };
  struct Case {
    const char* name;
    Verified verified;
    std::string newName;
    const char* newPin;
    TokenResult result;
  };
  // A full personalisation needs PIN and answer, a PIN change the PIN alone. The last case passes
  // the general rules, because a personalised token may be sent an empty PIN, and is then stopped
  // by the separate check that a PIN change must name a new one.
  const Case cases[] = {
      {"full, PIN not verified", kNothing, "New Name", "2468", kTokenSecurityStatus},
      {"PIN change, PIN not verified", kNothing, "", "2468", kTokenSecurityStatus},
      {"full, no answer verified", kPinOnly, "New Name", "2468", kTokenSecurityStatus},
      {"full, PIN and answer verified", kPinAndAnswer, "New Name", "2468", kTokenOk},
      {"PIN change", kPinOnly, "", "2468", kTokenOk},
      {"PIN change to no PIN", kPinOnly, "", "", kTokenWrongData},
  };
  const TokenProfile profile{.serial = kSerialBase + 3};
  SimulatedTokenOnReader sim(Reader(0), profile);
  std::string error;
  ASSERT_TRUE(sim.Insert(&error)) << error;
  const uint8_t a1 = AnswerReference(profile.firmware, 1);
  GroupList contacts;
  // An address that the PIN changes at the end of this test must leave in place, although their
  // request carries another one.
  contacts.email = "old@example.test";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case starts from the same personalised token, whatever the case before wrote to it.
    sim.token().WithState([&](TokenState& s) {
      s = Issued(profile, "Old Name");
      SetObject(s, kTagQuestion1, test::Text("First pet?"));
      SetReference(s, a1, Secret("Rex the dog"));
      SetObject(s, kTagGroupList2, EncodeGroupList(contacts));
    });
    NrUsbToken token;
    ASSERT_EQ(token.SelectToken(IdOf(profile)), kTokenOk);
    if (c.verified != kNothing) {
      ASSERT_EQ(token.VerifyPin(Secret(kPin)), kTokenOk);
    }
    if (c.verified == kPinAndAnswer) {
      ASSERT_EQ(token.VerifySecurityAnswer(Secret("Rex the dog"), 1), kTokenOk);
    }
    sim.token().ClearLog();

    PersonalizeRequest r;
    r.name = c.newName;
    r.pin = Secret(c.newPin);
    r.email = "new@example.test";
    EXPECT_EQ(token.Personalize(r), c.result);
    const bool written = c.result == kTokenOk;
    EXPECT_TRUE(HoldsValue(sim, kRefUserPin, written ? c.newPin : kPin));
    // A successful PIN change also counts as written, but its name is empty, so the old
    // description is still expected there.
    EXPECT_EQ(StoredText(sim, kTagDescription), written && !c.newName.empty() ? c.newName : "Old Name");
    if (c.result != kTokenOk) {
      EXPECT_TRUE(Commands(sim, kPutData).empty());
    }
  }

  {
    // This block builds on the state left by the last case above, which was refused, so the token
    // still has kPin, the old description and the old contact list.
    SCOPED_TRACE("a PIN change leaves the rest alone and the cache follows it");
    NrUsbToken token;
    ASSERT_EQ(token.SelectToken(IdOf(profile)), kTokenOk);
    ASSERT_EQ(token.VerifyPin(Secret(kPin)), kTokenOk);  // the last case changed nothing
    PersonalizeRequest r;
    r.pin = Secret("8642");
    // Without a name or a question the request counts as a PIN change, and Personalize returns
    // before it reaches the contact texts.
    r.email = "ignored@example.test";
    const uint64_t before = Now();
    ASSERT_EQ(token.Personalize(r), kTokenOk);
    // The PIN is not verified again in between. Personalize takes the current PIN from its cache,
    // so had the first change left 1357 there, the second would present it to a token that now
    // holds 8642.
    r.pin = Secret("9753");
    ASSERT_EQ(token.Personalize(r), kTokenOk) << "the second change starts from the new PIN";
    EXPECT_TRUE(HoldsValue(sim, kRefUserPin, "9753"));
    EXPECT_EQ(StoredText(sim, kTagQuestion1), "First pet?");
    EXPECT_TRUE(HoldsValue(sim, a1, "Rex the dog"));
    const Bytes list = Stored(sim, kTagGroupList2);
    EXPECT_EQ(DecodeGroupList(list.data(), list.size()).email, "old@example.test");
    TokenInfo info;
    token.GetTokenInfo(info, 7);
    EXPECT_EQ(info.description, "Old Name");
    EXPECT_GE(info.personalizedTime, before);
  }
}

TEST_F(PersonalizationRig, WithoutAnswersThePinAloneChangesThePinAndTheContactTexts) {
  const TokenProfile profile{.serial = kSerialBase + 9};
  SimulatedTokenOnReader sim(Reader(0), Fresh(profile));
  std::string error;
  ASSERT_TRUE(sim.Insert(&error)) << error;
  sim.token().WithState([](TokenState& s) { SetObject(s, kTagGroupList2, EncodeGroupList(GroupList{})); });
  const uint8_t a1 = AnswerReference(profile.firmware, 1);
  NrUsbToken token;
  ASSERT_EQ(token.SelectToken(IdOf(profile)), kTokenOk);
  PersonalizeRequest first;
  first.pin = Secret(kPin);
  first.name = "Desk";
  ASSERT_EQ(token.Personalize(first), kTokenOk);

  EXPECT_NE(token.WriteContactTexts("desk@example.test", "+1 555 0100"), kTokenOk) << "the PIN comes first";
  ASSERT_EQ(token.VerifyPin(Secret(kPin)), kTokenOk);
  // The first personalisation did present a value for answer 1, so its commands must be gone
  // before the log is searched for such attempts.
  sim.token().ClearLog();
  PersonalizeRequest change;
  // With no name and no question this is a PIN change, for which Personalize leaves kSessionAnswer
  // out of the session it opens.
  change.pin = Secret("8642");
  ASSERT_EQ(token.Personalize(change), kTokenOk);
  EXPECT_TRUE(HoldsValue(sim, kRefUserPin, "8642"));
  // The session opened here verifies the cached PIN, which by now has to be 8642 and no longer
  // kPin.
  ASSERT_EQ(token.WriteContactTexts("desk@example.test", "+1 555 0100"), kTokenOk);
  // The random answer was never presented (only asked whether it is
  // blocked), so no try of it was spent.
  for (const TokenSim::CommandRecord& r : Commands(sim, 0x20))
    EXPECT_TRUE(r.command.p2 != a1 || r.command.data.empty());
  const Bytes list = Stored(sim, kTagGroupList2);
  const GroupList contacts = DecodeGroupList(list.data(), list.size());
  EXPECT_EQ(contacts.email, "desk@example.test");
  EXPECT_EQ(contacts.phone, "+1 555 0100");
  EXPECT_EQ(StoredText(sim, kTagDescription), "Desk");
}

TEST_F(PersonalizationRig, GroupNamesAreWrittenOnlyInASessionWithPinAndAnswer) {
  const TokenProfile profile{.role = 0x81, .serial = kSerialBase + 10};
  TokenState state = Issued(profile, "Master Desk");
  SetObject(state, kTagQuestion1, test::Text("First pet?"));
  SetReference(state, AnswerReference(profile.firmware, 1), Secret("Rex the dog"));
  // The role byte 0x81 followed by the bytes of kSerialBase + 11, one above the serial of the
  // token itself.
  const TokenId group{0x81, 0x9E, 0x25, 0x00, 0x0B};
  TokenConfig config;
  config.groups = {{group, "Sales", 1}};
  SetObject(state, kTagTokenConfig, EncodeTokenConfig(config));
  SetObject(state, kTagGroupList2, EncodeGroupList(GroupList{}));
  SimulatedTokenOnReader sim(Reader(0), std::move(state));
  NrUsbToken token;
  ASSERT_NO_FATAL_FAILURE(Bind(sim, token));
  ASSERT_EQ(token.VerifyPin(Secret(kPin)), kTokenOk);
  const std::vector<GroupEntry> edited = {{group, "Field Sales", 0}};
  // UpdateGroupNames relies on a session opened by its caller: a verified PIN without BeginSession
  // is not enough.
  EXPECT_EQ(token.UpdateGroupNames(edited), kTokenPcscFailure) << "no session";
  EXPECT_TRUE(DecodeGroupList(Stored(sim, kTagGroupList2).data(), Stored(sim, kTagGroupList2).size()).entries.empty());
  ASSERT_EQ(token.BeginSession(kSessionPin), kTokenOk);
  EXPECT_EQ(token.UpdateGroupNames(edited), kTokenSecurityStatus) << "the PIN alone";
  EXPECT_EQ(token.EndSession(), kTokenOk);
  EXPECT_TRUE(DecodeGroupList(Stored(sim, kTagGroupList2).data(), Stored(sim, kTagGroupList2).size()).entries.empty());
  ASSERT_EQ(token.VerifySecurityAnswer(Secret("Rex the dog"), 1), kTokenOk);
  ASSERT_EQ(token.BeginSession(kSessionPin | kSessionAnswer), kTokenOk);
  // A nested level that gives 3 (no server approval here) leaves the
  // outer level's authentications standing.
  EXPECT_EQ(token.BeginSession(0x1D), kTokenSecurityStatus);
  EXPECT_EQ(token.UpdateGroupNames(edited), kTokenOk);
  // The nested level counts although its BeginSession gave 3, so it needs its own EndSession. That
  // call gives 1 while the outer level is still open, and the next one gives 0.
  EXPECT_EQ(token.EndSession(), 1);
  EXPECT_EQ(token.EndSession(), kTokenOk);
  const Bytes list = Stored(sim, kTagGroupList2);
  const GroupList written = DecodeGroupList(list.data(), list.size());
  // Fatal on purpose: the lines below read entry 0, which must exist.
  ASSERT_EQ(written.entries.size(), 1u);
  EXPECT_EQ(written.entries[0].name, "Field Sales");
  // The edited entry carries flag 0 while the configuration has 1 for this group, so this shows
  // that the written value is the one passed in.
  EXPECT_EQ(written.entries[0].flag, 0);
}

TEST_F(PersonalizationRig, ServerTokenIsRefused) {
  SimulatedTokenOnReader sim(Reader(0), TokenProfile{.role = kRoleServer, .serial = kSerialBase + 4});
  NrUsbToken token;
  ASSERT_NO_FATAL_FAILURE(Bind(sim, token));
  PersonalizeRequest r;
  // PIN and name satisfy the request rules, so the refusal can be put down to the token's type,
  // which Personalize checks before it looks at the request.
  r.pin = Secret("2468");
  r.name = "Server";
  EXPECT_EQ(token.Personalize(r), kTokenPcscFailure);
  EXPECT_TRUE(Commands(sim, kPutData).empty());
}

// --- InstallSlotKey -------------------------------------------------------------

TEST_F(PersonalizationRig, InstallsSlotKeysUnderPinAndManagementKey) {
  struct Case {
    const char* name;
    uint8_t firmware;
    uint8_t slot;
    bool pinVerified;
    TokenResult result;
  };
  // Firmware 111 and 112 lie on either side of the limit for the additional slots: slot 4 is
  // refused on the first, slot 23 accepted on the second. Without a verified PIN the session's own
  // result comes back and the card is not asked to install anything.
  const Case cases[] = {
      {"slot 1", 144, 1, true, kTokenOk},
      {"PIN not verified", 144, 1, false, kTokenSecurityStatus},
      {"slot 4 below firmware 112", 111, 4, true, kSlotOutOfRange},
      {"slot 23 from firmware 112", 112, 23, true, kTokenOk},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const TokenProfile profile{.serial = kSerialBase + 5, .firmware = c.firmware};
    SimulatedTokenOnReader sim(Reader(0), Issued(profile));
    NrUsbToken token;
    ASSERT_NO_FATAL_FAILURE(Bind(sim, token));
    if (c.pinVerified) {
      ASSERT_EQ(token.VerifyPin(Secret(kPin)), kTokenOk);
    }
    sim.token().ClearLog();

    SlotKeyRequest request;
    request.action = 2;
    // The algorithm has to suit the firmware of the case: RSA 1024 below kFirmwareNewReferences,
    // P-256 from there on.
    request.algorithm = c.firmware < kFirmwareNewReferences ? kPivAlgRsa1024 : kPivAlgEccP256;
    request.slot = c.slot;
    EXPECT_EQ(token.InstallSlotKey(request), c.result);
    EXPECT_EQ(Commands(sim, kGenerate).size(), c.result == kTokenOk ? 1u : 0u);
    if (c.result == kTokenOk) {
      // The request is also the output, and at least one of these two fields must have been
      // filled.
      EXPECT_FALSE(request.primeP.empty() && request.modulus.empty());
    }
  }
}

// --- GetRegistrationStatus ------------------------------------------------------

// The key the token's records are issued under: its identity key, held
// under its own id (a factory GrandMaster's, or what registration gave it).
void EnsureIdentityKey(TokenState& s) {
  SecretBuffer key;
  // A key already held is kept. Replacing it would make records already sealed under it useless,
  // and a token registered beforehand must go on with the key that registration gave it.
  if (!TokenSim::HeldKey(s, s.TokenId(), key)) TokenSim::HoldKey(s, s.TokenId(), KeyModel::RandomKey());
}

// What registering `target` under `master` leaves: the target's identity
// key and relayed-channel key, and its configuration with the three
// records (keyRecord1 is master's own record from its Master, if any).
void Register(TokenState& master, TokenState& target, const std::string& masterName,
              const Bytes& keyRecord1 = {}) {
  EnsureIdentityKey(master);
  const Bytes masterId = master.TokenId();
  SecretBuffer masterKey;
  // A failure here leaves just this function, which is why its callers check for fatal failures.
  ASSERT_TRUE(TokenSim::HeldKey(master, masterId, masterKey));
  // The link between both sides: the chain key goes sealed under the Master's identity key into
  // record 3, and the target holds the channel key derived from it. A Master that can open record
  // 3 therefore derives the same channel key, which is what CheckRegistration tests.
  const SecretBuffer chain = KeyModel::RandomKey();
  // A record starts with the id of the token whose key seals it; CheckRegistration compares that
  // leading id for record 1.
  Bytes record3 = masterId;
  const Bytes sealed = KeyModel::Seal(masterKey, nullptr, chain);
  record3.insert(record3.end(), sealed.begin(), sealed.end());
  TokenSim::HoldKey(target, KeyModel::kRelayedChannelId,
                    KeyModel::Derive(chain, KeyModel::kRelayedChannelId));
  const Bytes record2 = TokenSim::RegisterKeys(master, masterId, target, target.TokenId());
  // The copy into the configuration's fixed-size record below depends on this length.
  ASSERT_EQ(record2.size(), kKeyRecordSize);

  TokenConfig config;
  std::copy(record2.begin(), record2.end(), config.keyRecord2.begin());
  std::copy(record3.begin(), record3.end(), config.keyRecord3.begin());
  // CheckRegistration loads record 1 before record 3, provided its id is the checking token's
  // Master id. This is how a GrandMaster reaches the tokens of a Master it registered.
  if (!keyRecord1.empty()) std::copy(keyRecord1.begin(), keyRecord1.end(), config.keyRecord1.begin());
  config.masterName = masterName;
  SetObject(target, kTagTokenConfig, EncodeTokenConfig(config));
}

TEST_F(PersonalizationRig, TellsWhetherATokenIsRegisteredToThisMaster) {
  enum Setup { kToChecker, kToCheckersMaster, kToOtherMaster, kNever, kNoConfiguration, kChannelKeyLost };
  struct Case {
    const char* name;
    uint8_t checkerRole;
    uint8_t targetRole;
    Setup setup;
    bool pinVerified;
    TokenResult result;
    const char* text;
  };
  // Text and result come from different sources. The text repeats what the target says about
  // itself, the result tells whether the registered channel opened: a token of another Master
  // gives 6 and still names "Master Three". "N/A" is set at the start and stays when the call ends
  // before the check, as with an unverified PIN or a checker that is no Master.
  const Case cases[] = {
      {"user token of this Master", kRoleMaster, kRoleUser, kToChecker, true, kTokenOk,
       "Currently registered (Master One)"},
      {"user token of a Master this GrandMaster registered", kRoleGrandMaster, kRoleUser,
       kToCheckersMaster, true, kTokenOk, "Currently registered (Master Two)"},
      {"GrandMaster registered to this GrandMaster", kRoleGrandMaster, kRoleGrandMaster, kToChecker,
       true, kTokenOk, "Not registered"},
      {"user token of another Master", kRoleMaster, kRoleUser, kToOtherMaster, true, kNoRecordKey,
       "Currently registered (Master Three)"},
      {"user token never registered", kRoleMaster, kRoleUser, kNever, true, kNoRecordKey,
       "Not yet registered"},
      {"target without a configuration", kRoleMaster, kRoleUser, kNoConfiguration, true,
       kTokenPcscFailure, "N/A"},
      {"registered channel refused", kRoleMaster, kRoleUser, kChannelKeyLost, true, kNotRegistered,
       "Currently registered (Master One)"},
      {"Master's PIN not verified", kRoleMaster, kRoleUser, kToChecker, false, kTokenSecurityStatus,
       "N/A"},
      {"checker is a user token", kRoleUser, kRoleUser, kToChecker, true, kTokenPcscFailure, "N/A"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TokenState checker = Issued({.role = c.checkerRole, .serial = kSerialBase + 0x10}, "Master One");
    TokenState target = Issued({.role = c.targetRole, .serial = kSerialBase + 0x11});
    // Tokens that take part without being connected.
    TokenState between = Issued({.role = kRoleMaster, .serial = kSerialBase + 0x12});
    TokenState other = Issued({.role = kRoleMaster, .serial = kSerialBase + 0x13});
    switch (c.setup) {
      case kToChecker:
      case kChannelKeyLost:
        ASSERT_NO_FATAL_FAILURE(Register(checker, target, "Master One"));
        // Dropped after registering, so the records are intact and the checker can load the chain
        // key, but the target can no longer open the channel. That gives 15 rather than 6.
        if (c.setup == kChannelKeyLost) TokenSim::DropKey(target, KeyModel::kRelayedChannelId);
        break;
      // The braces are needed because betweenRecord is initialised here, and the later case labels
      // may not jump past an initialisation in the same scope.
      case kToCheckersMaster: {
        EnsureIdentityKey(checker);
        // Must come before Register: the record made here becomes the target's record 1, and the
        // target's own records have to be sealed under the identity key that the intermediate
        // Master holds after this step.
        const Bytes betweenRecord =
            TokenSim::RegisterKeys(checker, checker.TokenId(), between, between.TokenId());
        ASSERT_NO_FATAL_FAILURE(Register(between, target, "Master Two", betweenRecord));
        break;
      }
      case kToOtherMaster:
        // The checker gets a key of its own, so the expected refusal comes from a record sealed
        // for another Master and not from a checker without any key.
        EnsureIdentityKey(checker);
        ASSERT_NO_FATAL_FAILURE(Register(other, target, "Master Three"));
        break;
      case kNever:
        EnsureIdentityKey(checker);
        // An existing but unregistered configuration, which still gives valid information and the
        // text "Not yet registered". In the next case the object is absent, and the call ends
        // before any text is chosen.
        SetObject(target, kTagTokenConfig, EncodeTokenConfig(TokenConfig{}));
        break;
      case kNoConfiguration:
        EnsureIdentityKey(checker);
        break;
    }

    // The prepared states are moved into the simulated tokens, so all registering has to be
    // finished by now.
    SimulatedTokenOnReader checkerSim(Reader(0), std::move(checker));
    SimulatedTokenOnReader targetSim(Reader(1), std::move(target));
    NrUsbToken master, token;
    ASSERT_NO_FATAL_FAILURE(Bind(checkerSim, master));
    ASSERT_NO_FATAL_FAILURE(Bind(targetSim, token));
    if (c.pinVerified) {
      // The target's PIN is not verified in any case: GetRegistrationStatus opens a session on the
      // checking token alone.
      ASSERT_EQ(master.VerifyPin(Secret(kPin)), kTokenOk);
    }

    // A value that the call cannot produce, so a text left untouched would be noticed.
    std::string text = "unset";
    EXPECT_EQ(master.GetRegistrationStatus(token, &text), c.result);
    EXPECT_EQ(text, c.text);
    // Holds for the refused cases as well: the session level and the relayed channel on both cards
    // must be gone on every way out.
    EXPECT_EQ(Impl(master).sessionDepth, 0);
    EXPECT_EQ(Impl(master).card.channelMode, 0);
    EXPECT_EQ(Impl(token).card.channelMode, 0);
    // Runs the check a second time with the default null text, which also shows that the first
    // call left neither token in a state that changes the result.
    EXPECT_EQ(master.GetRegistrationStatus(token), c.result) << "without a text";
  }

  {
    SCOPED_TRACE("the same token on both sides");
    SimulatedTokenOnReader sim(Reader(0), Issued({.role = kRoleMaster, .serial = kSerialBase + 0x14}));
    NrUsbToken master, again;
    ASSERT_NO_FATAL_FAILURE(Bind(sim, master));
    // A second object bound to the token that the first one already uses. The two differ as
    // objects, so the second call below is caught by comparing token ids, the first by comparing
    // the objects.
    ASSERT_EQ(again.SelectToken(IdOf(sim.token().Profile())), kTokenOk);
    ASSERT_EQ(master.VerifyPin(Secret(kPin)), kTokenOk);
    std::string text;
    EXPECT_EQ(master.GetRegistrationStatus(master, &text), kTokenPcscFailure);
    EXPECT_EQ(text, "N/A");
    EXPECT_EQ(master.GetRegistrationStatus(again, &text), kTokenPcscFailure);
    EXPECT_EQ(text, "N/A");
  }
}

}  // namespace
}  // namespace Norvane
