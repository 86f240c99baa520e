// Master programming and its key transfers on simulated tokens in three rig
// readers: a GrandMaster registers a Master, the Master registers user
// tokens, and both program, duplicate and clear them.
#include <gtest/gtest.h>

#include <algorithm>
#include <ctime>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/token/card/mass_storage.h"
#include "core/token/card/rig_test_support.h"
#include "core/token/card/token_card.h"
#include "core/token/programming/master_token_test_support.h"
#include "core/token/session/nr_usb_token.h"
#include "core/token/session/nr_usb_token_impl.h"
#include "platform/settings.h"
#include "testing/key-model/key_model.h"
#include "testing/support/test_support.h"
#include "testing/token-sim/key_store.h"
#include "testing/token-sim/mass_storage.h"
#include "testing/token-sim/rig.h"

namespace Norvane {
namespace {

using Bytes = std::vector<uint8_t>;
using TokenSim::CommandRecord;
using TokenSim::SimulatedTokenOnReader;
using TokenSim::TokenProfile;
using TokenSim::TokenState;

// The order of these names fixes the slots: slot(0) takes the token that programs, slot(1) the
// target, slot(2) a third token such as the source of a duplicate.
constexpr auto& kReaderNames = test::rig_readers::kMasterProgramming;
constexpr uint8_t kFirmware = 114;
constexpr uint8_t kInsPutData = 0xDB, kInsChangeReference = 0x24, kInsEnvelope = 0xE9,
                  kInsTransfer = 0xEC, kInsFlash = 0xEF;
constexpr TokenId kEveryone = kDefaultGroupId;
// A registered token holds keys under these three ids. GrandMaster() gives the root keys for 7 and
// 8 but none for 5, so tests compare 7 and 8 with the GrandMaster's and merely check that 5 is
// held.
constexpr TokenId kRelayedKey{0, 0, 0, 0, 5}, kSessionKey{0, 0, 0, 0, 7}, kSecondKey{0, 0, 0, 0, 8};
constexpr char kGrandName[] = "Grand Central";
constexpr char kMasterName[] = "Master One";

using test::IdOf;

// A key record begins with the five-byte id of the token whose key opens it, so this tells which
// Master a record belongs to without touching the sealed part.
TokenId RecordId(const KeyRecordBytes& r) {
  TokenId id;
  std::copy_n(r.begin(), id.size(), id.begin());
  return id;
}

// Range ids count up from the Master's own id, with n from 1 to 63. The addition carries through
// the whole id, role byte included.
TokenId Plus(const TokenId& id, unsigned n) { return MasterRangeId(id, n); }

// Returns a pointer into s, valid while that state lives and the entry is not erased or replaced.
// Null means the object is absent, which differs from present but empty.
const Bytes* Object(const TokenState& s, const char* name) {
  auto it = s.values.find(name);
  return it == s.values.end() ? nullptr : &it->second;
}

// An absent configuration reads as a default one, so a test that cares about the difference must
// check `present` or Object() as well. The result is decoded by value, so passing a temporary
// snapshot is fine.
TokenConfig ConfigOf(const TokenState& s) {
  const Bytes* v = Object(s, "do.5fc506");
  return v == nullptr ? TokenConfig{} : DecodeTokenConfig(v->data(), v->size());
}

// `second` picks between the two group list objects. Groups added to another Master's token appear
// in the first; renamed groups and contact details are in the second.
GroupList ListOf(const TokenState& s, bool second) {
  const Bytes* v = Object(s, second ? "do.5fc508" : "do.5fc507");
  return v == nullptr ? GroupList{} : DecodeGroupList(v->data(), v->size());
}

// The key itself is discarded; the answer is just whether the simulator finds one under the id.
bool Holds(const TokenState& s, const TokenId& id) {
  SecretBuffer key;
  return TokenSim::HeldKey(s, id, key);
}

// Both hold the same key under the id.
bool SameKey(const TokenState& a, const TokenState& b, const TokenId& id) {
  SecretBuffer ka, kb;
  return TokenSim::HeldKey(a, id, ka) && TokenSim::HeldKey(b, id, kb) && ka.Equals(kb.span());
}

// Flags are stored beside the key under "groupkey.", the ten hex digits of the id and ".flags".
// Zero is returned both for flags that are missing and for flags that are zero, so tests compare
// with non-zero values.
uint8_t KeyFlags(const TokenState& s, const TokenId& id) {
  std::string name = "groupkey.";
  for (uint8_t b : id) name += test::ToHex(&b, 1);
  const Bytes* v = Object(s, (name + ".flags").c_str());
  return v == nullptr || v->size() != 1 ? 0 : (*v)[0];
}

// "<last byte>:<name>:<flag>" per group.
std::string Describe(const std::vector<GroupEntry>& groups) {
  // Just the last id byte is printed, so ids from different ranges can look alike. With these
  // tokens, range id 1 of the Master ends in F1 and prints as 241, range id 1 of the GrandMaster
  // prints as 1, and Everyone prints as 9.
  std::string out;
  for (const GroupEntry& g : groups)
    out += (out.empty() ? "" : ",") + std::to_string(g.id[4]) + ":" + g.name + ":" + std::to_string(g.flag);
  return out;
}

SecretBuffer Text(std::string_view text) { return SecretBuffer(text.data(), text.size()); }

// Fetches a built-in value from the settings so that tests need not spell it out. A failed read is
// recorded as a test failure, but the caller goes on with whatever the buffer holds, since a
// function that returns a value cannot use ASSERT.
SecretBuffer BuiltIn(const char* setting, size_t length) {
  SecretBuffer v;
  EXPECT_EQ(settings::ReadBytes(setting, length, v), 0u) << setting;
  return v;
}

TokenState Factory(uint8_t role, uint32_t serial, uint8_t firmware = kFirmware) {
  return test::FactoryToken(role, serial, firmware);
}

// The root of the hierarchy: it holds its own identity key, the fixed keys
// it hands down and the keys of two groups of its own.
TokenState GrandMaster() {
  // No PIN is put into this state, so Slot::Load verifies the unset PIN of eight FF bytes when it
  // loads the GrandMaster.
  TokenState s = Factory(0x82, 0x00000700);
  const TokenId id = IdOf(s);
  // Each id gets its own random key, so SameKey can be true for another token just when the key
  // was really handed on. Of its 63 range ids the GrandMaster holds the first two.
  for (const TokenId& k : {id, kSessionKey, kSecondKey, kEveryone, Plus(id, 1), Plus(id, 2)})
    TokenSim::HoldKey(s, k, KeyModel::RandomKey());
  TokenConfig config;
  config.groups = {{Plus(id, 1), "Sales", 1}, {Plus(id, 2), "Ops", 1}};
  // The group list has to name the same two range ids whose keys were stored above; a name without
  // a key could not be given to a token.
  s.values["do.5fc506"] = EncodeTokenConfig(config);
  // The text in this object becomes masterName in the configuration of the tokens registered from
  // here, which the registration tests compare with kGrandName.
  s.values["do.5fc502"] = StringToBytes(kGrandName);
  return s;
}

// One rig reader with a simulated token and the host's card on it; tests
// put into it whichever token they need.
struct Slot {
  // Declared before `card` so that it is destroyed after it: the host's card lets go of the reader
  // while the simulated token is still there.
  SimulatedTokenOnReader sim;
  TokenCard card;
  int pcscIndex = -1;

  explicit Slot(size_t reader) : sim(reader) {}

  // Puts the simulated token into its reader and connects the host's card to it, once per suite.
  // Later changes of token go through Load, which swaps the contents without a new connection. On
  // failure `error` says why.
  bool Insert(std::string& error) {
    if (!sim.Insert(&error)) return false;
    // The simulator and the PC/SC layer number readers separately, so the index is looked up by
    // reader name. A negative value means that PC/SC does not list the reader.
    pcscIndex = TokenSim::PcscReaderIndex(sim.reader().name);
    if (pcscIndex < 0 || card.ConnectReader(pcscIndex, false) != kTokenOk) {
      error = "cannot connect " + sim.reader().name;
      return false;
    }
    return true;
  }

  // As if `state` was just inserted: the host's card selects it and opens
  // its own channel, as a token session does; a Master's session also
  // verifies its holder's PIN, as programming needs.
  ::testing::AssertionResult Load(const TokenState& state) {
    // The open channel belongs to the contents about to be replaced, so the host has to forget it
    // before the swap.
    card.CloseSecureChannel();
    // The slot gets its own copy, so whatever a test does to the loaded token leaves `state`,
    // often a member of the shared World, as it was.
    sim.token().WithState([&](TokenState& s) { s = state.CopyContents(); });
    // The reset follows the swap so that the new contents start like a fresh token, without a PIN
    // or answer verified on the previous one.
    sim.token().Reset();
    if (card.SelectApplet() != kTokenOk) return ::testing::AssertionFailure() << "select";
    if (card.OpenSecureChannel(nullptr, 5) != kTokenOk) return ::testing::AssertionFailure() << "channel";
    // User tokens are left with their PIN unverified. A test that needs it, for a key set for
    // example, calls VerifyPin itself after loading.
    if (IsMasterRole(state.profile.role) && VerifyPin() != kTokenOk)
      return ::testing::AssertionFailure() << "PIN";
    // Clearing comes last, so Commands() and CommandLog() show what the test caused and not the
    // selection, channel and PIN commands from here.
    sim.token().ClearLog();
    return ::testing::AssertionSuccess();
  }

  // Verifies the PIN the token holds (the empty one when none was set).
  TokenResult VerifyPin() {
    // The PIN is read straight from the simulated token, so callers need not know which one a
    // state carries. It is already padded to eight bytes there: "1234" is stored as the four
    // digits and four FF bytes.
    SecretBuffer pin = sim.token().WithState([](TokenState& s) {
      auto it = s.secrets.find("pin.80.value");
      return it == s.secrets.end() ? SecretBuffer("\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF", 8)
                                   : SecretBuffer(it->second.data(), it->second.size());
    });
    return card.Verify(kRefUserPin, pin.span());
  }

  // A separate copy of the contents. It stays valid after the slot is loaded with something else,
  // which is how the World is built and how one test programs the same token twice.
  TokenState Snapshot() {
    return sim.token().WithState([](TokenState& s) { return s.CopyContents(); });
  }
  // The `auto` return type yields a value even if `fn` returns a reference, so no reference into
  // the token's state gets out through this.
  template <typename Fn>
  auto State(Fn&& fn) {
    return sim.token().WithState(std::forward<Fn>(fn));
  }
  // Covers the commands since the last Load or ClearLog. Read them before loading the slot again,
  // or they are gone.
  std::vector<CommandRecord> Commands(uint8_t ins) { return TokenSim::Commands(sim, ins); }
};

TokenSim::SimulatedToken& TokenSimulatorOf(Slot& s) { return s.sim.token(); }

// Loads the chain that opens the target's relayed channel into the
// master, opens it and checks the target's keys; closes the channels.
TokenResult VerifyAfterwards(Slot& target, Slot& master) {
  // Both slots must still hold the tokens to be checked: the target's records are read from its
  // card, and the master's id decides which of them are needed.
  const TokenConfig config = target.card.ReadTokenConfig();
  const TokenId masterId = *master.card.GetMasterId();
  // When the first record names this master, it is the GrandMaster looking at a token of one of
  // its Masters. That record must be loaded first, because it supplies the key that opens record
  // 3. Its result is dropped, since a broken chain shows up in the next call.
  if (RecordId(config.keyRecord1) == masterId) (void)master.card.PutGroupKey(config.keyRecord1, 1);
  TokenResult r = master.card.PutGroupKey(config.keyRecord3, 1);
  if (r != kTokenOk) return r;
  // The guard spans the relayed channel and the check, so both cards stay reserved together and
  // are released on every return below, failures included.
  CardTransactionGuard relay(target.card, &master.card, true);
  if ((r = target.card.OpenRelayedChannel(master.card, 3)) != kTokenOk) return r;
  // Yields kTokenOk, or 6 when a key that this master can check is missing on the target. Keys it
  // cannot open are passed over, so the same token can verify with the GrandMaster after losing a
  // key that its own Master would miss.
  return target.card.VerifyProgrammedKeys(master.card);
}

// The tokens the tests start from: a GrandMaster, a Master it registered
// (serial FF FF FF F0, so that its range carries into the role byte), a
// user token the Master registered and one the GrandMaster registered.
struct World {
  TokenState grand, master, user, grandUser;
};

class MasterProgrammingRig : public ::testing::Test {
 protected:
  // Connects the readers and builds the World once for the suite. A failure here leaves a message
  // in setupError_ and world_ empty, and SetUp then fails every test with that message.
  static void SetUpTestSuite() {
    for (std::string_view name : kReaderNames) {
      const size_t index = TokenSim::RigReaderIndex(name);
      if (index == std::string_view::npos) {
        setupError_ = "no rig reader " + std::string(name) + " in NORVANE_RIG_READERS";
        return;
      }
      // The slot joins the list before it is inserted, so a slot that fails to connect is still
      // released by TearDownTestSuite.
      slots_.push_back(std::make_unique<Slot>(index));
      if (!slots_.back()->Insert(setupError_)) return;
    }
    BuildWorld();
  }

  static void TearDownTestSuite() {
    slots_.clear();
    world_.reset();
  }

  // Tests share the slots, so a channel left open by the previous test is closed first. Tokens
  // keep their old contents until the test calls Load.
  void SetUp() override {
    ASSERT_TRUE(world_) << setupError_;
    for (auto& s : slots_) s->card.CloseSecureChannel();
  }

  static Slot& slot(size_t i) { return *slots_[i]; }
  static const World& world() { return *world_; }

  // Loads the two tokens and programs the target from the master.
  static TokenResult Program(const TokenState& master, const TokenState& target,
                             ProgramTokenRequest& request, Slot& m = slot(0), Slot& t = slot(1)) {
    // -100 marks a token that could not be loaded, a value none of the tests expects from
    // programming. The reason in the AssertionResult is not passed on.
    if (!m.Load(master) || !t.Load(target)) return -100;
    // The call goes to the target's card, with the master's card as helper. The request is not
    // const because results come back in it: the security flags really written and the modulus of
    // a generated key.
    return t.card.ApplyMasterSettings(m.card, request);
  }

 private:
  // The order matters: the Master must be registered before it can register the user token. Each
  // product is copied from slot(1) before the next Program overwrites that slot.
  static void BuildWorld() {
    World w;
    w.grand = GrandMaster();
    ProgramTokenRequest master;
    master.operation = kProgramRegister;
    master.applyPersonalization = true;
    master.description = kMasterName;
    // The PIN is stored on the new Master, and Slot::VerifyPin later finds it there. The session
    // test has to give the same digits by hand.
    master.pin = Text("1234");
    // Sales comes from the GrandMaster's range. It gives the Master one key that is not from its
    // own range, so later tests can pass a GrandMaster group on through the Master.
    master.groups = {{Plus(IdOf(w.grand), 1), "Sales", 1}};
    TokenResult r = Program(w.grand, Factory(0x81, 0xFFFFFFF0), master);
    if (r != kTokenOk) {
      setupError_ = "registering the Master gave " + std::to_string(r);
      return;
    }
    w.master = slot(1).Snapshot();

    ProgramTokenRequest user;
    user.operation = kProgramRegister;
    user.groups = {{Plus(IdOf(w.master), 1), "Team", 1}};
    if ((r = Program(w.master, Factory(0x01, 0x101), user)) != kTokenOk) {
      setupError_ = "registering the user token gave " + std::to_string(r);
      return;
    }
    w.user = slot(1).Snapshot();

    // Without groups, personalisation or security settings, this token shows what registration
    // alone brings.
    ProgramTokenRequest plain;
    plain.operation = kProgramRegister;
    if ((r = Program(w.grand, Factory(0x01, 0x102), plain)) != kTokenOk) {
      setupError_ = "registering under the GrandMaster gave " + std::to_string(r);
      return;
    }
    w.grandUser = slot(1).Snapshot();
    // Assigned after the last step, so tests see either a complete World or none.
    world_ = std::make_unique<World>(std::move(w));
  }

  // The slots and the World belong to the suite and not to a test object. TearDownTestSuite
  // releases them explicitly while the readers are still usable, instead of leaving it to the end
  // of the program.
  static inline std::vector<std::unique_ptr<Slot>> slots_;
  static inline std::unique_ptr<World> world_;
  static inline std::string setupError_ = "not set up";
};

TEST_F(MasterProgrammingRig, RegisteringGivesOnlyEveryone) {
  const TokenState& user = world().grandUser;
  const TokenId grandId = IdOf(world().grand), userId = IdOf(user);
  const TokenConfig config = ConfigOf(user);
  ASSERT_EQ(config.present, 1);
  // Records 2 and 3 both name the registering token. Record 1 is for the Master above that one, so
  // it has a null id here and names the GrandMaster on tokens registered by a Master.
  EXPECT_EQ(RecordId(config.keyRecord2), grandId);
  EXPECT_EQ(RecordId(config.keyRecord3), grandId);
  EXPECT_TRUE(IsNullTokenId(RecordId(config.keyRecord1))) << "the GrandMaster has no Master above it";
  EXPECT_EQ(config.masterName, kGrandName);
  EXPECT_EQ(config.upperMasterName, "");
  EXPECT_EQ(config.typeCode, 1);
  EXPECT_EQ(config.typeName, "Norvane");
  EXPECT_EQ(Describe(config.groups), "9:Everyone:1");
  ASSERT_NE(Object(user, "do.5fc501"), nullptr);
  // After a plain registration this object holds the token's own id. On a duplicate it holds the
  // id of the source instead.
  EXPECT_EQ(*Object(user, "do.5fc501"), Bytes(userId.begin(), userId.end()));
  for (const TokenId& k : {userId, kRelayedKey, kSessionKey, kSecondKey, kEveryone})
    EXPECT_TRUE(Holds(user, k)) << FormatTokenId(k);
  // The relayed key and the identity key are left out: the GrandMaster has no key under either id
  // to compare with.
  for (const TokenId& k : {kSessionKey, kSecondKey, kEveryone})
    EXPECT_TRUE(SameKey(user, world().grand, k)) << FormatTokenId(k);
  auto it = user.secrets.find("key.9b.value");
  ASSERT_NE(it, user.secrets.end());
  EXPECT_TRUE(it->second.Equals(BuiltIn("token.card_management_key", 24).span()));
  EXPECT_EQ(Object(user, "do.5fc502"), nullptr) << "no personalisation was asked for";

  // The keys verify afterwards; a key the token lost does not.
  ASSERT_TRUE(slot(0).Load(world().grand));
  ASSERT_TRUE(slot(1).Load(user));
  EXPECT_EQ(VerifyAfterwards(slot(1), slot(0)), kTokenOk);
  // The key vanishes from the simulator alone, and the configuration still lists what it did. The
  // check below must therefore ask the card and cannot rely on the recorded data.
  slot(1).State([&](TokenState& s) { TokenSim::DropKey(s, kSecondKey); });
  EXPECT_EQ(VerifyAfterwards(slot(1), slot(0)), 6);
}

TEST_F(MasterProgrammingRig, RegisteringAMasterCarriesItsRangeIntoTheRoleByte) {
  const TokenState& master = world().master;
  const TokenId masterId = IdOf(master), grandId = IdOf(world().grand);
  const TokenConfig config = ConfigOf(master);
  EXPECT_EQ(RecordId(config.keyRecord2), grandId);
  EXPECT_EQ(config.masterName, kGrandName);
  ASSERT_NE(Object(master, "do.5fc502"), nullptr);
  EXPECT_EQ(*Object(master, "do.5fc502"), StringToBytes(kMasterName));

  // The Master's id is 81 FF FF FF F0. Adding 1 gives a last byte of F1. Adding 16 makes F0 + 10 =
  // 100, which carries through the three FF bytes and turns 81 into 82. Adding 63 gives F0 + 3F =
  // 12F, so the last byte is 2F.
  const TokenId first{0x81, 0xFF, 0xFF, 0xFF, 0xF1}, wrapped{0x82, 0x00, 0x00, 0x00, 0x00},
      last{0x82, 0x00, 0x00, 0x00, 0x2F};
  EXPECT_EQ(Plus(masterId, 1), first);
  EXPECT_EQ(Plus(masterId, 16), wrapped);
  EXPECT_EQ(Plus(masterId, 63), last);
  size_t range = 0;
  // Range entries are recognised by their empty names; Sales and Everyone have names and are
  // skipped. The n-th unnamed entry must be range id n, so this checks the order as well as the
  // ids.
  for (const GroupEntry& g : config.groups) {
    if (g.name.empty()) {
      ++range;
      EXPECT_EQ(g.id, Plus(masterId, static_cast<unsigned>(range)));
    }
  }
  EXPECT_EQ(range, 63u);
  for (unsigned n = 1; n <= 63; ++n) EXPECT_TRUE(Holds(master, Plus(masterId, n))) << n;
  // The range ends at 63, so the next id must have no key.
  EXPECT_FALSE(Holds(master, Plus(masterId, 64)));
  EXPECT_TRUE(Holds(master, Plus(grandId, 1))) << "the group it was given";

  // Its Master record holds the GrandMaster's records, one per range id,
  // and every key verifies.
  ASSERT_TRUE(slot(0).Load(world().grand));
  ASSERT_TRUE(slot(1).Load(master));
  MasterRecordBytes records{};
  // Read through the host's card and not from the simulator's values, so the reading code is
  // tested too.
  ASSERT_EQ(slot(1).card.ReadMasterRecord(records), kTokenOk);
  for (size_t n = 0; n < 63; ++n) {
    KeyRecordBytes r;
    // The records lie end to end without separators, so record n starts n * kKeyRecordSize bytes
    // in. Here n counts from 0 while range ids count from 1.
    std::copy_n(records.begin() + n * kKeyRecordSize, kKeyRecordSize, r.begin());
    EXPECT_EQ(RecordId(r), grandId);
  }
  EXPECT_EQ(VerifyAfterwards(slot(1), slot(0)), kTokenOk);
}


// Builds what an operator would have saved from the source token: record 3, record 2 and, for a
// Master, the records of its 63 range keys. Duplication needs this order, and the total length
// tells a user token from a Master.
SecretBuffer SourceRecords(const TokenState& source) {
  const TokenConfig config = ConfigOf(source);
  // Record 3 comes before record 2, the reverse of their numbering.
  Bytes records(config.keyRecord3.begin(), config.keyRecord3.end());
  records.insert(records.end(), config.keyRecord2.begin(), config.keyRecord2.end());
  // Present on a Master. The object carries eight bytes of tags and lengths before the records, so
  // the copy is taken from the end: the inner length 0D0B is 3339, and the outer 0D0F is 3343,
  // which is 3339 plus the inner four-byte header.
  if (const Bytes* master = Object(source, "do.5fc509")) {
    // 79 82 0D 0F 80 82 0D 0B, then the 3339 bytes.
    records.insert(records.end(), master->end() - kMasterRecordSize, master->end());
  }
  SecretBuffer out(records.data(), records.size());
  // The wipe must come after `out` has been filled, as it clears the bytes `out` was built from.
  SecureWipe(records.data(), records.size());
  return out;
}

TEST_F(MasterProgrammingRig, DuplicatesFromTheSourceRecords) {
  const World& w = world();
  const TokenConfig userConfig = ConfigOf(w.user);
  struct Case {
    const char* name;
    const TokenState& master;
    const TokenState& source;
    // Held by value, since each target is a new factory token that nothing else owns. The master
    // and source refer to the World.
    TokenState target;
    // Set when the GrandMaster duplicates a token registered by one of its Masters. Records 2 and
    // 3 are then sealed for the Master, and the GrandMaster needs record 1 to get at them.
    bool registrationRecord;
    const char* masterName;
    const char* upperMasterName;
  };
  // In the second row the Master takes no part, so its name is written as "Not Specified" while
  // the GrandMaster's still goes into the upper name. In the other rows the programming token is
  // the direct Master and its name is used.
  const Case cases[] = {
      {"user token by its Master", w.master, w.user, Factory(0x01, 0x201), false, kMasterName, kGrandName},
      {"user token of a Master by the GrandMaster", w.grand, w.user, Factory(0x01, 0x202), true,
       "Not Specified", kGrandName},
      {"Master by the GrandMaster", w.grand, w.master, Factory(0x81, 0x300), false, kGrandName, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const TokenId sourceId = IdOf(c.source);
    ProgramTokenRequest request;
    request.operation = kProgramDuplicate;
    request.sourceId = sourceId;
    request.sourceKeyRecords = SourceRecords(c.source);
    if (c.registrationRecord)
      request.sourceRegistrationRecord.Assign(userConfig.keyRecord1.data(), kKeyRecordSize);
    // Checks the test's own input before programming. The first id byte is the role, and the
    // expected length depends on it: two records for a user token, those two and the range records
    // for a Master.
    ASSERT_EQ(request.sourceKeyRecords.size(),
              IsMasterRole(sourceId[0]) ? kSourceRecordsMaster : kSourceRecordsUser);
    ASSERT_EQ(Program(c.master, c.target, request), kTokenOk);

    const TokenState copy = slot(1).Snapshot();
    const TokenConfig config = ConfigOf(copy), sourceConfig = ConfigOf(c.source);
    // Key records are compared without printing them.
    EXPECT_TRUE(config.keyRecord2 == sourceConfig.keyRecord2);
    EXPECT_TRUE(config.keyRecord3 == sourceConfig.keyRecord3);
    EXPECT_EQ(config.masterName, c.masterName);
    EXPECT_EQ(config.upperMasterName, c.upperMasterName);
    // The duplicate takes on the source's id here even though the card keeps its own serial. Other
    // code relies on this object to find the id under which the identity key is stored.
    EXPECT_EQ(*Object(copy, "do.5fc501"), Bytes(sourceId.begin(), sourceId.end()));
    EXPECT_TRUE(SameKey(copy, c.source, sourceId)) << "the source's identity key";
    EXPECT_EQ(ListOf(copy, false).entries.size(), 0u) << "an empty first group list";
    if (IsMasterRole(sourceId[0])) {
      EXPECT_TRUE(*Object(copy, "do.5fc509") == *Object(c.source, "do.5fc509"));
      // With the same 63 range keys, the duplicated Master can give out the same groups as the
      // source.
      for (unsigned n = 1; n <= 63; ++n) EXPECT_TRUE(SameKey(copy, c.source, Plus(sourceId, n))) << n;
    }
    EXPECT_EQ(VerifyAfterwards(slot(1), slot(0)), kTokenOk);

    // What the source seals, the duplicate opens.
    ASSERT_TRUE(slot(2).Load(c.source));
    // Needed for the user tokens, which Load leaves unverified. For a Master source it repeats
    // what Load did.
    ASSERT_EQ(slot(2).VerifyPin(), kTokenOk);
    KeySet keySet{};
    ASSERT_EQ(slot(2).card.BuildKeySet(keySet, nullptr, 1), kTokenOk);
    ASSERT_EQ(slot(1).VerifyPin(), kTokenOk);
    // The set was built on the source, so it loads here just if the duplicate has the same
    // identity under the same id.
    EXPECT_EQ(slot(1).card.LoadKeySet(keySet), kTokenOk);
  }
}

TEST_F(MasterProgrammingRig, ModifiesItsOwnTokensAndThoseOfItsMasters) {
  const World& w = world();
  const TokenId masterId = IdOf(w.master), grandId = IdOf(w.grand);

  // The Master renames the type and replaces the groups: Team goes, Field comes.
  ProgramTokenRequest own;
  own.applyType = true;
  own.typeName = "Field Unit";
  own.typeFlags = 7;
  own.replaceGroups = true;
  own.groups = {{Plus(masterId, 2), "Field", 1}};
  ASSERT_EQ(Program(w.master, w.user, own), kTokenOk);
  TokenState user = slot(1).Snapshot();
  TokenConfig config = ConfigOf(user);
  EXPECT_EQ(config.typeName, "Field Unit");
  EXPECT_EQ(config.typeFlags, 7u);
  // Field is range id 2, F0 + 2 = F2, which prints as 242. Everyone was not in the request and is
  // still listed, as the library adds it itself.
  EXPECT_EQ(Describe(config.groups), "242:Field:1,9:Everyone:1");
  EXPECT_FALSE(Holds(user, Plus(masterId, 1)));
  EXPECT_TRUE(SameKey(user, w.master, Plus(masterId, 2)));
  // Taken before the next Program, whose Load clears the log.
  const auto deletions = slot(1).Commands(kInsChangeReference);
  EXPECT_TRUE(std::any_of(deletions.begin(), deletions.end(), [&](const CommandRecord& r) {
    const TokenId team = Plus(masterId, 1);
    // A key is deleted by this instruction with P1 0C, P2 A0 and the five-byte group id as data.
    // Other uses of the same instruction, such as a PIN reset, have different parameters.
    return r.command.p1 == 0x0C && r.command.p2 == 0xA0 && r.command.data == Bytes(team.begin(), team.end());
  })) << "Team's key is deleted";

  // The GrandMaster reaches a token of its Master through the Master's
  // record. (It can check only keys it can open itself: "Everyone" and its
  // own groups, which the Master handed on.)
  ProgramTokenRequest child;
  child.operation = kProgramRegister;
  // The token gets Sales instead of a group of the Master's own range, so the GrandMaster can
  // check every group on it.
  child.groups = {{Plus(grandId, 1), "Sales", 1}};
  ASSERT_EQ(Program(w.master, Factory(0x01, 0x901), child), kTokenOk);
  ProgramTokenRequest grand;
  // Sales is listed again although the token has it, because the list that is written follows the
  // request. It appears once in the result, in the order given here.
  grand.groups = {{Plus(grandId, 2), "Ops", 1}, {Plus(grandId, 1), "Sales", 1}};
  // The snapshot is made before Program runs, so loading slot(1) with it again loses nothing.
  ASSERT_EQ(Program(w.grand, slot(1).Snapshot(), grand), kTokenOk);
  user = slot(1).Snapshot();
  // The GrandMaster may change the token, but record 2 must still name the Master, or the Master
  // could no longer reach its own token.
  EXPECT_EQ(RecordId(ConfigOf(user).keyRecord2), masterId) << "still the Master's token";
  EXPECT_EQ(Describe(ConfigOf(user).groups), "2:Ops:1,1:Sales:1,9:Everyone:1");
  EXPECT_TRUE(SameKey(user, w.grand, Plus(grandId, 2)));
  EXPECT_EQ(VerifyAfterwards(slot(1), slot(0)), kTokenOk);
}

// A GrandMaster at a user token of its Master: the token's groups from the
// Master's range open only with the Master's records, which the GrandMaster
// does not have. It keeps them, cannot hand out more of them, and the
// modification succeeds with the keys the GrandMaster can vouch for.
TEST_F(MasterProgrammingRig, GrandMasterModifiesATokenHoldingItsMastersRangeGroups) {
  const World& w = world();
  const TokenId masterId = IdOf(w.master), grandId = IdOf(w.grand);
  ASSERT_TRUE(Holds(w.user, Plus(masterId, 1))) << "Team, from the Master's range";
  ProgramTokenRequest request;
  // One group of each kind: Team is already on the token, Other is from the Master's range and not
  // on it, Ops is the GrandMaster's own. Team stays, Other is left out without an error and Ops is
  // added.
  request.groups = {{Plus(masterId, 1), "Team", 1}, {Plus(masterId, 3), "Other", 1}, {Plus(grandId, 2), "Ops", 1}};
  ASSERT_EQ(Program(w.grand, w.user, request), kTokenOk);
  const TokenState user = slot(1).Snapshot();
  EXPECT_EQ(RecordId(ConfigOf(user).keyRecord2), masterId) << "still the Master's token";
  EXPECT_EQ(Describe(ConfigOf(user).groups), "241:Team:1,2:Ops:1,9:Everyone:1");
  EXPECT_TRUE(SameKey(user, w.user, Plus(masterId, 1))) << "Team's key stays";
  EXPECT_FALSE(Holds(user, Plus(masterId, 3))) << "the GrandMaster cannot give its Master's groups";
  EXPECT_TRUE(SameKey(user, w.grand, Plus(grandId, 2)));
  // Passes although the GrandMaster cannot open Team: the check covers the keys it can vouch for.
  EXPECT_EQ(VerifyAfterwards(slot(1), slot(0)), kTokenOk);

  // The Master itself still checks Team, which it holds.
  ASSERT_TRUE(slot(0).Load(w.master));
  ASSERT_TRUE(slot(1).Load(user));
  EXPECT_EQ(VerifyAfterwards(slot(1), slot(0)), kTokenOk);
  // Removing Team separates the two views: the Master holds that key and reports 6, where the
  // GrandMaster would have nothing to compare.
  slot(1).State([&](TokenState& s) { TokenSim::DropKey(s, Plus(masterId, 1)); });
  EXPECT_EQ(VerifyAfterwards(slot(1), slot(0)), 6) << "a lost key of the Master's range";
}

// Answer 1 of a token as the simulator keeps it (padded to 8 bytes).
void SetAnswer(TokenState& s, std::string_view answer) {
  Bytes padded(answer.begin(), answer.end());
  // Short answers are filled up with FF to eight bytes; longer ones keep their length. "blue" is
  // stored as its four letters followed by four FF bytes.
  padded.resize(std::max<size_t>(padded.size(), 8), 0xFF);
  s.secrets["pin.a2.value"] = SecretBuffer(padded.data(), padded.size());
}

TEST_F(MasterProgrammingRig, ForeignTokensOnlyGetGroupsWithTheHoldersConsent) {
  const World& w = world();
  const TokenId masterId = IdOf(w.master);
  // Registered by the GrandMaster and not by the Master, which is what makes it foreign to the
  // Master loaded in slot(0).
  TokenState foreign = w.grandUser.CopyContents();
  SetAnswer(foreign, "blue");
  foreign.values["do.5fc502"] = {0x50, 0x61, 0x74};  // "Pat": personalised by its holder
  // The request asks for flag 19 hex, and the result below shows 1: the value comes from the
  // token's own security level and not from the request.
  const std::vector<GroupEntry> team = {{Plus(masterId, 1), "Team", 0x19}};
  std::vector<GroupEntry> tooMany;
  // 249 entries with the last byte running from 0 to 248, so the ids are distinct and the number
  // of groups is what gets refused.
  for (unsigned n = 0; n < 249; ++n) tooMany.push_back({TokenId{0x81, 0, 0, 1, static_cast<uint8_t>(n)}, "", 1});

  struct Case {
    const char* name;
    bool answered;
    bool replace;
    const std::vector<GroupEntry>& groups;
    TokenResult result;
  };
  const Case cases[] = {
      {"without the answer", false, false, team, kProgramNotAllowed},
      {"replacing its groups", true, true, team, kProgramUnsupported},
      {"too many groups", true, false, tooMany, 8},
      {"adding a group", true, false, team, kTokenOk},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Loaded here instead of through Program, because the answer has to be verified between
    // loading and programming; a reload would reset it. Loading again for each row also undoes
    // what the previous one wrote.
    ASSERT_TRUE(slot(0).Load(w.master));
    ASSERT_TRUE(slot(1).Load(foreign));
    if (c.answered) {
      ASSERT_EQ(slot(1).card.VerifySecurityAnswers(Text("blue"), {}, {}), kTokenOk);
    }
    if (!c.answered) {
      // The card itself refuses the key without the answer, whatever the
      // host checked before.
      EXPECT_NE(slot(1).card.AddForeignGroups(slot(0).card, c.groups, ConfigOf(foreign)), kTokenOk);
      EXPECT_FALSE(Holds(slot(1).Snapshot(), Plus(masterId, 1)));
    }
    ProgramTokenRequest request;
    request.replaceGroups = c.replace;
    request.groups = c.groups;
    // Foreign tokens take the same entry point as the Master's own; the library tells them apart
    // by the records in the configuration.
    EXPECT_EQ(slot(1).card.ApplyMasterSettings(slot(0).card, request), c.result);
    const TokenState after = slot(1).Snapshot();
    // Holds for the successful row too. A foreign group goes into the first group list and leaves
    // the configuration, with the other Master's records, untouched.
    EXPECT_TRUE(ConfigOf(after) == ConfigOf(w.grandUser)) << "its registration stays";
    if (c.result != kTokenOk) {
      EXPECT_FALSE(Holds(after, Plus(masterId, 1)));
      continue;
    }
    EXPECT_TRUE(SameKey(after, w.master, Plus(masterId, 1)));
    // The flag follows the token's own security level (PIN only).
    EXPECT_EQ(Describe(ListOf(after, false).entries), "241:Team:1");
  }
}

TEST_F(MasterProgrammingRig, ClearingDropsTheRegistration) {
  const World& w = world();
  const TokenId userId = IdOf(w.user), masterId = IdOf(w.master);
  ProgramTokenRequest clear;
  clear.operation = kProgramClear;
  ASSERT_EQ(Program(w.master, w.user, clear), kTokenOk);
  TokenState user = slot(1).Snapshot();
  TokenConfig config = ConfigOf(user);
  // All three records must go. A remaining one would still name a Master and keep a way to the
  // token open.
  for (const KeyRecordBytes* r : {&config.keyRecord1, &config.keyRecord2, &config.keyRecord3})
    EXPECT_TRUE(IsNullTokenId(RecordId(*r)));
  EXPECT_EQ(config.masterName, "");
  EXPECT_EQ(Describe(config.groups), "9:Everyone:1");
  EXPECT_EQ(*Object(user, "do.5fc501"), Bytes(userId.begin(), userId.end()));
  // Both keys are found under the same id, so comparing their values is what shows that a new key
  // was made.
  SecretBuffer before, after;
  ASSERT_TRUE(TokenSim::HeldKey(w.user, userId, before));
  ASSERT_TRUE(TokenSim::HeldKey(user, userId, after));
  EXPECT_FALSE(after.Equals(before.span())) << "a fresh identity key";
  // Nothing links the token to the Master any more.
  EXPECT_NE(VerifyAfterwards(slot(1), slot(0)), kTokenOk);

  // Clearing with a source id registers the token and records that id.
  clear.sourceId = TokenId{0x01, 0, 0, 0x0C, 0x0C};
  ASSERT_EQ(Program(w.master, Factory(0x01, 0x501), clear), kTokenOk);
  user = slot(1).Snapshot();
  EXPECT_EQ(*Object(user, "do.5fc501"), (Bytes{0x01, 0, 0, 0x0C, 0x0C}));
  // Unlike the first part, record 2 names the Master here.
  EXPECT_EQ(RecordId(ConfigOf(user).keyRecord2), masterId);
}

TEST_F(MasterProgrammingRig, NewSecurityFlagsReissueTheKeys) {
  const World& w = world();
  const TokenId userId = IdOf(w.user);
  // Written in both rows, whatever the deadline does to the flags.
  const SecretBuffer unlock = BuiltIn("token.offline_unlock_value", 32);
  struct Case {
    const char* name;
    uint64_t deadline;
    uint8_t written;
    bool counterReset;
  };
  // 365 days of 86400 seconds from now, so the row stays ahead of the clock however long the suite
  // runs.
  const uint64_t future = static_cast<uint64_t>(std::time(nullptr)) + 86400 * 365;
  // Both rows ask for flags 11 hex. A deadline of 1000 seconds after the epoch is long past, so 09
  // is written and the deadline and use limit become 0. The future one keeps 11 with both limits,
  // and the counter object is created.
  const Case cases[] = {
      {"deadline passed", 1000, 0x09, false},
      {"deadline ahead", future, 0x11, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new request for each row, because programming changes securityFlags in it; the 09 of the
    // first row would otherwise be the input of the second.
    ProgramTokenRequest request;
    request.applySecurity = true;
    request.securityFlags = 0x11;
    request.offlineDeadline = c.deadline;
    request.maxOfflineUses = 5;
    request.vaultServer = "vault.example.net";
    ASSERT_EQ(Program(w.master, w.user, request), kTokenOk);
    // The caller learns the flags that were really written from its own request.
    EXPECT_EQ(request.securityFlags, c.written);
    const TokenState user = slot(1).Snapshot();
    const TokenConfig config = ConfigOf(user);
    EXPECT_EQ(config.typeCode, c.written);
    EXPECT_EQ(config.offlineDeadline, c.counterReset ? c.deadline : 0);
    EXPECT_EQ(config.maxOfflineUses, c.counterReset ? 5 : 0);
    EXPECT_EQ(config.vaultServer, "vault.example.net");
    EXPECT_EQ(Object(user, "do.5fc109") != nullptr, c.counterReset);
    // The flags are stored with each key as well as in the configuration, so changing them means
    // issuing the keys again. The identity key and one handed-down key stand for the rest.
    EXPECT_EQ(KeyFlags(user, userId), c.written) << "the identity key carries the new flags";
    EXPECT_EQ(KeyFlags(user, kSecondKey), c.written);
    auto it = user.secrets.find("pin.a5.value");
    ASSERT_NE(it, user.secrets.end());
    EXPECT_TRUE(it->second.Equals(unlock.span()));
    EXPECT_EQ(VerifyAfterwards(slot(1), slot(0)), kTokenOk);
  }
}

// A personalised user token of the Master.
TokenState Personalised(const TokenState& base, uint8_t firmware) {
  TokenState s = base.CopyContents();
  s.profile.firmware = firmware;
  // Stored in the padded form the card compares: four digits and four FF bytes.
  s.secrets["pin.80.value"] = SecretBuffer("1234\xFF\xFF\xFF\xFF", 8);
  s.values["do.5fc502"] = StringToBytes("Old holder");
  return s;
}

TEST_F(MasterProgrammingRig, ResettingAPersonalisationReKeysFromFirmware144) {
  const World& w = world();
  ProgramTokenRequest request;
  request.applyPersonalization = true;
  request.description = "New holder";
  request.pin = Text("2468");
  ASSERT_EQ(Program(w.master, Personalised(w.user, 144), request), kTokenOk);

  // The PIN reset is refused, the keys are issued anew, the reset is repeated.
  std::vector<std::string> steps;
  for (const CommandRecord& r : slot(1).sim.token().CommandLog()) {
    // A PIN reset is this instruction for reference 80 without data, and its status word tells
    // success from refusal. Storing the keys takes several commands, so neighbouring ones are
    // folded into a single "store" to keep the expected list independent of their number.
    if (r.command.ins == kInsChangeReference && r.command.p2 == 0x80 && r.command.data.empty())
      steps.push_back(r.sw == 0x9000 ? "reset" : "refused");
    else if (r.command.ins == 0xE6 && r.command.p1 == 3 && (steps.empty() || steps.back() != "store"))
      steps.push_back("store");
  }
  // The order is the point: a first reset is tried and refused, the keys are issued, and the
  // second reset is accepted.
  EXPECT_EQ(steps, (std::vector<std::string>{"refused", "store", "reset"}));
  const TokenState user = slot(1).Snapshot();
  EXPECT_EQ(*Object(user, "do.5fc502"), StringToBytes("New holder"));
  auto it = user.secrets.find("pin.80.value");
  ASSERT_NE(it, user.secrets.end());
  EXPECT_TRUE(it->second.Equals(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>("2468\xFF\xFF\xFF\xFF"), 8)));

  // Firmware 143 has no second try: a refused reset is the result.
  ASSERT_TRUE(slot(0).Load(w.master));
  ASSERT_TRUE(slot(1).Load(Personalised(w.user, 143)));
  // Called directly and not through ApplyMasterSettings, so the result is that of the reset step
  // itself. The Master's log must then show no key transfer, since keys would be issued just for a
  // second try.
  EXPECT_EQ(slot(1).card.ResetPersonalization(slot(0).card, TokenConfig{}), kTokenSecurityStatus);
  EXPECT_TRUE(slot(0).Commands(kInsTransfer).empty());
}

TEST_F(MasterProgrammingRig, SetsPivKeysAndInstallsSlotKeys) {
  const World& w = world();
  // Personalised because an unblocking key is refused on a token without a holder, as a row of
  // EachRefusalGivesItsCode shows.
  const TokenState user = Personalised(w.user, kFirmware);
  Bytes managementKey(24);
  // The bytes run from 40 to 57 hex. They differ from one another, so a shifted or swapped key
  // would not compare equal.
  for (size_t i = 0; i < managementKey.size(); ++i) managementKey[i] = static_cast<uint8_t>(0x40 + i);

  ProgramTokenRequest request;
  request.applyManagementKey = request.applyUnblockKey = true;
  request.managementKey.Assign(managementKey.data(), managementKey.size());
  request.unblockKey = Text("87654321");
  SlotKeyRequest generate;
  generate.action = 2;
  generate.algorithm = kPivAlgRsa1024;
  // Index 0 ends up as the private key the simulator keeps under "pivkey.9a", checked below.
  generate.slot = 0;
  request.slotKeys.push_back(std::move(generate));
  ASSERT_EQ(Program(w.master, user, request), kTokenOk);
  // 1024 bits are 128 bytes. The modulus is returned in the caller's request, so the request must
  // outlive the call.
  EXPECT_EQ(request.slotKeys[0].modulus.size(), 128u) << "the generated public key comes back";
  TokenState after = slot(1).Snapshot();
  EXPECT_TRUE(after.secrets.at("key.9b.value").Equals(managementKey));
  EXPECT_TRUE(after.secrets.at("pin.81.value").Equals(Text("87654321").span()));
  EXPECT_TRUE(after.secrets.contains("pivkey.9a"));

  // An empty unblocking key resets it; an empty management key disables
  // provisioning.
  ProgramTokenRequest reset;
  // Both flags are set and both key buffers left empty, which asks for a reset and is not the same
  // as leaving the flags unset.
  reset.applyManagementKey = reset.applyUnblockKey = true;
  ASSERT_EQ(Program(w.master, after, reset), kTokenOk);
  after = slot(1).Snapshot();
  // The entry remains with an empty value, while the unblocking key's entry below disappears
  // altogether.
  EXPECT_TRUE(after.secrets.at("key.9b.value").empty());
  EXPECT_FALSE(after.secrets.contains("pin.81.value"));
  std::vector<std::string> sent;
  for (const CommandRecord& r : slot(1).Commands(kInsChangeReference))
    sent.push_back(std::to_string(r.command.p1) + "/" + std::to_string(r.command.p2) + "/" +
                   std::to_string(r.command.data.size()));
  // Each entry is P1/P2/data length: 129 is reference 81 hex, the unblocking key, and 155 is 9B,
  // the management key. Both go out without data, the unblocking key first.
  EXPECT_EQ(sent, (std::vector<std::string>{"3/129/0", "3/155/0"}));
}

TEST_F(MasterProgrammingRig, CreatesTheFlashLayoutAndSetsTheMode) {
  const World& w = world();
  TokenState flash = Factory(0x01, 0x404, 119);
  // 800000 hex is 8388608 blocks, the figure from which the partition sizes below are worked out.
  TokenSim::GiveFlash(flash, 0x800000);
  ProgramTokenRequest request;
  request.operation = kProgramRegister;
  request.applyMassStorage = true;
  request.createFlashLayout = true;
  // The size is converted with 1024 blocks per unit, so 2 becomes the 2048 blocks of partitions 1
  // and 2.
  request.startupSize = 2;
  request.startupMode = 1;
  request.encryptedMode3 = 2;
  request.encryptedMode4 = 3;
  request.finalFlashMode = 3;
  ASSERT_EQ(Program(w.master, flash, request), kTokenOk);
  // Reads the layout back through the host's card as "number:mode@start+size", so the parsing is
  // tested along with the programming.
  auto layout = [] {
    std::vector<std::string> out;
    for (const MassStoragePartition& p : slot(1).card.ReadMassStorageLayout())
      out.push_back(std::to_string(p.number) + ":" + std::to_string(p.mode) + "@" + std::to_string(p.start) +
                    "+" + std::to_string(p.size));
    return out;
  };
  // What is left for the encrypted part, rounded down to 1024 blocks: 8388608 - 129 - 65536 - 2048
  // = 8320895, and 8125 * 1024 = 8320000. The last 895 blocks stay unused.
  const std::string rest = std::to_string((0x800000 - 129 - 65536 - 2048) / 1024 * 1024);
  const std::string encrypted = "@" + std::to_string(65536 + 2048) + "+" + rest;
  // Partitions 1 and 2 share one area and differ in mode, and so do 3 and 4. The encrypted area
  // starts right after the start-up area, at 65536 + 2048 = 67584.
  EXPECT_EQ(layout(), (std::vector<std::string>{"1:0@65536+2048", "2:1@65536+2048", "3:2" + encrypted,
                                                "4:3" + encrypted}));
  EXPECT_EQ(slot(1).State([](TokenState& s) { return TokenSim::FlashShown(s); }), 2) << "partition 2 shown";

  // Later only the modes change.
  const TokenState registered = slot(1).Snapshot();
  // The request is otherwise the one used before, sizes included, so starts and sizes must come
  // out the same and partition 3 goes from mode 2 to 5.
  request.operation = kProgramModify;
  request.encryptedMode3 = 5;
  request.finalFlashMode = 0;
  ASSERT_EQ(Program(w.master, registered, request), kTokenOk);
  EXPECT_EQ(layout(), (std::vector<std::string>{"1:0@65536+2048", "2:1@65536+2048", "3:5" + encrypted,
                                                "4:3" + encrypted}));
}

TEST_F(MasterProgrammingRig, GroupLimitsAndGroupsThatCannotBeGiven) {
  const World& w = world();
  const TokenId masterId = IdOf(w.master);
  // Its id, ending in 77 hex, lies outside the Master's range and no token here has a key for it.
  const GroupEntry ghost{TokenId{0x81, 0, 0, 0, 0x77}, "Ghost", 1};

  // 249 groups to replace: refused before anything is deleted.
  ProgramTokenRequest many;
  many.replaceGroups = true;
  for (unsigned n = 1; n <= 249; ++n) many.groups.push_back({TokenId{0x81, 0, 0, 2, static_cast<uint8_t>(n)}, "", 1});
  // The limit has to be checked before the replacement starts, or the token would have lost its
  // old groups when the refusal comes.
  EXPECT_EQ(Program(w.master, w.user, many), 8);
  EXPECT_TRUE(Holds(slot(1).Snapshot(), Plus(masterId, 1)));
  for (const CommandRecord& r : slot(1).Commands(kInsChangeReference)) EXPECT_NE(r.command.p1, 0x0C);

  struct Case {
    const char* name;
    // A factory token written straight into the table binds to this reference and lives as long as
    // the array, because braces initialise the aggregate. A constructor added to Case would end
    // that.
    const TokenState& target;
    int32_t operation;
    GroupEntry group;
    TokenResult result;
    const char* groups;
  };
  // A Master without the key of its own range id 5, to provoke a failure in a group that it is
  // expected to hold.
  TokenState lost = w.master.CopyContents();
  TokenSim::DropKey(lost, Plus(masterId, 5));
  // A missing key of the Master's own range fails with 6 even when modifying. A group from
  // elsewhere fails a registration with 6 but is passed over in a modification, which then
  // succeeds without it.
  const Case cases[] = {
      {"a group the Master cannot give", w.user, kProgramModify, {Plus(masterId, 5), "Five", 1}, 6,
       "9:Everyone:1"},
      {"a group nobody holds, registering", Factory(0x01, 0x601), kProgramRegister, ghost, 6, "9:Everyone:1"},
      {"a group nobody holds, modifying", w.user, kProgramModify, ghost, kTokenOk, "9:Everyone:1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ProgramTokenRequest request;
    request.operation = c.operation;
    request.groups = {c.group};
    // Picks the Master without key 5 for the first row; the other two use the intact one.
    EXPECT_EQ(Program(c.result == 6 && c.operation == kProgramModify ? lost : w.master, c.target, request),
              c.result);
    // Checked after failures as well. In the rows that modify w.user, Team is gone from the list
    // although replaceGroups is unset, because the request does not name it.
    EXPECT_EQ(Describe(ConfigOf(slot(1).Snapshot()).groups), c.groups);
  }
}

TEST_F(MasterProgrammingRig, EachRefusalGivesItsCode) {
  const World& w = world();
  TokenState personalised = Factory(0x01, 0x701);
  personalised.values["do.5fc502"] = StringToBytes("Someone");
  TokenState withCertificate = Factory(0x01, 0x702);
  // One PIV object is enough to make a token count as in use, even without a holder name.
  withCertificate.values["do.5fc105"] = {0x70, 0x01, 0x30};
  TokenState foreign = w.user.CopyContents();
  {
    TokenConfig config = ConfigOf(foreign);
    // Changes the last byte of the id in record 2 from F0 to A5, so the record no longer names the
    // Master. Filling record 1 keeps it from matching as the upper Master's record.
    config.keyRecord2[4] ^= 0x55;  // another Master's record
    config.keyRecord1.fill(0xFF);
    foreign.values["do.5fc506"] = EncodeTokenConfig(config);
  }
  TokenState older = w.user.CopyContents();
  older.profile.firmware = 113;
  TokenState noChannel = w.user.CopyContents();
  // Without this key the relayed channel cannot be opened, although the token's records still name
  // the Master correctly.
  TokenSim::DropKey(noChannel, kRelayedKey);
  const TokenState ownPersonalised = Personalised(w.user, kFirmware);

  using Edit = std::function<void(ProgramTokenRequest&)>;
  struct Case {
    const char* name;
    // Some rows put a factory token here directly; brace initialisation keeps it alive as long as
    // the array.
    const TokenState& target;
    Edit edit;
    TokenResult result;
  };
  const TokenId masterId = IdOf(w.master);
  // Each row changes one thing in a default request, or picks one special target, so its result
  // code can be traced to that. The default request is a modification.
  const Case cases[] = {
      {"flash asked of a token without flash", w.user, [](ProgramTokenRequest& r) { r.applyMassStorage = true; },
       kProgramNoFlash},
      {"foreign token without the holder's answer", foreign,
       [&](ProgramTokenRequest& r) { r.groups = {{Plus(masterId, 1), "Team", 1}}; }, kProgramNotAllowed},
      {"registering a personalised token", personalised,
       [](ProgramTokenRequest& r) { r.operation = kProgramRegister; }, kProgramTargetInUse},
      {"registering a token with PIV objects", withCertificate,
       [](ProgramTokenRequest& r) { r.operation = kProgramRegister; }, kProgramTargetInUse},
      {"duplicating without a source", Factory(0x01, 0x703),
       [](ProgramTokenRequest& r) { r.operation = kProgramDuplicate; }, kProgramTargetInUse},
      {"duplicating a Master onto a user token", Factory(0x01, 0x704),
       [&](ProgramTokenRequest& r) {
         r.operation = kProgramDuplicate;
         // The source id has a Master's role byte while the target is a user token, and the roles
         // have to match.
         r.sourceId = masterId;
       },
       kProgramTargetInUse},
      {"offline use disabled with the security settings", w.user,
       [](ProgramTokenRequest& r) {
         r.applySecurity = true;
         r.offlineDisabled = 1;
       },
       kTokenWrongData},
      {"approval flags below firmware 114", older,
       [](ProgramTokenRequest& r) {
         r.applySecurity = true;
         // Accepted from firmware 114 on; the target here reports 113.
         r.securityFlags = 0x09;
       },
       kTokenWrongData},
      {"a PIN of three characters", w.user,
       [](ProgramTokenRequest& r) {
         r.applyPersonalization = true;
         r.pin = Text("123");
       },
       kTokenWrongData},
      {"a management key of 16 bytes", w.user,
       [](ProgramTokenRequest& r) {
         r.applyManagementKey = true;
         // 16 bytes, where the management keys used elsewhere in these tests have 24.
         r.managementKey = SecretBuffer(16);
       },
       kTokenWrongData},
      {"an unblocking key of 3 bytes", ownPersonalised,
       [](ProgramTokenRequest& r) {
         r.applyUnblockKey = true;
         r.unblockKey = Text("123");
       },
       kTokenWrongData},
      {"an unblocking key for an unpersonalised token", w.user,
       [](ProgramTokenRequest& r) {
         r.applyUnblockKey = true;
         // The same value is accepted in SetsPivKeysAndInstallsSlotKeys; here the token has no
         // holder yet.
         r.unblockKey = Text("87654321");
       },
       kTokenWrongData},
      {"user records for a Master source", Factory(0x81, 0x705),
       [&](ProgramTokenRequest& r) {
         r.operation = kProgramDuplicate;
         r.sourceId = masterId;
         // The role of the target fits the source this time, and just the length is wrong: two
         // records without the Master's range records. The contents do not matter for this
         // refusal.
         r.sourceKeyRecords = SecretBuffer(kSourceRecordsUser);
       },
       kTokenWrongData},
      {"operation 5", w.user, [](ProgramTokenRequest& r) { r.operation = 5; }, kProgramUnsupported},
      {"replacing a foreign token's groups", foreign,
       [](ProgramTokenRequest& r) { r.replaceGroups = true; }, kProgramUnsupported},
      {"no relayed channel", noChannel, [](ProgramTokenRequest&) {}, kProgramNoRelayedChannel},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ProgramTokenRequest request;
    c.edit(request);
    ASSERT_TRUE(slot(0).Load(w.master));
    ASSERT_TRUE(slot(1).Load(c.target));
    // Recognised by address, since `foreign` is used in two rows. The row that replaces groups
    // needs the answer verified, or it would stop at kProgramNotAllowed before reaching the
    // refusal it is meant to show.
    if (&c.target == &foreign && request.replaceGroups) {
      // Set on the loaded copy after Load, which would overwrite it, and `foreign` itself stays
      // without an answer.
      slot(1).State([](TokenState& s) { SetAnswer(s, "blue"); });
      ASSERT_EQ(slot(1).card.VerifySecurityAnswers(Text("blue"), {}, {}), kTokenOk);
    }
    EXPECT_EQ(slot(1).card.ApplyMasterSettings(slot(0).card, request), c.result);
    // For these two codes the refusal must come before the first write on the target and before
    // the first key transfer on the Master. The other codes may be found later in the run, so
    // nothing is claimed about them.
    if (c.result == kProgramUnsupported || c.result == kProgramTargetInUse) {
      EXPECT_TRUE(slot(1).Commands(kInsPutData).empty()) << "nothing is written";
      EXPECT_TRUE(slot(1).Commands(kInsChangeReference).empty());
      EXPECT_TRUE(slot(0).Commands(kInsTransfer).empty());
    }
  }
}

// The token-session road: both tokens bound by id, the Master's session
// around the whole run.
TEST_F(MasterProgrammingRig, ProgramTokenRunsInsideBothSessions) {
  const World& w = world();
  ASSERT_TRUE(slot(0).Load(w.master));
  ASSERT_TRUE(slot(1).Load(Factory(0x01, 0x801)));
  ASSERT_TRUE(slot(2).Load(w.user));
  NrUsbToken master, target, user;
  // Sessions find their token by id among the readers, so the three slots must be loaded first and
  // the ids must be distinct.
  ASSERT_EQ(master.SelectToken(IdOf(w.master)), kTokenOk);
  ASSERT_EQ(target.SelectToken(TokenId{0x01, 0, 0, 0x08, 0x01}), kTokenOk);
  ASSERT_EQ(user.SelectToken(IdOf(w.user)), kTokenOk);

  ProgramTokenRequest request;
  request.operation = kProgramRegister;
  request.groups = {{Plus(IdOf(w.master), 1), "Team", 1}};
  // Without the holder's PIN the Master's card refuses its keys.
  slot(0).sim.token().ClearLog();
  // The PIN verified in Load does not count for the session, which opens its own connection to the
  // card. That makes this a real run without the holder's PIN.
  EXPECT_NE(master.ProgramToken(request, target), kTokenOk);
  const auto refused = slot(0).sim.token().CommandLog();
  EXPECT_TRUE(std::any_of(refused.begin(), refused.end(), [](const CommandRecord& r) {
    // 6982 is the standard status word for a security condition that is not satisfied. Looking for
    // it shows that the card refused and not just the host.
    return r.command.ins == 0xE6 && r.sw == 0x6982;
  })) << "the key record is refused";
  EXPECT_TRUE(IsNullTokenId(RecordId(ConfigOf(slot(1).Snapshot()).keyRecord2))) << "not registered";

  ASSERT_EQ(master.VerifyPin(Text("1234")), kTokenOk);
  // The same request succeeds once the PIN is verified, so the PIN was the one thing missing.
  EXPECT_EQ(master.ProgramToken(request, target), kTokenOk);
  const TokenConfig config = ConfigOf(slot(1).Snapshot());
  EXPECT_EQ(RecordId(config.keyRecord2), IdOf(w.master));
  EXPECT_EQ(Describe(config.groups), "241:Team:1,9:Everyone:1");

  // A user token is no Master; a target that is not connected cannot be reached.
  ProgramTokenRequest modify;
  EXPECT_EQ(user.ProgramToken(modify, target), kTokenPcscFailure);
  NrUsbToken absent;
  // No reader holds this id, so the session stays unbound and is used below as a target that
  // cannot be reached.
  EXPECT_NE(absent.SelectToken(TokenId{0x01, 0, 0, 0x09, 0x09}), kTokenOk);
  EXPECT_EQ(master.ProgramToken(modify, absent), kTokenPcscFailure);
}

// Failures the token library must tell apart from "absent", and limits it
// must check before it writes: one row per fault, the card answering one
// command (named by INS and object, inside the secure channel) with a
// status word. The rest of the token must stay as it was.
TEST_F(MasterProgrammingRig, FailedReadsAndLimitsLeaveTheTokenAsItWas) {
  const World& w = world();
  const TokenId masterId = IdOf(w.master), grandId = IdOf(w.grand), userId = IdOf(w.user);
  constexpr uint8_t kGetData = 0xCB;
  constexpr uint16_t kBroken = 0x6F00;
  using Fault = TokenSim::CommandFault;
  // Makes a fault for reading one object: the card answers with 6F00, a general failure, which
  // must not be taken for an absent object.
  const auto read = [](uint32_t tag) { return Fault{.ins = kGetData, .objectTag = tag, .statusWord = kBroken}; };

  GroupList contacts;
  contacts.email = "holder@example.test";
  contacts.phone = "+1 555 0100";
  contacts.texts = {"desk 4"};
  // The second list has real contents, so code that took a failed read for an empty list and wrote
  // it back would visibly lose them.
  TokenState withContacts = w.user.CopyContents();
  withContacts.values["do.5fc508"] = EncodeGroupList(contacts);
  TokenState withoutSecondList = w.user.CopyContents();
  // The counterpart: here the list is really absent, and creating it is correct.
  withoutSecondList.values.erase("do.5fc508");
  // A duplicate: its keys are held under the source's id, not its own.
  const TokenId sourceId = Plus(userId, 0x10);
  TokenState duplicate = w.user.CopyContents();
  duplicate.values["do.5fc501"] = Bytes(sourceId.begin(), sourceId.end());
  {
    SecretBuffer key;
    TokenSim::HeldKey(duplicate, userId, key);
    TokenSim::HoldKey(duplicate, sourceId, key);
    // With the key gone from the token's own id, falling back on that id would not find an
    // identity key, and the key set row would show it.
    TokenSim::DropKey(duplicate, userId);
  }
  const TokenState personalised = Personalised(withContacts, 114);
  const TokenState personalised144 = Personalised(withContacts, 144);
  TokenState flash = Factory(0x01, 0x405, 119);
  TokenSim::GiveFlash(flash, 0x800000);

  // The returned function keeps a reference to the request, so the requests below must be declared
  // before the rows and outlive them.
  const auto program = [](ProgramTokenRequest& request) {
    return [&request](Slot& m, Slot& t) { return t.card.ApplyMasterSettings(m.card, request); };
  };
  ProgramTokenRequest personalise;
  personalise.applyPersonalization = true;
  personalise.description = "New holder";
  personalise.pin = Text("2468");
  ProgramTokenRequest crowded;  // 63 kept range groups + 185 + Everyone
  crowded.replaceGroups = true;
  for (unsigned n = 1; n <= 185; ++n) crowded.groups.push_back({TokenId{0x81, 0, 0, 3, static_cast<uint8_t>(n)}, "", 1});
  ProgramTokenRequest hugeStartup;
  hugeStartup.operation = kProgramRegister;
  hugeStartup.applyMassStorage = true;
  hugeStartup.createFlashLayout = true;
  // In 32 bits the product would wrap to 0 and look like a size that fits, so the limit must be
  // checked before or in wider arithmetic.
  hugeStartup.startupSize = 0x400000;  // x 1024 blocks is 2^32

  const std::vector<GroupEntry> renamed = {{Plus(masterId, 1), "Renamed", 1}};
  using Check = std::function<void(const TokenState& before, const TokenState& after)>;
  // Makes a check that the named objects and the PIN are the same before and after. An object
  // absent before must still be absent.
  const auto unchanged = [](std::vector<const char*> names) -> Check {
    // The names are captured by value because the parameter is gone by the time the check runs.
    return [names](const TokenState& before, const TokenState& after) {
      for (const char* name : names) {
        const Bytes* a = Object(before, name);
        const Bytes* b = Object(after, name);
        EXPECT_TRUE(a == nullptr ? b == nullptr : b != nullptr && *a == *b) << name << " changed";
      }
      for (const char* secret : {"pin.80.value"}) {
        auto a = before.secrets.find(secret), b = after.secrets.find(secret);
        EXPECT_TRUE(a == before.secrets.end() ? b == after.secrets.end()
                                              : b != after.secrets.end() && a->second.Equals(b->second.span()))
            << secret << " changed";
      }
    };
  };
  struct Row {
    const char* name;
    const TokenState& master;
    const TokenState& target;
    std::optional<Fault> fault;
    // Negative results such as -1000 and -1001 come from the rows themselves: the PIN could not be
    // verified, or the key set has the wrong owner. No row expects them.
    std::function<TokenResult(Slot& m, Slot& t)> run;
    TokenResult result;
    Check check;
  };
  const Row rows[] = {
      {"group names: the second list fails to read", w.master, withContacts, read(0x5FC508),
       [&](Slot&, Slot& t) { return t.VerifyPin() == kTokenOk ? t.card.UpdateGroupNames(renamed) : -1000; },
       kTokenStatusWord,
       unchanged({"do.5fc508", "do.5fc507", "do.5fc506"})},
      {"group names: an absent second list is written", w.master, withoutSecondList, std::nullopt,
       [&](Slot&, Slot& t) { return t.VerifyPin() == kTokenOk ? t.card.UpdateGroupNames(renamed) : -1000; },
       kTokenOk,
       [](const TokenState&, const TokenState& after) {
         ASSERT_NE(Object(after, "do.5fc508"), nullptr);
         EXPECT_EQ(Describe(ListOf(after, true).entries), "241:Renamed:1");
       }},
      {"personalisation: the configuration fails to read", w.master, w.user, read(0x5FC506),
       [](Slot&, Slot& t) {
         if (t.VerifyPin() != kTokenOk) return TokenResult{-1000};
         PersonalizationData data;
         data.newPin = Text("2468");
         data.description = "Holder";
         data.skipQuestions = true;
         return t.card.WritePersonalization(data);
       },
       kTokenStatusWord, unchanged({"do.5fc502", "do.5fc506"})},
      {"key set: the configuration fails to read", w.master, w.user, read(0x5FC506),
       [](Slot&, Slot& t) {
         if (t.VerifyPin() != kTokenOk) return TokenResult{-1000};
         KeySet keySet{};
         return t.card.BuildKeySet(keySet, nullptr, 1);
       },
       kTokenStatusWord, unchanged({"do.5fc506"})},
      {"master id: a failed read is not kept", w.master, duplicate, read(0x5FC501),
       [&](Slot&, Slot& t) {
         if (t.VerifyPin() != kTokenOk) return TokenResult{-1000};
         (void)t.card.GetMasterId();  // meets the fault
         KeySet keySet{};
         const TokenResult r = t.card.BuildKeySet(keySet, nullptr, 1);
         // Success alone is not enough here. The owner id inside the key set must be the source's,
         // which shows that the id was read again after the failure and not replaced by the
         // token's own.
         if (r == kTokenOk && !std::equal(sourceId.begin(), sourceId.end(), keySet.begin() + kKeySetOwnerOffset))
           return TokenResult{-1001};  // built under the wrong owner
         return r;
       },
       kTokenOk, unchanged({"do.5fc501"})},
      {"groups: kept range and listed groups over the limit", w.grand, w.master, std::nullopt,
       program(crowded), kTokenNoMemory,
       [&](const TokenState& before, const TokenState& after) {
         // A refusal after the deletions had started would leave the lists intact but the key
         // missing, so both are checked.
         unchanged({"do.5fc506", "do.5fc507"})(before, after);
         EXPECT_TRUE(SameKey(after, before, Plus(grandId, 1))) << "Sales is not deleted";
       }},
      {"personalisation reset: the second list fails to read", w.master, personalised, read(0x5FC508),
       program(personalise), kTokenPcscFailure, unchanged({"do.5fc508", "do.5fc502"})},
      {"personalisation re-key: the first list fails to read", w.master, personalised144, read(0x5FC507), program(personalise), kTokenStatusWord,
       unchanged({"do.5fc507", "do.5fc508", "do.5fc502"})},
      {"flash: a start-up size beyond 32 bits of blocks", w.master, flash, std::nullopt, program(hugeStartup),
       kTokenNoMemory, unchanged({"do.5fc50b"})},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ASSERT_TRUE(slot(0).Load(row.master));
    ASSERT_TRUE(slot(1).Load(row.target));
    TokenSimulatorOf(slot(1)).ClearFaults();
    // Injected after Load, whose own reads could otherwise use up the fault. It fires once, so a
    // later read of the same object succeeds.
    if (row.fault) TokenSimulatorOf(slot(1)).InjectCommandFault(*row.fault);
    // Taken from the slot after loading, so the comparison covers just what the run changed.
    const TokenState before = slot(1).Snapshot();
    EXPECT_EQ(row.run(slot(0), slot(1)), row.result);
    // A fault still waiting means the command was not sent, and the row would then have passed
    // without testing the failure.
    EXPECT_EQ(TokenSimulatorOf(slot(1)).PendingCommandFaults(), 0u) << "the fault did not fire";
    TokenSimulatorOf(slot(1)).ClearFaults();
    row.check(before, slot(1).Snapshot());
  }
}

}  // namespace
}  // namespace Norvane
