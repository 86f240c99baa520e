// Token information on simulated tokens prepared for each kind of status:
// every flag word callers pass, on personalised and new tokens, with and
// without questions, Masters, GrandMasters, server tokens, with and without
// flash.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "core/token/card/groups.h"
#include "core/token/card/mass_storage.h"
#include "core/token/card/piv_slots.h"
#include "core/token/session/token_session_test_support.h"
#include "platform/settings.h"
#include "testing/token-sim/mass_storage.h"

namespace Norvane {
namespace {

using test::Bytes;
using test::SetObject;
using test::Text;
using TokenSim::AtrKind;
using TokenSim::FaultKind;
using TokenSim::SimulatedTokenOnReader;
using TokenSim::TokenProfile;
using TokenSim::TokenState;

// Prepares simulated tokens, inserts them into rig readers and compares what GetTokenInfo returns
// with expected values. Each Prepared row pairs a callback that fills the token's state with the
// results it should give. The first test runs the callers' flag words over the rows and works out
// from the flags which fields must stay at their defaults. The second checks one token in detail,
// and the third covers the cases where no session is opened or opening fails. The fixture sets the
// wording, so expected texts say "Acme Key" where the code has "USB token".
constexpr uint32_t kSerialBase = 0xFE5E1000;
// Has to equal the marker in token_info.cpp to the last character, trailing space included, or the
// text would show up as question 1.
constexpr const char* kDeclined = "No questions have been configured. ";
// The flag words the system's callers pass.
constexpr int kCallerFlags[] = {1,    2,    3,    6,    7,    8,     0x11,  0x12,  0x1A,
                                0x1B, 0x40, 0x42, 0x43, 0x53, 0x57,  0x62,  0x80,  0x82,
                                0x83, 0x8B, 0x92, 0x100, 0x113, 0x15A, 0x172, 0xD3};
// One of these bits is enough to make GetTokenInfo read the configuration, so an absent
// configuration makes the result invalid for all of them.
constexpr int kConfigFlags = kInfoRegistration | kInfoKeyRecords | kInfoGroups | kInfoOffline;

// The role becomes the first byte and the serial the other four: role 1 with serial 0xFE5E1002
// prints as 01-FE-5E-10-02.
TokenId Id(uint8_t role, uint32_t serial) {
  TokenId id;
  return MakeTokenId(id, serial, role);
}

// The id overwrites the first five bytes and the fill stays from byte 5 on, so that byte tells the
// tests which record they are looking at.
KeyRecordBytes Record(const TokenId& id, uint8_t fill) {
  KeyRecordBytes r;
  r.fill(fill);
  std::copy(id.begin(), id.end(), r.begin());
  return r;
}

// Lengths up to 127 take one byte, up to 255 the prefix 0x81 and one byte, and longer ones 0x82
// and two bytes, high byte first. A value of 3339 bytes is written as 82 0D 0B. Two length bytes
// limit the value to 65535.
Bytes Tlv(uint8_t tag, const Bytes& value) {
  Bytes out{tag};
  if (value.size() > 0xFF) out.insert(out.end(), {0x82, uint8_t(value.size() >> 8), uint8_t(value.size())});
  else if (value.size() > 0x7F) out.insert(out.end(), {0x81, uint8_t(value.size())});
  else out.push_back(uint8_t(value.size()));
  out.insert(out.end(), value.begin(), value.end());
  return out;
}

// One group for each outcome: A gets its name from the first list, B is renamed by the second, and
// C is never named.
const TokenId kGroupA = {0x81, 0, 0, 0x0A, 1}, kGroupB = {0x81, 0, 0, 0x0B, 2},
              kGroupC = {0x81, 0, 0, 0x0C, 3};

// A configuration that registers the token, with three groups (one named)
// and group lists that name one more and rename another.
void Register(TokenState& s, bool withGroups) {
  TokenConfig config;
  // The ids end in 99, 98 and 97 and the fills differ too, so records that were swapped or joined
  // in the wrong order are noticed.
  config.keyRecord3 = Record({0x81, 0xFE, 0x5E, 0x10, 0x99}, 0x33);
  config.keyRecord2 = Record({0x81, 0xFE, 0x5E, 0x10, 0x98}, 0x22);
  config.keyRecord1 = Record({0x82, 0xFE, 0x5E, 0x10, 0x97}, 0x11);
  config.masterName = "Desk Master";
  config.upperMasterName = "Head Office";
  config.offlineDisabled = 1;
  config.offlineDeadline = 1900000000;
  config.maxOfflineUses = 5;
  if (withGroups) config.groups = {{kGroupA, "", 1}, {kGroupB, "Beta", 1}, {kGroupC, "", 1}};
  SetObject(s, kTagTokenConfig, EncodeTokenConfig(config));
  // The lists are written even without groups. An empty list counts as present, whereas an absent
  // one would make the result invalid when groups are asked for.
  GroupList first, second;
  if (withGroups) {
    first.entries = {{kGroupA, "Alpha", 1}};
    second.entries = {{kGroupB, "Bravo", 1}};
    second.email = "holder@example.test";
    second.phone = "+1 555 0100";
  }
  SetObject(s, kTagGroupList1, EncodeGroupList(first));
  SetObject(s, kTagGroupList2, EncodeGroupList(second));
}

// An empty description still writes an object, which reads as "not yet personalized"; a null one
// writes none, which reads as "not available". The question tags are taken to be consecutive.
void Personalize(TokenState& s, const char* description, std::array<const char*, 3> questions) {
  if (description != nullptr) SetObject(s, kTagDescription, Text(description));
  for (int n = 0; n < 3; ++n) SetObject(s, kTagQuestion1 + n, Text(questions[n]));
}

// Empty PIV objects read like absent ones but, unlike failed reads, stay in
// the channel's cache: later words in the same session cost no command.
void EmptyPivObjects(TokenState& s) {
  SetObject(s, kTagChuid, {});
  // Both tag schemes are filled because the firmware decides which one GetTokenInfo reads: 24
  // extended slots or 4 standard ones.
  for (uint8_t slot = 0; slot < kInfoCertificateSlots; ++slot) {
    SetObject(s, SlotCertificateTag(slot, true), {});
    if (slot < kStandardSlots) SetObject(s, SlotCertificateTag(slot, false), {});
  }
}

// A token prepared for one kind of status, and what its information shows.
struct Prepared {
  const char* name;
  TokenProfile profile;
  std::function<void(TokenState&)> prepare;
  std::string typeName;
  std::string status;  // with flags 2 or 4
  bool personalized;
  std::array<std::string, 3> questions;
  bool noQuestions;
  uint64_t personalizedTime;
  // False makes valid false for the configuration flags and leaves the registration fields at
  // their defaults.
  bool configPresent;
  bool groupListsPresent;
  // Can be non-zero without a configuration: a user token returns two records of 53 bytes, 106 in
  // all, either way.
  size_t keyRecords;  // bytes, with flag 0x20
  std::vector<std::string> groups;
  uint8_t certificates;
  std::array<int32_t, 3> flash;  // size A, size B, mode value, with flag 8
  TokenId masterId{};            // zero: the token's own id
};

// The first row is also the token that DetailsOfOneRegisteredToken checks in detail, so it must
// stay first or that test must change with it.
std::vector<Prepared> PreparedTokens() {
  // The content is arbitrary: reading counts a certificate when its value is not empty.
  const auto certificate = Bytes{0x70, 0x03, 0x01, 0x02, 0x03};
  return {
      {"user, personalised, with questions",
       TokenProfile{.serial = kSerialBase + 1},
       [=](TokenState& s) {
         // Comes before the certificates are set, because it empties every slot and would wipe
         // them.
         EmptyPivObjects(s);
         Personalize(s, "Alice", {"Pet?", "", "City?"});
         test::SetTries(s, 0xA4, 0);  // answer 3 blocked: its question is not shown
         // The seven bytes are expected back as 0x65432100: they form the upper part of the value
         // and the lowest byte is zero.
         SetObject(s, kTagPinTime, {0, 0, 0, 0, 0x65, 0x43, 0x21});
         Register(s, true);
         SetObject(s, SlotCertificateTag(0, true), certificate);
         // An empty object must not be counted, so slots 0, 5 and 23 give the expected 3.
         SetObject(s, SlotCertificateTag(1, true), {});
         SetObject(s, SlotCertificateTag(5, true), certificate);
         SetObject(s, SlotCertificateTag(23, true), certificate);
       },
       "Norvane", "Norvane - Alice", true, {"Pet?", "", ""}, false, 0x65432100, true, true, 106,
       {"Alpha", "Bravo"}, 3, {0, 0, 0}},
      {"user, new, no questions",
       TokenProfile{.serial = kSerialBase + 2},
       [](TokenState& s) { Personalize(s, "", {"", "", ""}); },
       "Norvane", "Norvane - Not yet personalized. 01-FE-5E-10-02", false, {"", "", ""}, false, 0,
       false, false, 106, {}, 0, {0, 0, 0}},
      {"user with flash, questions declined",
       TokenProfile{.serial = kSerialBase + 3, .firmware = 114},
       [](TokenState& s) {
         EmptyPivObjects(s);
         // The marker is cleared from question 1, so all three questions come back empty, yet
         // noQuestions is expected false: declining differs from having no question objects filled
         // in.
         Personalize(s, "Carol", {kDeclined, "", ""});
         Register(s, false);
         // The expected sizes are (0x800000 - 129) / 1024 = 8191, rounded down, and 0xF800 / 1024
         // = 62.
         TokenSim::GiveFlash(s, 0x800000);
         SetObject(s, kTagFlashLayout, CurrentDefaultLayout());
       },
       "Norvane", "Norvane - Carol", true, {"", "", ""}, false, 0, true, true, 106, {}, 0,
       {(0x800000 - 129) / 1024, 0xF800 / 1024, 1}},
      {"Master, a duplicate",
       TokenProfile{.role = kRoleMaster, .serial = kSerialBase + 4},
       [](TokenState& s) {
         EmptyPivObjects(s);
         Personalize(s, "Master One", {"", "", ""});
         // Differs from the token's own id, which ends in 04, so the test can tell whether
         // masterId was read from this object.
         SetObject(s, kTagMasterId, {0x81, 0xFE, 0x5E, 0x10, 0x44});
         Register(s, false);
         // Adds 3339 bytes to the two key records: 106 + 3339 = 3445.
         SetObject(s, kTagMasterRecord, Tlv(0x79, Tlv(0x80, Bytes(kMasterRecordSize, 0x5A))));
       },
       "Master", "Master - Master One", true, {"", "", ""}, true, 0, true, true, 3445, {}, 0,
       {0, 0, 0}, {0x81, 0xFE, 0x5E, 0x10, 0x44}},
      {"GrandMaster, new",
       TokenProfile{.role = kRoleGrandMaster, .serial = kSerialBase + 5},
       [](TokenState& s) {
         EmptyPivObjects(s);
         Personalize(s, "", {"", "", ""});
         // Registered, but keyRecords is expected empty because only user and Master tokens return
         // it; record82 is still filled, as it does not depend on the type.
         Register(s, false);
       },
       "GrandMaster", "GrandMaster - Not yet personalized. 82-FE-5E-10-05", false, {"", "", ""},
       false, 0, true, true, 0, {}, 0, {0, 0, 0}},
      {"server token",
       TokenProfile{.role = kRoleServer, .serial = kSerialBase + 6},
       [](TokenState& s) {
         EmptyPivObjects(s);
         // An empty description does not stop a server token from counting as personalized, and
         // with three empty questions noQuestions is then true.
         Personalize(s, "", {"", "", ""});
       },
       "Server Token", "Server Token - 80-FE-5E-10-06", true, {"", "", ""}, true, 0, false, false,
       0, {}, 0, {0, 0, 0}},
      {"plain card, older firmware, no description",
       TokenProfile{.serial = kSerialBase + 7, .model = 2, .firmware = 111, .atr = AtrKind::Plain},
       [=](TokenState& s) {
         // Personalize is not called, so there is no description object and the status is the bare
         // "not available" text without a type name in front.
         EmptyPivObjects(s);
         // Firmware 111 is below the extended-slot limit, so only a certificate under the standard
         // tag is found.
         SetObject(s, SlotCertificateTag(0, false), certificate);
         SetObject(s, SlotCertificateTag(5, true), certificate);  // beyond the four slots
         TokenSim::GiveFlash(s, 0x800000);  // not shown below firmware 114
       },
       "Acme Key", "Acme Key description is not available.", false, {"", "", ""}, false, 0, false,
       false, 106, {}, 1, {0, 0, 0}},
  };
}

// The wording is shared state outside the fixture, so TearDown resets it for later tests. It runs
// even when an assertion in SetUp fails, while the test body is then skipped.
class TokenInfoRig : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(test::HaveRigReaders(test::rig_readers::kSession));
    ASSERT_TRUE(SetTokenWording("Acme Key", "Acme Security Key"));
  }
  void TearDown() override { SetTokenWording("", ""); }

  static size_t Reader(int i) { return test::RigReader(test::rig_readers::kSession, i); }
};

// Each row gets a fresh simulator and token object. The simulator is declared first, so it is
// destroyed last and outlives the session that uses it.
TEST_F(TokenInfoRig, EveryCallerFlagWordOnEveryKindOfToken) {
  std::string defaultVault;
  // No row sets a vault server, so this setting is the expected value for every word with the
  // offline flag, even on tokens without a configuration.
  ASSERT_EQ(settings::ReadPublicText("vault.default_server", defaultVault), 0u);
  for (const Prepared& p : PreparedTokens()) {
    SCOPED_TRACE(p.name);
    SimulatedTokenOnReader sim(Reader(p.profile.role == 1 ? 0 : 1), p.profile);
    // The state has to be in place before Insert, so that selecting the token already sees it.
    sim.token().WithState(p.prepare);
    std::string error;
    ASSERT_TRUE(sim.Insert(&error)) << error;
    const TokenId id = Id(p.profile.role, p.profile.serial);
    NrUsbToken token;
    ASSERT_EQ(token.SelectToken(id), kTokenOk);
    // One outer session for all the words: each reads in a nested one, and
    // objects read before come from the channel's cache.
    TokenSessionGuard session(token, 0);
    ASSERT_EQ(session.result(), kTokenOk);

    for (int flags : kCallerFlags) {
      SCOPED_TRACE(testing::Message() << "flags 0x" << std::hex << flags);
      TokenInfo info;
      token.GetTokenInfo(info, flags);
      // Asking for questions alone also fills the description and status, so either flag counts as
      // described.
      const bool described = (flags & (kInfoDescription | kInfoQuestions)) != 0;
      const bool config = (flags & kConfigFlags) != 0;
      // For the new user token, word 0x02 expects valid and 0x40 does not, as neither its
      // configuration nor its group lists exist.
      const bool valid = (!config || p.configPresent) &&
                         ((flags & kInfoGroups) == 0 || p.groupListsPresent);

      EXPECT_EQ(info.valid, valid);
      EXPECT_EQ(info.tokenId, id);
      EXPECT_EQ(info.masterId, IsNullTokenId(p.masterId) ? id : p.masterId);
      EXPECT_EQ(info.type, static_cast<int32_t>(TokenTypeOfRole(p.profile.role)));
      EXPECT_EQ(info.firmwareVersion, p.profile.firmware);
      EXPECT_EQ(info.typeName, p.typeName);
      EXPECT_EQ(info.authFlags, 0);
      // Without a description flag the initial text stays, although the session opened and valid
      // may be true.
      EXPECT_EQ(info.statusText, described ? p.status : "Acme Key not found.");
      EXPECT_EQ(info.personalized, described && p.personalized);
      const bool asked = (flags & kInfoQuestions) != 0;
      const std::array<std::string, 3> noQuestions{};
      EXPECT_EQ(info.questions, asked ? p.questions : noQuestions);
      EXPECT_EQ(info.noQuestions, asked && p.noQuestions);
      EXPECT_EQ(info.personalizedTime, asked ? p.personalizedTime : 0);

      const bool flash = (flags & kInfoFlash) && p.profile.firmware >= 114;
      EXPECT_EQ(info.flashSizeA, flash ? p.flash[0] : 0);
      EXPECT_EQ(info.flashSizeB, flash ? p.flash[1] : 0);
      EXPECT_EQ(info.flashModeValue, flash ? p.flash[2] : 0);

      const bool registered = config && p.configPresent;
      EXPECT_EQ(info.registered, registered);
      EXPECT_EQ(info.masterName, registered ? "Desk Master" : "");
      EXPECT_EQ(info.upperMasterName, registered ? "Head Office" : "");
      const bool offline = (flags & kInfoOffline) != 0;
      EXPECT_EQ(info.vaultServer, offline ? defaultVault : "");
      EXPECT_EQ(info.offlineDisabled, offline && registered ? 1 : 0);
      EXPECT_EQ(info.offlineMaxUses, offline && registered ? 5 : 0);
      EXPECT_EQ(info.keyRecords.size(), (flags & kInfoKeyRecords) ? p.keyRecords : 0);
      // Unlike keyRecords this needs a configuration, because without one the record's id is null
      // and nothing is copied.
      EXPECT_EQ(info.record82.size(), (flags & kInfoKeyRecords) && registered ? kKeyRecordSize : 0);

      std::vector<std::string> groups;
      for (const GroupEntry& g : info.groups) groups.push_back(g.name);
      EXPECT_EQ(groups, (flags & kInfoGroups) ? p.groups : std::vector<std::string>{});
      // The one left over is group C; A has moved to the named groups through the first list.
      EXPECT_EQ(info.unnamedGroups.size(), (flags & kInfoGroups) && !p.groups.empty() ? 1u : 0u);
      EXPECT_EQ(info.contactEmail, (flags & kInfoGroups) && !p.groups.empty() ? "holder@example.test" : "");
      EXPECT_EQ(info.certificateCount, (flags & kInfoCertificates) ? p.certificates : 0);
    }
  }
}

// Flags 0x1FF set all nine bits, so every Read helper works on the same TokenInfo and none may
// disturb what another has filled in.
TEST_F(TokenInfoRig, DetailsOfOneRegisteredToken) {
  const Prepared p = PreparedTokens()[0];
  SimulatedTokenOnReader sim(Reader(0), p.profile);
  sim.token().WithState(p.prepare);
  std::string error;
  ASSERT_TRUE(sim.Insert(&error)) << error;
  NrUsbToken token;
  ASSERT_EQ(token.SelectToken(Id(p.profile.role, p.profile.serial)), kTokenOk);

  TokenInfo info;
  token.GetTokenInfo(info, 0x1FF);
  ASSERT_TRUE(info.valid);
  EXPECT_EQ(info.record83Id, (TokenId{0x81, 0xFE, 0x5E, 0x10, 0x98}));
  EXPECT_EQ(info.record82Id, (TokenId{0x82, 0xFE, 0x5E, 0x10, 0x97}));
  ASSERT_EQ(info.keyRecords.size(), 2 * kKeyRecordSize);
  EXPECT_EQ(info.keyRecords[0], 0x81);
  // Byte 5 is the first one after the five-byte id, so it holds the fill given to Record.
  EXPECT_EQ(info.keyRecords[5], 0x33) << "record 84 first";
  EXPECT_EQ(info.keyRecords[kKeyRecordSize + 5], 0x22) << "then 83";
  EXPECT_EQ(info.record82[5], 0x11);
  EXPECT_EQ(info.offlineDeadline, 1900000000u);
  ASSERT_EQ(info.groups.size(), 2u);
  EXPECT_EQ(info.groups[0].id, kGroupA) << "unnamed in the configuration, named in the first list";
  EXPECT_EQ(info.groups[1].id, kGroupB) << "renamed by the second list";
  ASSERT_EQ(info.unnamedGroups.size(), 1u);
  EXPECT_EQ(info.unnamedGroups[0].id, kGroupC);
  EXPECT_EQ(info.contactPhone, "+1 555 0100");
  EXPECT_FALSE(info.hasPivObjects);
  for (size_t slot = 0; slot < kInfoCertificateSlots; ++slot)
    EXPECT_EQ(info.certificates[slot].empty(), slot != 0 && slot != 5 && slot != 23) << slot;
  // The reported slot count is 0 even though three certificates were just found: it depends on the
  // model, not on what was read.
  EXPECT_EQ(info.certificateSlots, 0) << "a brand-model card";
  EXPECT_TRUE(info.brandModel);
}

// The steps share one token object and one TokenInfo and depend on their order: unbound, bound,
// session refused, card removed. Reusing info also shows that each call replaces all of it.
TEST_F(TokenInfoRig, WithoutCardOrSession) {
  NrUsbToken token;
  TokenInfo info;
  token.GetTokenInfo(info, 0);
  EXPECT_EQ(info.type, kInfoTypeNone);
  EXPECT_FALSE(info.valid);
  EXPECT_EQ(info.statusText, "Acme Key not found.");
  EXPECT_EQ(info.typeName, "Acme Key");

  // Flags 0 on a bound token: what the object knows, without a command.
  SimulatedTokenOnReader sim(Reader(2), TokenProfile{.role = 0xF5, .serial = kSerialBase + 8,
                                                     .model = 3, .firmware = 111, .atr = AtrKind::Quillor});
  std::string error;
  ASSERT_TRUE(sim.Insert(&error)) << error;
  ASSERT_EQ(token.SelectToken(Id(0xF5, kSerialBase + 8)), kTokenOk);
  // Inserting and selecting send commands of their own, so the log is cleared to leave only what
  // GetTokenInfo would send.
  sim.token().ClearLog();
  token.GetTokenInfo(info, 0);
  EXPECT_TRUE(sim.token().CommandLog().empty());
  // Role 0xF5 has the high nibble 0xF0, which the path without a card reports as reserved.
  EXPECT_EQ(info.type, kInfoTypeReserved);
  EXPECT_EQ(info.typeName, "Quillor");
  EXPECT_EQ(info.certificateSlots, 4);
  EXPECT_EQ(info.typeCode, 1);
  EXPECT_FALSE(info.valid);

  // A token whose channel key is missing is not provisioned correctly.
  sim.token().InjectFault({.kind = FaultKind::StatusWord, .ins = 0xE6, .statusWord = 0x6A88});
  token.GetTokenInfo(info, kInfoDescription);
  EXPECT_FALSE(info.valid);
  EXPECT_EQ(info.statusText, "The connected Acme Key is not provisioned correctly.");

  // A token that has gone: the initial texts.
  ASSERT_TRUE(sim.Remove(&error)) << error;
  // The session now fails in another way, so the text returns to the initial one and the earlier
  // "not provisioned" wording must be gone.
  token.GetTokenInfo(info, kInfoDescription);
  EXPECT_FALSE(info.valid);
  EXPECT_EQ(info.statusText, "Acme Key not found.");
  // The reserved type from the flags 0 call must not remain; a failed session leaves the type
  // unknown.
  EXPECT_EQ(info.type, 0);
}

}  // namespace
}  // namespace Norvane
