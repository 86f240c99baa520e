// Data objects, the configuration record, type names, PINs, answers, the
// management key and the offline-use counter on simulated tokens in the
// rig's readers.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <span>
#include <string>

#include "core/token/card/rig_test_support.h"
#include "core/token/card/token_card.h"
#include "testing/token-sim/rig.h"

namespace Norvane {
namespace {

using Bytes = std::vector<uint8_t>;
using test::StoredObject;
using test::StoreObject;
using TokenSim::AtrKind;
using TokenSim::CommandContext;
using TokenSim::CommandRecord;
using TokenSim::Commands;
using TokenSim::RigReaders;
using TokenSim::SimulatedToken;
using TokenSim::SimulatedTokenOnReader;
using TokenSim::TokenProfile;
using TokenSim::TokenState;

// Rig readers 6 and 7: the transport tests keep to the lower ones.
const size_t kReaderA = test::RigReader(test::rig_readers::kTokenObjects, 0);
// The counter test holds tokens in both readers at once, so the two constants must name different
// readers.
const size_t kReaderB = test::RigReader(test::rig_readers::kTokenObjects, 1);
constexpr uint8_t kVerify = 0x20, kChangeReference = 0x24, kGeneralAuthenticate = 0x87,
                  kGetData = 0xCB, kPutData = 0xDB, kRandom = 0xE5, kState = 0xED;

// The length is counted in bytes, not characters, so an accented letter in UTF-8 takes two. The
// PIN length cases depend on this.
SecretBuffer Secret(std::string_view text) { return SecretBuffer(text.data(), text.size()); }

Bytes Text(std::string_view text) { return Bytes(text.begin(), text.end()); }

// The data-object tag a GET DATA or PUT DATA named.
uint32_t ObjectTag(const CommandRecord& r) {
  // The data field starts with 5C 03 and then the three tag bytes, high byte first: 5C 03 5F C5 02
  // gives 0x5FC502. The two leading bytes are not checked, and a field too short to hold a tag
  // gives 0 instead of a read past its end.
  const Bytes& d = r.command.data;
  return d.size() < 5 ? 0 : uint32_t{d[2]} << 16 | uint32_t{d[3]} << 8 | d[4];
}

// The test channel: a marker byte in front of the plain APDU one way, a
// 16-byte IV in front of every reply piece the other.
constexpr uint8_t kChannelMarker = 0x56;
constexpr size_t kChannelIv = 16;

// Gives the simulated token instruction E9, the token's half of the test channel. It strips the
// marker, runs the rest as an ordinary APDU and sends the reply back in pieces with an IV in
// front. The inner commands still show up in the log, so tests can count GET DATA and PUT DATA
// with the channel open.
void AddTestEnvelope(SimulatedToken& token) {
  token.SetCommand(0xE9, TokenSim::kNeedsApplet | TokenSim::kOwnChaining,
                   [](CommandContext& ctx, const TokenSim::Command& c) {
                     // Five bytes are the marker plus the four header bytes CLA, INS, P1 and P2,
                     // the shortest APDU there is. Anything shorter or unmarked is answered with
                     // an error and runs nothing.
                     if (c.data.size() < 5 || c.data[0] != kChannelMarker)
                       return TokenSim::Status(TokenSim::sw::kWrongData);
                     TokenSim::Reply r = ctx.runApdu(std::span(c.data).subspan(1));
                     // This must stay equal to the number of bytes wrapPiece adds below, which is
                     // why both use the same constant.
                     r.wrapOverhead = kChannelIv;
                     r.wrapPiece = [](std::span<const uint8_t> piece) {
                       // The filler value does not matter: the card side cuts these bytes off
                       // without looking at them.
                       Bytes out(kChannelIv, 0xEE);
                       out.insert(out.end(), piece.begin(), piece.end());
                       return out;
                     };
                     return r;
                   });
}

// The card's half of the test channel. The token must already have the handler from
// AddTestEnvelope, or the wrapped commands find nothing to unwrap them. The current hooks are
// copied and only wrap and unwrap replaced, so other hooks already set stay in place.
void OpenTestChannel(TokenCard& card) {
  card.channelMode = 1;
  CardHooks hooks = card.hooks();
  hooks.wrap = [](Bytes& apdu) {
    apdu.insert(apdu.begin(), kChannelMarker);
    return kTokenOk;
  };
  hooks.unwrap = [](Bytes& reply) {
    // A valid reply holds at least the IV and a two-byte status word, 18 bytes. A bare status word
    // such as 6A 80 is therefore refused, and the erase below cannot run past the end.
    if (reply.size() < kChannelIv + 2) return kTokenStatusWord;
    reply.erase(reply.begin(), reply.begin() + kChannelIv);
    return kTokenOk;
  };
  card.SetHooks(std::move(hooks));
}

// Shared setup for these tests. Connect is a void function because ASSERT macros need one, and a
// failed ASSERT only leaves the function it stands in. That is why callers wrap Connect in
// ASSERT_NO_FATAL_FAILURE; without it a test would go on with an unconnected card.
class TokenObjectsRig : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(test::HaveRigReaders(test::rig_readers::kTokenObjects));
  }

  // Inserts the token, connects `card` to its reader and selects the applet.
  static void Connect(SimulatedTokenOnReader& sim, TokenCard& card) {
    ASSERT_NO_FATAL_FAILURE(test::InsertAndConnect(sim, card));
    ASSERT_EQ(card.SelectApplet(), kTokenOk);
    // Drops the commands of connecting and selecting, so that later counts start from what the
    // test itself sends.
    sim.token().ClearLog();
  }
};

TEST_F(TokenObjectsRig, DataObjectsReadAndWrite) {
  SimulatedTokenOnReader sim(kReaderA, TokenProfile{.serial = 0x0A0B0C0D});
  TokenCard card;
  ASSERT_NO_FATAL_FAILURE(Connect(sim, card));

  // The odd starting value makes it visible that a failed read does not touch the caller's buffer.
  Bytes value = {0x77};
  EXPECT_EQ(card.GetData(kTagDescription, value), 2) << "absent";
  EXPECT_EQ(value, Bytes{0x77}) << "left unchanged";
  EXPECT_EQ(card.PutDataString(kTagDescription, "Desk 4"), 3) << "needs a verification";
  EXPECT_FALSE(card.IsPersonalized());

  ASSERT_EQ(card.VerifyUserPin(SecretBuffer()), kTokenOk) << "factory PIN: empty";
  ASSERT_EQ(card.PutDataString(kTagDescription, "Desk 4"), kTokenOk);
  std::string text;
  EXPECT_EQ(card.GetDataString(kTagDescription, text), kTokenOk);
  EXPECT_EQ(text, "Desk 4");
  EXPECT_TRUE(card.IsPersonalized());
  EXPECT_EQ(StoredObject(sim, "do.5fc502"), Text("Desk 4"));
  // The refused write reached the token too, so the log holds two PUT DATA commands and index 1 is
  // the accepted one. Its data is the tag list 5C 03 5F C5 02, then 53 with the length 06 and the
  // six characters.
  ASSERT_EQ(Commands(sim, kPutData).size(), 2u);
  EXPECT_EQ(Commands(sim, kPutData)[1].command.data,
            (Bytes{0x5C, 0x03, 0x5F, 0xC5, 0x02, 0x53, 0x06, 'D', 'e', 's', 'k', ' ', '4'}));

  // PIN time stamps: trailing zero bytes are not stored.
  struct {
    // The stamp is stored high byte first in eight bytes, less its trailing zeros. 0x65432100 is
    // 00 00 00 00 65 43 21 00, so seven bytes remain. A stamp of 0 loses all eight and leaves an
    // empty object, which must read back as 0.
    uint64_t time;
    Bytes stored;
  } stamps[] = {{0, {}},
                {0x65432100, {0, 0, 0, 0, 0x65, 0x43, 0x21}},
                {0x0102030405060708, {1, 2, 3, 4, 5, 6, 7, 8}}};
  for (const auto& s : stamps) {
    SCOPED_TRACE(s.time);
    ASSERT_EQ(card.WritePersonalizedTime(s.time), kTokenOk);
    EXPECT_EQ(StoredObject(sim, "do.5fc50a"), s.stored);
    // Starts at 1 so that the zero stamp passes only if the read really sets the result.
    uint64_t back = 1;
    EXPECT_EQ(card.ReadPersonalizedTime(back), kTokenOk);
    EXPECT_EQ(back, s.time);
  }

  // The Master id: the token's own until the object holds one.
  EXPECT_EQ(*card.GetMasterId(), card.tokenId);
  const TokenId source = {0x81, 0, 0, 0, 0x42};
  ASSERT_EQ(card.PutData(kTagMasterId, Bytes(source.begin(), source.end())), kTokenOk);
  EXPECT_TRUE(IsNullTokenId(card.masterId)) << "read again on next use";
  EXPECT_EQ(*card.GetMasterId(), source);

  // PIV objects: an issued CHUID (signature or expiry), else certificates when deep.
  struct {
    // The CHUID rows are tag, length, value. 3E 01 00 is a signature of one byte and counts,
    // though the byte is zero; 3E 00 has no content and does not. An expiry of eight digits
    // counts, while the two characters "00" do not. A certificate alone is found only by the deep
    // check.
    const char* name;
    Bytes chuid;
    Bytes certificate;
    bool shallow, deep;
  } piv[] = {
      {"nothing", {}, {}, false, false},
      {"signed CHUID", {0x30, 0x01, 0xAA, 0x3E, 0x01, 0x00}, {}, true, true},
      {"unsigned CHUID with expiry", {0x35, 0x08, '2', '0', '3', '0', '0', '1', '0', '1'}, {}, true, true},
      {"empty signature, zero expiry", {0x35, 0x02, '0', '0', 0x3E, 0x00}, {}, false, false},
      {"certificate only", {}, {0x70, 0x01, 0x01}, false, true},
  };
  for (const auto& p : piv) {
    SCOPED_TRACE(p.name);
    // Edits the token's state directly, because a PUT DATA to the CHUID would need the management
    // key. Both objects are erased first so that no row inherits from the one before.
    sim.token().WithState([&](TokenState& s) {
      s.values.erase("do.5fc102");
      s.values.erase("do.5fc10a");
      if (!p.chuid.empty()) s.values["do.5fc102"] = p.chuid;
      if (!p.certificate.empty()) s.values["do.5fc10a"] = p.certificate;
    });
    EXPECT_EQ(card.HasPivObjects(false), p.shallow);
    EXPECT_EQ(card.HasPivObjects(true), p.deep);
  }
}

TEST_F(TokenObjectsRig, ATokenWithoutAFlashLayoutHasNothingToUpgrade) {
  // Turning emptyIssuedObjects off leaves the layout and counter objects absent, so reads give
  // kTokenNotFound instead of an empty value.
  SimulatedTokenOnReader sim(kReaderA, TokenProfile{.serial = 0x0A0B0C0E, .emptyIssuedObjects = false});
  TokenCard card;
  ASSERT_NO_FATAL_FAILURE(Connect(sim, card));
  Bytes value;
  EXPECT_EQ(card.GetData(kTagFlashLayout, value), kTokenNotFound);
  EXPECT_EQ(card.GetData(kTagOfflineCounter, value), kTokenNotFound);
  ASSERT_EQ(card.VerifyUserPin(SecretBuffer()), kTokenOk);
  sim.token().ClearLog();
  // A missing layout counts as success, not as an error: the caller gets kTokenOk and the token is
  // left as it was.
  EXPECT_EQ(card.UpgradeMassStorageLayout(), kTokenOk);
  EXPECT_TRUE(Commands(sim, kPutData).empty()) << "nothing written";
}

TEST_F(TokenObjectsRig, CacheWorksWhileTheChannelIsOpen) {
  SimulatedTokenOnReader sim(kReaderB);
  AddTestEnvelope(sim.token());
  TokenCard card;
  ASSERT_NO_FATAL_FAILURE(Connect(sim, card));
  ASSERT_EQ(card.VerifyUserPin(SecretBuffer()), kTokenOk);
  StoreObject(sim, "do.5fc503", Text("First pet?"));
  // Counts the GET DATA commands for one tag. The log is fetched anew on each call, so the number
  // keeps growing until the next ClearLog, and a count that stays the same proves the cache
  // answered.
  auto reads = [&](uint32_t tag) {
    const auto gets = Commands(sim, kGetData);
    return std::count_if(gets.begin(), gets.end(), [tag](const CommandRecord& r) { return ObjectTag(r) == tag; });
  };
  auto writes = [&] { return Commands(sim, kPutData).size(); };

  Bytes value;
  sim.token().ClearLog();
  EXPECT_EQ(card.GetData(kTagQuestion1, value), kTokenOk);
  EXPECT_EQ(card.GetData(kTagQuestion1, value), kTokenOk);
  EXPECT_EQ(reads(kTagQuestion1), 2) << "channel closed: no cache";
  EXPECT_TRUE(card.dataObjectCache.empty());

  // The earlier reads cached nothing, so with the channel open the first read must still go to the
  // card. Only the second is served from memory, hence one GET DATA for two calls.
  OpenTestChannel(card);
  sim.token().ClearLog();
  EXPECT_EQ(card.GetData(kTagQuestion1, value), kTokenOk);
  EXPECT_EQ(card.GetData(kTagQuestion1, value), kTokenOk);
  EXPECT_EQ(value, Text("First pet?"));
  EXPECT_EQ(reads(kTagQuestion1), 1);
  ASSERT_FALSE(Commands(sim, 0xE9).empty()) << "ran through the envelope";

  // Writing the value just read costs nothing; a new one is written and served from the cache.
  EXPECT_EQ(card.PutData(kTagQuestion1, value), kTokenOk);
  // PutData compares the new value with the cached one and skips the card when they match.
  EXPECT_EQ(writes(), 0u);
  EXPECT_EQ(card.PutDataString(kTagQuestion1, "First car?"), kTokenOk);
  EXPECT_EQ(writes(), 1u);
  EXPECT_EQ(card.GetData(kTagQuestion1, value), kTokenOk);
  EXPECT_EQ(value, Text("First car?"));
  // Still the single read made since the log was cleared: the write put the new text in the cache,
  // and the read after it did not ask the card.
  EXPECT_EQ(reads(kTagQuestion1), 1);

  // A refused write leaves nothing cached: the next read asks the card.
  EXPECT_EQ(card.PutData(kTagChuid, Bytes{0x30, 0x00}), 3) << "needs the management key";
  EXPECT_EQ(card.dataObjectCache.count(kTagChuid), 0u);
  EXPECT_EQ(card.GetData(kTagChuid, value), 2);
  EXPECT_EQ(reads(kTagChuid), 1);

  // The identity object is never cached; writing it selects the applet again.
  StoreObject(sim, "do.5fc520", Bytes{1, 2, 3});
  EXPECT_EQ(card.GetData(kTagIdentity, value), kTokenOk);
  EXPECT_EQ(card.GetData(kTagIdentity, value), kTokenOk);
  EXPECT_EQ(reads(kTagIdentity), 2);
  ASSERT_EQ(card.AuthenticateManagementKey(), kTokenOk);
  sim.token().ClearLog();
  // These are the bytes the object already holds, yet one PUT DATA goes out, because there is no
  // cached copy to compare with. The A4 counted below is the SELECT that follows the write.
  EXPECT_EQ(card.PutData(kTagIdentity, Bytes{1, 2, 3}), kTokenOk);
  EXPECT_EQ(writes(), 1u);
  EXPECT_EQ(Commands(sim, 0xA4).size(), 1u);
  EXPECT_EQ(card.dataObjectCache.count(kTagIdentity), 0u);

  // Closed again: the cache is not consulted; emptied, it is gone.
  card.channelMode = 0;
  sim.token().ClearLog();
  EXPECT_EQ(card.GetData(kTagQuestion1, value), kTokenOk);
  // The question was read and written through the open channel before, but with the channel closed
  // the read goes to the card again.
  EXPECT_EQ(reads(kTagQuestion1), 1);
  card.ClearDataObjectCache();
  EXPECT_TRUE(card.dataObjectCache.empty());
}

TEST_F(TokenObjectsRig, TokenConfigRoundTripsAndIsChecked) {
  SimulatedTokenOnReader sim(kReaderA);
  TokenCard card;
  ASSERT_NO_FATAL_FAILURE(Connect(sim, card));

  TokenConfig config = card.ReadTokenConfig();
  EXPECT_TRUE(config == TokenConfig{}) << "absent: defaults, present 0";

  ASSERT_EQ(card.VerifyUserPin(SecretBuffer()), kTokenOk);
  // Writing plain defaults still creates a record, which is what turns present from 0 to 1 on the
  // next read.
  ASSERT_EQ(card.WriteTokenConfig(TokenConfig{}, false), kTokenOk);
  EXPECT_EQ(StoredObject(sim, "do.5fc506"), EncodeTokenConfig(TokenConfig{}));
  EXPECT_EQ(card.ReadTokenConfig().present, 1);

  config.typeFlags = 0x1234;
  config.typeCode = 17;
  config.typeName = "Field Unit";
  // The groups cover a zero and a nonzero first id byte, an empty name and different last numbers,
  // so a field lost or swapped in encoding makes the comparison below fail.
  config.groups = {{{0, 0, 0, 0, 9}, "Everyone", 1}, {{1, 0, 0, 0, 2}, "Ops", 0}, {{1, 0, 0, 0, 3}, "", 24}};
  config.pinComplexity = true;
  config.pinDateOffsetDays = 365;
  config.configOption = true;
  config.offlineDisabled = -7;
  config.vaultServer = "vault.example.net";
  config.offlineDeadline = 0x00000001FFFFFFFFull;
  config.maxOfflineUses = 12;
  config.keyRecord1.fill(0x11);
  config.keyRecord3.fill(0x33);
  config.upperMasterName = "Head office";
  config.masterName = "Branch";
  ASSERT_EQ(card.WriteTokenConfig(config, false), kTokenOk);
  TokenConfig back = card.ReadTokenConfig();
  EXPECT_EQ(back.present, 1);
  // present is set by reading, not by the caller. config still has the 0 from the first read of
  // the absent record, so it is cleared here before the two are compared.
  back.present = 0;
  EXPECT_TRUE(back == config);
  EXPECT_EQ(back.offlineDeadline, 0x00000001FFFFFFFFull) << "all 64 bits";

  // Too large: the check says 8 and sends nothing; the card has no room either.
  config.vaultServer.assign(4000, 'v');
  sim.token().ClearLog();
  // With true as the second argument the call only checks the size. With false the same record
  // also ends in 8, kTokenNoMemory.
  EXPECT_EQ(card.WriteTokenConfig(config, true), 8);
  EXPECT_TRUE(sim.token().WireLog().empty());
  EXPECT_EQ(card.WriteTokenConfig(config, false), 8);
  config.vaultServer = "v";
  EXPECT_EQ(card.WriteTokenConfig(config, true), kTokenOk);
}

TEST_F(TokenObjectsRig, TypeNamesFollowRoleCardAndRecord) {
  TokenConfig longRecord;
  longRecord.typeFlags = 3;
  longRecord.typeCode = 9;
  longRecord.typeName = "Field Unit";
  longRecord.vaultServer.assign(2000, 'v');  // far past the first 128 bytes
  TokenConfig ambrel;
  ambrel.typeName = "Ambrel ID Card";
  // One row per source of the name. record is empty when the token has no configuration object;
  // flags and code are then expected to be 0 and 1.
  struct Case {
    const char* name;
    TokenProfile profile;
    std::optional<TokenConfig> record;
    uint32_t flags;
    uint8_t code;
    const char* typeName;
  };
  // The rows fix the order of precedence. Without a record, the role wins over model and ATR,
  // model 1 wins over a plain ATR, and only then does the ATR decide. A record wins over the role:
  // the last row has the Master role but does not report "Master", and its stored name is replaced
  // by the current one.
  const Case cases[] = {
      {"GrandMaster whatever its ATR", {.role = 0x82, .model = 1, .atr = AtrKind::Quillor}, {}, 0, 1, "GrandMaster"},
      {"Master", {.role = 0x81, .model = 2}, {}, 0, 1, "Master"},
      {"server token", {.role = 0x80, .model = 2}, {}, 0, 1, "Server Token"},
      {"model 1", {.model = 1, .atr = AtrKind::Plain}, {}, 0, 1, "Norvane"},
      {"Norvane ATR", {.model = 2, .atr = AtrKind::Norvane}, {}, 0, 1, "Norvane"},
      {"Quillor ATR", {.model = 2, .atr = AtrKind::Quillor}, {}, 0, 1, "Quillor"},
      {"other card", {.model = 2, .atr = AtrKind::Plain}, {}, 0, 1, "USB token"},
      {"record, cut after 128 bytes", {.model = 2, .atr = AtrKind::Plain}, longRecord, 3, 9, "Field Unit"},
      {"old name in the record", {.role = 0x81}, ambrel, 0, 1, "Norvane"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SimulatedTokenOnReader sim(kReaderB, c.profile);
    if (c.record) StoreObject(sim, "do.5fc506", EncodeTokenConfig(*c.record));
    TokenCard card;
    ASSERT_NO_FATAL_FAILURE(Connect(sim, card));
    // 99 and 99 match no row, so a result that ReadTypeName failed to set cannot pass by chance.
    uint32_t flags = 99;
    uint8_t code = 99;
    std::string name;
    card.ReadTypeName(flags, code, name);
    EXPECT_EQ(flags, c.flags);
    EXPECT_EQ(code, c.code);
    EXPECT_EQ(name, c.typeName);
  }
}

// Personalises a factory token on each side of firmware 112 and checks the
// references each step used.
TEST_F(TokenObjectsRig, PersonalizationUsesTheFirmwaresReferences) {
  struct Case {
    uint8_t firmware;
    uint8_t answers[3];
    uint8_t offline;
  };
  // From firmware 112 on, the answer and offline-key references lie 0x20 higher: 0x82 becomes 0xA2
  // and 0x85 becomes 0xA5. The user PIN stays at 0x80.
  const Case cases[] = {{111, {0x82, 0x83, 0x84}, 0x85}, {112, {0xA2, 0xA3, 0xA4}, 0xA5}};
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.firmware));
    SimulatedTokenOnReader sim(kReaderA, TokenProfile{.firmware = c.firmware});
    TokenCard card;
    ASSERT_NO_FATAL_FAILURE(Connect(sim, card));
    ASSERT_EQ(card.VerifyUserPin(SecretBuffer()), kTokenOk);

    PersonalizationData p;
    p.newPin = Secret("2468");
    p.description = "Holder";
    p.question1 = "Q1";
    p.answer1 = Secret("blue");
    p.question2 = "Q2";
    p.question3 = "Q3";
    p.answer3 = Secret("a long answer of many words");
    sim.token().ClearLog();
    ASSERT_EQ(card.WritePersonalization(p), kTokenOk);
    const auto changes = Commands(sim, kChangeReference);
    // One change for the PIN, then one for each of the three answers, so answer i is found at
    // changes[i + 1]. Answer 2 was left empty but still causes a change.
    ASSERT_EQ(changes.size(), 4u);
    EXPECT_EQ(changes[0].command.p2, 0x80);
    EXPECT_EQ(changes[0].command.p1, 0xFF);
    EXPECT_EQ(changes[0].command.data, Text("2468")) << "set unpadded";
    for (int i = 0; i < 3; ++i) EXPECT_EQ(changes[i + 1].command.p2, c.answers[i]);
    EXPECT_EQ(changes[2].command.data.size(), 32u) << "unused answer 2 gets a random value";
    std::vector<uint32_t> written;
    for (const CommandRecord& r : Commands(sim, kPutData)) written.push_back(ObjectTag(r));
    // The order matters to this check: the PIN time stamp goes first, then the questions, and the
    // description last.
    EXPECT_EQ(written, (std::vector<uint32_t>{kTagPinTime, kTagQuestion1, kTagQuestion2,
                                              kTagQuestion3, kTagDescription}));
    EXPECT_TRUE(StoredObject(sim, "do.5fc50a").empty()) << "no date offset: stamp 0";
    EXPECT_TRUE(card.IsPersonalized());

    sim.token().ClearLog();
    EXPECT_EQ(card.VerifySecurityAnswers(Secret("blue"), SecretBuffer(),
                                         Secret("a long answer of many words")),
              kTokenOk);
    const auto verifies = Commands(sim, kVerify);
    // The empty second answer is skipped, not sent, so the log goes straight from the first
    // reference to the third. An answer under 8 bytes is padded with 0xFF to 8.
    ASSERT_EQ(verifies.size(), 2u);
    EXPECT_EQ(verifies[0].command.p2, c.answers[0]);
    EXPECT_EQ(verifies[0].command.data, (Bytes{'b', 'l', 'u', 'e', 0xFF, 0xFF, 0xFF, 0xFF}));
    EXPECT_EQ(verifies[1].command.p2, c.answers[2]);
    EXPECT_EQ(card.VerifySecurityAnswers(SecretBuffer(), SecretBuffer(), Secret("wrong")),
              kTokenVerifyFailed);
    EXPECT_EQ(card.retriesLeft, 2);

    sim.token().ClearLog();
    EXPECT_EQ(card.VerifyOfflineKey(), kTokenOk);
    ASSERT_EQ(Commands(sim, kVerify).size(), 1u);
    EXPECT_EQ(Commands(sim, kVerify)[0].command.p2, c.offline);
    EXPECT_EQ(Commands(sim, kVerify)[0].command.data.size(), 32u);
  }
}

TEST_F(TokenObjectsRig, PinPaddingRetriesAndBlocking) {
  SimulatedTokenOnReader sim(kReaderB);
  TokenCard card;
  ASSERT_NO_FATAL_FAILURE(Connect(sim, card));

  EXPECT_EQ(card.VerifyUserPin(Secret("1234")), kTokenVerifyFailed);
  // retriesLeft comes from the low 4 bits of the status word, so each wrong value takes it down by
  // one: 2, 1, then 0.
  EXPECT_EQ(card.retriesLeft, 2);
  EXPECT_EQ(Commands(sim, kVerify).back().command.data,
            (Bytes{'1', '2', '3', '4', 0xFF, 0xFF, 0xFF, 0xFF}));
  // VERIFY sends a longer value whole.
  EXPECT_EQ(card.VerifyUserPin(Secret("123456789")), kTokenVerifyFailed);
  EXPECT_EQ(card.retriesLeft, 1);
  EXPECT_EQ(Commands(sim, kVerify).back().command.data, Text("123456789"));
  EXPECT_TRUE(card.IsVerified(kRefUserPin)) << "not verified, still usable";
  EXPECT_EQ(card.VerifyUserPin(Secret("0000")), kTokenVerifyFailed);
  // The third failure is still reported as a failed verification with no tries left. Only the next
  // attempt gets 4, kTokenMethodBlocked.
  EXPECT_EQ(card.retriesLeft, 0);
  EXPECT_FALSE(card.IsVerified(kRefUserPin));
  EXPECT_EQ(card.VerifyUserPin(SecretBuffer()), 4) << "blocked, even with the right value";
}

TEST_F(TokenObjectsRig, PinChangeAndTheLengthRule) {
  SimulatedTokenOnReader sim(kReaderA);
  TokenCard card;
  ASSERT_NO_FATAL_FAILURE(Connect(sim, card));

  ASSERT_EQ(card.ChangePin(SecretBuffer(), Secret("5678")), kTokenOk);
  // Both PINs are padded to 8 bytes, so the token can split the 16 bytes in the middle. The empty
  // factory PIN becomes eight 0xFF bytes.
  EXPECT_EQ(Commands(sim, kChangeReference).back().command.data,
            (Bytes{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, '5', '6', '7', '8', 0xFF, 0xFF, 0xFF, 0xFF}));
  EXPECT_EQ(card.VerifyUserPin(Secret("5678")), kTokenOk);
  EXPECT_EQ(card.ChangePin(Secret("0000"), Secret("1111")), kTokenVerifyFailed);
  // A wrong old PIN in a change costs a try just as a failed verification does.
  EXPECT_EQ(card.retriesLeft, 2);
  ASSERT_EQ(card.ChangePin(Secret("5678"), Secret("87654321")), kTokenOk);
  EXPECT_EQ(card.VerifyUserPin(Secret("87654321")), kTokenOk);

  // A PIN over 8 bytes of UTF-8 is refused before anything is sent.
  const SecretBuffer nine = Secret("123456789");
  const SecretBuffer accented = Secret("Pässwor1");  // 8 characters, 9 bytes
  PersonalizationData p;
  p.newPin = Secret("123456789");
  sim.token().ClearLog();
  EXPECT_EQ(card.ChangePin(Secret("87654321"), nine), kTokenPinTooLong);
  EXPECT_EQ(card.ChangePin(nine, Secret("1234")), kTokenPinTooLong);
  EXPECT_EQ(card.ChangePin(Secret("87654321"), accented), kTokenPinTooLong);
  // The limit is tied to the user PIN reference: the same nine bytes are accepted for an answer
  // below.
  EXPECT_EQ(card.SetReferenceData(kRefUserPin, nine), kTokenPinTooLong);
  EXPECT_EQ(card.WritePersonalization(p), kTokenPinTooLong);
  EXPECT_TRUE(sim.token().WireLog().empty());
  // Answers may be longer.
  EXPECT_EQ(card.SetReferenceData(card.firmwareVersion >= 112 ? 0xA3 : 0x83, nine), kTokenOk);
}

TEST_F(TokenObjectsRig, ComplexityRuleAndPinDate) {
  SimulatedTokenOnReader sim(kReaderB);
  TokenCard card;
  ASSERT_NO_FATAL_FAILURE(Connect(sim, card));
  ASSERT_EQ(card.VerifyUserPin(SecretBuffer()), kTokenOk);
  TokenConfig config;
  config.pinComplexity = true;
  config.pinDateOffsetDays = 10;
  ASSERT_EQ(card.WriteTokenConfig(config, false), kTokenOk);

  // "Abcdef1" is the accepted PIN with one letter less, so it fails on its length alone;
  // "abcdefgh" is long enough but is all lower-case letters.
  struct {
    const char* pin;
    TokenResult result;
  } cases[] = {{"abcdefgh", kTokenPinComplexity}, {"Abcdef1", kTokenPinComplexity}, {"Abcdefg1", kTokenOk}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pin);
    PersonalizationData p;
    p.skipQuestions = true;
    p.newPin = Secret(c.pin);
    sim.token().ClearLog();
    EXPECT_EQ(card.WritePersonalization(p), c.result);
    // The rule is checked before anything is changed, so a refused PIN sends neither a change nor
    // a time stamp. The accepted one sends one of each, as questions and description are left out.
    EXPECT_EQ(Commands(sim, kChangeReference).size(), c.result == kTokenOk ? 1u : 0u);
    EXPECT_EQ(Commands(sim, kPutData).size(), c.result == kTokenOk ? 1u : 0u);
  }
  const uint64_t before = MidnightAfterDays(10);
  uint64_t stamp = 0;
  ASSERT_EQ(card.ReadPersonalizedTime(stamp), kTokenOk);
  // The expected value is computed after the write. If midnight passes in between, the stamp is
  // one day, 86400 seconds, behind it, and that is accepted too.
  EXPECT_TRUE(stamp == before || stamp + 86400 == before) << stamp;
  EXPECT_EQ(card.VerifyUserPin(Secret("Abcdefg1")), kTokenOk);
}

TEST_F(TokenObjectsRig, PersonalizationOfQuestionsAndDescription) {
  SimulatedTokenOnReader sim(kReaderA);
  TokenCard card;
  ASSERT_NO_FATAL_FAILURE(Connect(sim, card));
  ASSERT_EQ(card.VerifyUserPin(SecretBuffer()), kTokenOk);

  // Every empty answer becomes 32 random bytes from the token: none is left
  // empty for anyone holding the token to "answer".
  PersonalizationData questions;
  questions.question1 = "Q1";
  sim.token().ClearLog();
  ASSERT_EQ(card.WritePersonalization(questions), kTokenOk);
  EXPECT_EQ(Commands(sim, kRandom).size(), 3u);
  for (const char* name : {"pin.a2.value", "pin.a3.value", "pin.a4.value"})
    EXPECT_EQ(sim.token().WithState([name](TokenState& s) { return s.secrets[name].size(); }), 32u) << name;
  // Empty answers are skipped, so with three of them there is nothing to fail and the call
  // succeeds, although the token now holds random values.
  EXPECT_EQ(card.VerifySecurityAnswers(SecretBuffer(), SecretBuffer(), SecretBuffer()), kTokenOk);

  PersonalizationData skipped;
  skipped.skipQuestions = true;
  skipped.question1 = "not written";
  skipped.description = "Only this";
  sim.token().ClearLog();
  ASSERT_EQ(card.WritePersonalization(skipped), kTokenOk);
  // skipQuestions leaves the answers alone as well as the question texts, and with no new PIN
  // there is no time stamp to write. The question stored earlier therefore survives.
  EXPECT_TRUE(Commands(sim, kChangeReference).empty());
  ASSERT_EQ(Commands(sim, kPutData).size(), 1u);
  EXPECT_EQ(ObjectTag(Commands(sim, kPutData)[0]), kTagDescription);
  EXPECT_EQ(StoredObject(sim, "do.5fc503"), Text("Q1"));
}

TEST_F(TokenObjectsRig, AuthenticationStateByFirmware) {
  struct Case {
    uint8_t firmware;
    bool stateCommand;  // reads the state with ED
    bool resetCommand;  // resets with ED, else by a card reset
    uint8_t probes[5];
  };
  // Firmware 112 moves the references and brings the reset command; reading the state by command
  // comes only with 114. The last row needs no probes, since that branch expects none.
  const Case cases[] = {
      {111, false, false, {0x80, 0x82, 0x83, 0x84, 0x85}},
      {112, false, true, {0x80, 0xA2, 0xA3, 0xA4, 0xA5}},
      {113, false, true, {0x80, 0xA2, 0xA3, 0xA4, 0xA5}},
      {114, true, true, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.firmware));
    SimulatedTokenOnReader sim(kReaderB, TokenProfile{.firmware = c.firmware});
    TokenCard card;
    ASSERT_NO_FATAL_FAILURE(Connect(sim, card));
    EXPECT_EQ(card.GetAuthState(), 0);
    ASSERT_EQ(card.VerifyUserPin(SecretBuffer()), kTokenOk);
    // An empty answer would be skipped, so a single 0xFF is given instead. Padding turns it into
    // eight 0xFF bytes, which a factory token accepts.
    ASSERT_EQ(card.VerifySecurityAnswers(SecretBuffer(), Secret("\xFF"), SecretBuffer()), kTokenOk);
    ASSERT_EQ(card.VerifyOfflineKey(), kTokenOk);

    sim.token().ClearLog();
    EXPECT_EQ(card.GetAuthState(), kAuthPin | kAuthAnswer | kAuthOffline);
    const auto states = Commands(sim, kState);
    const auto probes = Commands(sim, kVerify);
    if (c.stateCommand) {
      ASSERT_EQ(states.size(), 1u);
      EXPECT_EQ(states[0].command.p1, 0xFF);
      EXPECT_TRUE(probes.empty());
    } else {
      EXPECT_TRUE(states.empty());
      ASSERT_EQ(probes.size(), 5u);
      for (size_t i = 0; i < 5; ++i) {
        EXPECT_EQ(probes[i].command.p2, c.probes[i]);
        // A VERIFY without data only asks whether the reference is verified. It uses up no try, so
        // probing all five is harmless to the counters.
        EXPECT_TRUE(probes[i].command.data.empty());
      }
    }

    sim.token().ClearLog();
    ASSERT_EQ(card.ResetSecurityState(), kTokenOk);
    EXPECT_EQ(Commands(sim, kState).size(), c.resetCommand ? 1u : 0u);
    const auto wire = sim.token().WireLog();
    EXPECT_EQ(std::any_of(wire.begin(), wire.end(),
                          [](const TokenSim::WireRecord& w) { return w.event == TokenSim::WireEvent::Reset; }),
              !c.resetCommand);
    if (!c.resetCommand) {
      // A card reset also drops the applet selection, so the applet must be selected again before
      // the state can be read. The reset command keeps it selected.
      ASSERT_EQ(card.SelectApplet(), kTokenOk);
    }
    EXPECT_EQ(card.GetAuthState(), 0);
  }
}

TEST_F(TokenObjectsRig, ManagementKeyAuthenticatesWith3Des) {
  SimulatedTokenOnReader sim(kReaderA, TokenProfile{.firmware = 114});
  TokenCard card;
  ASSERT_NO_FATAL_FAILURE(Connect(sim, card));

  EXPECT_EQ(card.PutData(kTagChuid, Bytes{0x30, 0x00}), 3);
  sim.token().ClearLog();
  ASSERT_EQ(card.AuthenticateManagementKey(), kTokenOk);
  const auto steps = Commands(sim, kGeneralAuthenticate);
  ASSERT_EQ(steps.size(), 2u);
  for (const CommandRecord& s : steps) {
    EXPECT_EQ(s.command.p1, 0x03);
    EXPECT_EQ(s.command.p2, 0x9B);
  }
  // An empty tag 81 inside 7C asks the token for a challenge. The second step returns the 8-byte
  // answer behind four bytes of tags and lengths, which makes its 12 bytes.
  EXPECT_EQ(steps[0].command.data, (Bytes{0x7C, 0x02, 0x81, 0x00}));
  EXPECT_EQ(steps[1].command.data.size(), 12u);
  EXPECT_EQ(card.GetAuthState() & kAuthCounterUnchecked, kAuthCounterUnchecked);
  EXPECT_EQ(card.PutData(kTagChuid, Bytes{0x30, 0x00}), kTokenOk);

  ASSERT_EQ(card.ResetSecurityState(), kTokenOk);
  // The reset took back the management key authentication, so the write that worked a moment ago
  // is refused again.
  EXPECT_EQ(card.PutData(kTagChuid, Bytes{0x30, 0x01, 0x00}), 3);

  // A token issued with another key refuses ours.
  sim.token().WithState([](TokenState& s) { s.secrets["key.9b.value"] = SecretBuffer(24); });
  EXPECT_EQ(card.AuthenticateManagementKey(), kTokenWrongData);
}

TEST_F(TokenObjectsRig, OfflineUseCounterUnderTheManagementKey) {
  SimulatedTokenOnReader sim(kReaderB, TokenProfile{.serial = 0x5151});
  TokenCard card;
  ASSERT_NO_FATAL_FAILURE(Connect(sim, card));

  EXPECT_EQ(card.ReadOfflineUseCount(), -1) << "issued empty";
  // No authentication is made beforehand: WriteOfflineUseCount does it itself with the management
  // key.
  ASSERT_EQ(card.WriteOfflineUseCount(3), kTokenOk);
  const Bytes sealed = StoredObject(sim, "do.5fc109");
  EXPECT_EQ(sealed.size(), 32u);
  EXPECT_EQ(card.ReadOfflineUseCount(), 3);
  ASSERT_EQ(card.WriteOfflineUseCount(4), kTokenOk);
  EXPECT_NE(StoredObject(sim, "do.5fc109"), sealed) << "fresh filler";
  EXPECT_EQ(card.ReadOfflineUseCount(), 4);

  // Another token's counter does not count here.
  {
    // The sealed object is copied byte for byte to a token with another serial. It has the right
    // length but does not open there, so the result is -1, the same as for no count.
    SimulatedTokenOnReader other(kReaderA, TokenProfile{.serial = 0x5152});
    StoreObject(other, "do.5fc109", sealed);
    TokenCard otherCard;
    ASSERT_NO_FATAL_FAILURE(Connect(other, otherCard));
    EXPECT_EQ(otherCard.ReadOfflineUseCount(), -1);
  }

  // An object of a wrong length blocks the write.
  ASSERT_EQ(card.ResetSecurityState(), kTokenOk);
  StoreObject(sim, "do.5fc109", Bytes(31, 0));
  sim.token().ClearLog();
  EXPECT_EQ(card.WriteOfflineUseCount(5), 9);
  // The bad length is noticed before the key is used, so the refused write sends no authentication
  // and changes nothing.
  EXPECT_TRUE(Commands(sim, kGeneralAuthenticate).empty());
  EXPECT_TRUE(Commands(sim, kPutData).empty());
  EXPECT_EQ(card.ReadOfflineUseCount(), -1);
}

TEST_F(TokenObjectsRig, CounterIsWrittenUncheckedWhenTheStateSaysSo) {
  SimulatedTokenOnReader sim(kReaderA, TokenProfile{.firmware = 114});
  TokenCard card;
  ASSERT_NO_FATAL_FAILURE(Connect(sim, card));
  StoreObject(sim, "do.5fc109", Bytes(31, 0));
  // Authenticating first sets the kAuthCounterUnchecked state, so the write does not read the old
  // object. The 31 bytes that would otherwise stop it are simply replaced.
  ASSERT_EQ(card.AuthenticateManagementKey(), kTokenOk);
  sim.token().ClearLog();
  EXPECT_EQ(card.WriteOfflineUseCount(7), kTokenOk);
  EXPECT_TRUE(Commands(sim, kGetData).empty());
  EXPECT_EQ(card.ReadOfflineUseCount(), 7);
}

TEST_F(TokenObjectsRig, RandomBytesInPiecesOf255) {
  SimulatedTokenOnReader sim(kReaderB);
  TokenCard card;
  ASSERT_NO_FATAL_FAILURE(Connect(sim, card));
  Bytes out;
  // Asking for no bytes succeeds without a command.
  EXPECT_EQ(card.GetRandom(out, 0), kTokenOk);
  EXPECT_TRUE(sim.token().WireLog().empty());
  ASSERT_EQ(card.GetRandom(out, 600), kTokenOk);
  EXPECT_EQ(out.size(), 600u);
  std::vector<int> sizes;
  for (const CommandRecord& r : Commands(sim, kRandom)) sizes.push_back(r.command.p1);
  // The count travels in P1, a single byte, so 600 bytes take three commands: 255 + 255 + 90.
  EXPECT_EQ(sizes, (std::vector<int>{255, 255, 90}));
}

}  // namespace
}  // namespace Norvane
