// Group lists, the Master record and the flash disk on simulated tokens in
// the rig's readers.
#include <gtest/gtest.h>

#include <string>

#include "core/token/card/rig_test_support.h"
#include "testing/support/test_support.h"
#include "core/token/card/token_card.h"
#include "testing/token-sim/mass_storage.h"
#include "testing/token-sim/rig.h"

namespace Norvane {
namespace {

using Bytes = std::vector<uint8_t>;
using test::StoredObject;
using test::StoreObject;
using TokenSim::CommandRecord;
using TokenSim::Commands;
using TokenSim::RigReaders;
using TokenSim::SimulatedTokenOnReader;
using TokenSim::TokenProfile;
using TokenSim::TokenState;

// Rig readers 2 and 3: the other token tests keep to other ones.
const size_t kReaderA = test::RigReader(test::rig_readers::kGroupsFlash, 0);
const size_t kReaderB = test::RigReader(test::rig_readers::kGroupsFlash, 1);
// Instruction bytes used to pick commands out of the token's log. They equal kInsGetData,
// kInsPutData and kInsMassStorage in instructions.h and have to change with them.
constexpr uint8_t kGetData = 0xCB, kPutData = 0xDB, kFlash = 0xEF;
constexpr uint32_t kBlocks = 0x800000;
// The card code takes this many blocks off the count the token reports, but only when the report
// is larger: 130 blocks become 1, while 129 stay 129. Tests that want a total of exactly kBlocks
// give the token kBlocks + 129.
constexpr uint32_t kStatusOverhead = 129;

// Ids differ only in the last byte, which is why Describe can print id[4] alone. The default name
// of Id(0xA) is "81-00-00-00-0A".
TokenId Id(uint8_t last) { return {0x81, 0, 0, 0, last}; }

// "<last id byte>:<name>:<flag>" per entry, comma-separated.
std::string Describe(const std::vector<GroupEntry>& groups) {
  std::string out;
  // Entries are printed in vector order, so a comparison with the result checks the order as well.
  // An unnamed group shows as two colons in a row, as in "11::1".
  for (const GroupEntry& g : groups)
    out += (out.empty() ? "" : ",") + std::to_string(g.id[4]) + ":" + g.name + ":" + std::to_string(g.flag);
  return out;
}

// The flash commands the token ran: "P1 P2 data-as-text" each.
std::vector<std::string> FlashCommands(SimulatedTokenOnReader& sim) {
  std::vector<std::string> out;
  // P1 and P2 are printed in decimal and the data follows a space in any case, so a command
  // without data ends in a space, as in "1 2 ".
  for (const CommandRecord& r : Commands(sim, kFlash))
    out.push_back(std::to_string(r.command.p1) + " " + std::to_string(r.command.p2) + " " +
                  std::string(r.command.data.begin(), r.command.data.end()));
  return out;
}

class GroupsFlashRig : public ::testing::Test {
 protected:
  // A fatal failure here keeps the test body from running, so no test starts without its readers.
  void SetUp() override {
    ASSERT_TRUE(test::HaveRigReaders(test::rig_readers::kGroupsFlash));
  }

  // Inserts the token, connects `card`, selects the applet and verifies the
  // factory PIN so that the token's own objects can be written.
  static void Connect(SimulatedTokenOnReader& sim, TokenCard& card) {
    // An ASSERT leaves only the function it stands in. The wrapper here, and the one around the
    // calls of Connect, stop the caller as well instead of letting it run on with an unconnected
    // card.
    ASSERT_NO_FATAL_FAILURE(test::InsertAndConnect(sim, card));
    ASSERT_EQ(card.SelectApplet(), kTokenOk);
    ASSERT_EQ(card.VerifyUserPin(SecretBuffer()), kTokenOk);
    // Drops the commands of the connection itself, so that later looks at the log see only what
    // the test caused.
    sim.token().ClearLog();
  }

  static void GiveFlash(SimulatedTokenOnReader& sim, uint32_t blocks) {
    // blocks is the raw count that the token will report, before the card code takes off
    // kStatusOverhead.
    sim.token().WithState([&](TokenState& s) { TokenSim::GiveFlash(s, blocks); });
  }
};

// --- Groups -------------------------------------------------------------------

TEST_F(GroupsFlashRig, GroupListsRoundTripUpToTheirLimit) {
  SimulatedTokenOnReader sim(kReaderA);
  TokenCard card;
  ASSERT_NO_FATAL_FAILURE(Connect(sim, card));

  EXPECT_EQ(card.ReadGroupList(false), GroupList{}) << "absent: empty, present 0";

  GroupList list;
  // One name holds a zero byte and a byte above 0x7F, hence the string built with an explicit
  // length, and one is empty. The flags cover 0, the value 1 that is left out of the encoding, and
  // 0x18.
  list.entries = {{Id(1), std::string("N\0\xFF", 3), 0}, {Id(2), "", 1}, {Id(3), "Ops", 0x18}};
  list.texts = {"first", ""};
  list.email = "holder@example.net";
  list.phone = "+44 20 7946 0000";
  for (bool second : {false, true}) {
    SCOPED_TRACE(second ? "second list" : "first list");
    ASSERT_EQ(card.WriteGroupList(list, second, false), kTokenOk);
    EXPECT_EQ(StoredObject(sim, second ? "do.5fc508" : "do.5fc507"), EncodeGroupList(list));
    GroupList back = card.ReadGroupList(second);
    EXPECT_EQ(back.present, 1);
    // ReadGroupList marks the list as present, while the list that was written has present 0.
    // operator== compares that field too, so it is put back before the comparison.
    back.present = 0;
    EXPECT_EQ(back, list);
  }

  // One entry whose name makes the record exactly 4480 bytes, then 4481.
  struct {
    // The name has 19 bytes around it: 4 for the 7C header, 7 for the 89 record, 4 for the 8A
    // header and 2 each for the empty 8C and 8D. 4461 + 19 = 4480 still fits; 4462 + 19 = 4481 is
    // kGroupListLimit and is refused with 8.
    size_t nameLength;
    TokenResult check, write;
  } sizes[] = {{4461, kTokenOk, kTokenOk}, {4462, 8, 8}};
  for (const auto& s : sizes) {
    SCOPED_TRACE(s.nameLength);
    GroupList big;
    // 0x89 is also the tag of an entry's id. A decoder that searched for tags instead of stepping
    // by lengths would find false entries in this name.
    big.entries = {{Id(4), std::string(s.nameLength, '\x89'), 1}};
    ASSERT_EQ(EncodeGroupList(big).size(), s.nameLength + 19);
    // The write and read of the round before are still in the log and would spoil the check that
    // nothing is sent.
    sim.token().ClearLog();
    EXPECT_EQ(card.WriteGroupList(big, true, true), s.check);
    EXPECT_TRUE(sim.token().WireLog().empty()) << "the check sends nothing";
    EXPECT_EQ(card.WriteGroupList(big, true, false), s.write);
    if (s.write == kTokenOk) {
      EXPECT_EQ(card.ReadGroupList(true).entries, big.entries);
    }
  }
}

class GroupsOnToken : public GroupsFlashRig {
 protected:
  // Configuration: A "Alpha", B unnamed, C "Conf-C", H unnamed.
  // First list: C "List-C", D "Delta", E unnamed.
  static void StoreGroups(SimulatedTokenOnReader& sim) {
    TokenConfig config;
    // In the decimal output of Describe, A to G are 10 to 16 and H is 17. C stands in the
    // configuration and in the first list under different names, which shows whose name wins.
    config.groups = {{Id(0xA), "Alpha", 1}, {Id(0xB), "", 1}, {Id(0xC), "Conf-C", 1}, {Id(0x11), "", 1}};
    StoreObject(sim, "do.5fc506", EncodeTokenConfig(config));
    GroupList first;
    first.entries = {{Id(0xC), "List-C", 1}, {Id(0xD), "Delta", 1}, {Id(0xE), "", 1}};
    StoreObject(sim, "do.5fc507", EncodeGroupList(first));
  }
};

TEST_F(GroupsOnToken, CollectGroupsMergesConfigurationAndLists) {
  SimulatedTokenOnReader sim(kReaderB);
  TokenCard card;
  ASSERT_NO_FATAL_FAILURE(Connect(sim, card));
  StoreGroups(sim);
  // Second list: B named, A under its default name, F new, E under its
  // default name, G unnamed (ignored), D renamed with flag 0.
  GroupList second;
  second.entries = {{Id(0xB), "Bravo", 9},          {Id(0xA), "81-00-00-00-0A", 5}, {Id(0xF), "Foxtrot", 1},
                    {Id(0xE), "81-00-00-00-0E", 3}, {Id(0x10), "", 1},              {Id(0xD), "Delta2", 0}};
  StoreObject(sim, "do.5fc508", EncodeGroupList(second));

  // Unnamed groups come first, in the order they were found, then the named ones sorted by name.
  // The configuration's "Conf-C" beats "List-C". A keeps "Alpha" and flag 1 because its default
  // name replaces nothing, while E, having no name, takes its default name together with flag 3.
  // Once the second list has named B and E, only H is left for the unnamed part.
  struct {
    bool unnamed, includeSecond;
    const char* want;
  } cases[] = {
      {false, false, "10:Alpha:1,12:Conf-C:1,13:Delta:1"},
      {true, false, "11::1,17::1,14::1,10:Alpha:1,12:Conf-C:1,13:Delta:1"},
      {false, true, "14:81-00-00-00-0E:3,10:Alpha:1,11:Bravo:9,12:Conf-C:1,13:Delta2:0,15:Foxtrot:1"},
      {true, true, "17::1,14:81-00-00-00-0E:3,10:Alpha:1,11:Bravo:9,12:Conf-C:1,13:Delta2:0,15:Foxtrot:1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.unnamed) + std::to_string(c.includeSecond));
    // A leftover entry shows that CollectGroups empties the vector first; otherwise "153:stale:1"
    // would turn up in the text.
    std::vector<GroupEntry> groups = {{Id(0x99), "stale", 1}};
    const size_t n = card.CollectGroups(groups, c.unnamed, c.includeSecond);
    EXPECT_EQ(Describe(groups), c.want);
    EXPECT_EQ(n, groups.size());
  }
}

TEST_F(GroupsOnToken, UpdateGroupNamesStoresOnlyChangedKnownGroups) {
  SimulatedTokenOnReader sim(kReaderA);
  TokenCard card;
  ASSERT_NO_FATAL_FAILURE(Connect(sim, card));
  StoreGroups(sim);
  GroupList second;
  // This group is missing from the expected result: an update replaces the entries of the second
  // list, while its texts, e-mail address and phone number are carried over.
  second.entries = {{Id(0x20), "Old", 1}};
  second.texts = {"note"};
  second.email = "e@example.net";
  second.phone = "555";
  StoreObject(sim, "do.5fc508", EncodeGroupList(second));

  const std::vector<GroupEntry> edited = {
      {Id(0xA), "Alpha", 1},    // unchanged
      {Id(0xC), "Renamed", 1},  // the configuration's name wins over the list's
      {Id(0xD), "Delta", 4},    // flag only
      {Id(0x30), "Zed", 1},     // unknown id
      {Id(0xC), "Again", 1},    // id already stored
      {Id(0xE), "", 1},         // unnamed and unchanged
      {Id(0xB), "Bravo", 1},    // names an unnamed group
  };
  ASSERT_EQ(card.UpdateGroupNames(edited), kTokenOk);
  GroupList want = second;
  // The entries are stored in the order of the edited list, not by name; sorted, Bravo would come
  // first.
  want.entries = {{Id(0xC), "Renamed", 1}, {Id(0xD), "Delta", 4}, {Id(0xB), "Bravo", 1}};
  EXPECT_EQ(StoredObject(sim, "do.5fc508"), EncodeGroupList(want));

  // Unchanged groups: a second list without entries; its texts stay.
  std::vector<GroupEntry> current;
  // Collected without the second list, so C is "Conf-C" here although the second list now says
  // "Renamed". It counts as unchanged all the same, because the comparison is with the
  // configuration and the first list.
  card.CollectGroups(current, true, false);
  ASSERT_EQ(card.UpdateGroupNames(current), kTokenOk);
  want.entries.clear();
  EXPECT_EQ(StoredObject(sim, "do.5fc508"), EncodeGroupList(want));
}

TEST_F(GroupsFlashRig, MasterRecordReadsOnlyItsOwnShape) {
  SimulatedTokenOnReader sim(kReaderB, TokenProfile{.role = 0x81});
  TokenCard card;
  ASSERT_NO_FATAL_FAILURE(Connect(sim, card));

  MasterRecordBytes record;
  EXPECT_EQ(card.ReadMasterRecord(record), 2) << "absent";
  // The pattern repeats only after 256 bytes, so a record read from a slightly shifted position
  // does not match.
  for (size_t i = 0; i < record.size(); ++i) record[i] = static_cast<uint8_t>(i * 7);
  ASSERT_EQ(card.WriteMasterRecord(record), kTokenOk);
  // 0x0D0B is 3339, the 63 * 53 bytes of the record. The outer length 0x0D0F is 4 more, for the
  // header 80 82 0D 0B.
  Bytes stored = test::FromHex("79820D0F80820D0B");
  stored.insert(stored.end(), record.begin(), record.end());
  EXPECT_EQ(StoredObject(sim, "do.5fc509"), stored);
  MasterRecordBytes back{};
  EXPECT_EQ(card.ReadMasterRecord(back), kTokenOk);
  EXPECT_EQ(back, record);

  auto wrapped = [](const char* head, size_t keys, const char* tail = "") {
    std::string hex = head;
    std::erase(hex, ' ');
    Bytes b = test::FromHex(hex);
    b.insert(b.end(), keys, 0x5A);
    const Bytes t = test::FromHex(tail);
    b.insert(b.end(), t.begin(), t.end());
    return b;
  };
  MasterRecordBytes filled;
  filled.fill(0x5A);
  // In the first case the outer length 0x0D12 is 3346: 3 bytes for the inner 81 record, 4 for the
  // 80 header and 3339 for the keys. In the last case 79 spans 3339 bytes with the 80 header
  // included, so only 3335 key bytes fit while 80 still claims 3339.
  struct {
    const char* name;
    Bytes value;
    TokenResult want;
  } cases[] = {
      {"other records first", wrapped("810100 79820D12 810100 80820D0B", kMasterRecordSize), kTokenOk},
      {"one byte short", wrapped("79820D0E80820D0A", kMasterRecordSize - 1), 6},
      {"one byte long", wrapped("79820D1080820D0C", kMasterRecordSize + 1), 6},
      {"no 79", wrapped("80820D0B", kMasterRecordSize), 6},
      {"79 without 80", wrapped("79820D0F81820D0B", kMasterRecordSize), 6},
      {"80 past the end of 79", wrapped("79820D0B80820D0B", kMasterRecordSize - 4), 6},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StoreObject(sim, "do.5fc509", c.value);
    // Clears the result of the earlier read, so that the comparison below can pass only if this
    // read filled the record.
    back.fill(0);
    EXPECT_EQ(card.ReadMasterRecord(back), c.want);
    if (c.want == kTokenOk) {
      EXPECT_EQ(back, filled);
    }
  }
}

// --- Flash disk ---------------------------------------------------------------

TEST_F(GroupsFlashRig, TokenWithoutFlash) {
  SimulatedTokenOnReader sim(kReaderA);
  TokenCard card;
  ASSERT_NO_FATAL_FAILURE(Connect(sim, card));

  EXPECT_EQ(card.SetMassStorageMode(1), 9);
  EXPECT_EQ(card.SetMassStorageMode(4), 9);
  // The odd preset shows that a refused call leaves the caller's variable alone.
  // GetMassStorageState below behaves differently: it returns a default state and does set custom,
  // to false.
  uint8_t current = 0x77;
  MassStorageState state;
  EXPECT_EQ(card.GetMassStorageStatus(&current, &state), 9);
  EXPECT_EQ(current, 0x77);
  bool custom = true;
  EXPECT_EQ(card.GetMassStorageState(&custom), MassStorageState{});
  EXPECT_FALSE(custom);
  state.startupBlocks = 0x10000;
  EXPECT_EQ(card.CreateMassStorageLayout(state, kMasterReservedBlocks), 9);
  EXPECT_TRUE(card.ReadMassStorageLayout().empty());
  // A missing layout is an error for a change of modes, but not for the upgrade, which then has
  // nothing to do. Neither of them writes.
  EXPECT_EQ(card.UpdateMassStorageModes(state), 2);
  EXPECT_EQ(card.UpgradeMassStorageLayout(), kTokenOk);
  EXPECT_TRUE(Commands(sim, kPutData).empty());

  sim.token().ClearLog();
  // Valid modes run from 1 to 5. Other values are refused with 2 before a command goes out.
  for (uint32_t mode : {0u, 6u, 0xFFFFFFFFu}) EXPECT_EQ(card.SetMassStorageMode(mode), 2) << mode;
  EXPECT_TRUE(sim.token().WireLog().empty());
}

TEST_F(GroupsFlashRig, ModesAndStatus) {
  SimulatedTokenOnReader sim(kReaderB);
  TokenCard card;
  ASSERT_NO_FATAL_FAILURE(Connect(sim, card));
  GiveFlash(sim, kBlocks);

  // Mode 1 is sent as P1 0 and P2 0, modes 2 to 5 as P1 1 and P2 one less than the mode. The
  // status then shows that same P2, so mode 5 is sent as "1 4 " and read back as 4.
  struct {
    uint32_t mode;
    const char* sent;
    uint8_t shown;
  } modes[] = {{3, "1 2 ", 2}, {1, "0 0 ", 0}, {2, "1 1 ", 1}, {5, "1 4 ", 4}, {4, "1 3 ", 3}};
  for (const auto& m : modes) {
    SCOPED_TRACE(m.mode);
    sim.token().ClearLog();
    EXPECT_EQ(card.SetMassStorageMode(m.mode), kTokenOk);
    // This check has to come before the status query, which is a flash command too and would join
    // the list.
    EXPECT_EQ(FlashCommands(sim), std::vector<std::string>{m.sent});
    uint8_t current = 0xFF;
    EXPECT_EQ(card.GetMassStorageStatus(&current, nullptr), kTokenOk);
    EXPECT_EQ(current, m.shown);
  }

  struct {
    uint32_t blocks, total;
  } totals[] = {{130, 1}, {129, 129}, {0, 0}, {kBlocks + kStatusOverhead, kBlocks}};
  for (const auto& t : totals) {
    SCOPED_TRACE(t.blocks);
    GiveFlash(sim, t.blocks);
    MassStorageState state;
    state.startupBlocks = 77;
    EXPECT_EQ(card.GetMassStorageStatus(nullptr, &state), kTokenOk);
    EXPECT_EQ(state.totalBlocks, t.total);
    EXPECT_EQ(state.startupBlocks, 77u) << "only the total is set";
    EXPECT_EQ(card.GetMassStorageState().totalBlocks, t.total);
  }

  // Status replies that lack a part.
  struct {
    const char* reply;
    TokenResult want;
  } replies[] = {
      {"650E 800102 8400 8504 00800081 8601FF", kTokenOk},
      {"800102 8400 8504 00800081", 5},
      {"6508 8400 8504 00800081", 5},
      {"6509 800102 8504 00800081", 5},
      {"6505 800102 8400", 5},
      {"6520 800102 8400 8504 00800081", 5},
  };
  for (const auto& r : replies) {
    SCOPED_TRACE(r.reply);
    std::string hex = r.reply;
    std::erase(hex, ' ');
    const Bytes reply = test::FromHex(hex);
    // Replaces the token's handler for flash commands, so the status query of this round gets the
    // prepared reply whatever its parameters are.
    sim.token().SetCommand(kFlash, TokenSim::kNeedsApplet,
                           [reply](TokenSim::CommandContext&, const TokenSim::Command&) {
                             return TokenSim::Reply{reply, TokenSim::sw::kOk, {}, 0};
                           });
    uint8_t current = 0;
    MassStorageState state;
    EXPECT_EQ(card.GetMassStorageStatus(&current, &state), r.want);
    if (r.want == kTokenOk) {
      EXPECT_EQ(current, 2);
      EXPECT_EQ(state.totalBlocks, kBlocks);
    }
  }
}

TEST_F(GroupsFlashRig, StateFollowsStatusAndLayout) {
  SimulatedTokenOnReader sim(kReaderA);
  TokenCard card;
  ASSERT_NO_FATAL_FAILURE(Connect(sim, card));
  GiveFlash(sim, kBlocks + kStatusOverhead);

  const Bytes custom = EncodeMassStorageLayout({{0x10000, 0x10000, 1, 0, 0, true}, {0x700000, 0x20000, 4, 9, 0xA8, true}});
  // The last number of an expected state is the mode: what is shown plus one, so 0 gives 1 and 4
  // gives 5. A shown partition that the layout does not list gives 6, a value SetMassStorageMode
  // refuses. The modes of partitions 3 and 4 read as 0xFF when the layout lacks them.
  struct {
    const char* name;
    Bytes layout;
    uint8_t shown;
    MassStorageState want;
    bool custom;
  } cases[] = {
      {"older default", OlderDefaultLayout(), 0, {kBlocks, 0xF800, 5, 0, 1, 0, 1}, false},
      {"older default, partition 2", OlderDefaultLayout(), 2, {kBlocks, 0xF800, 5, 0, 1, 0, 3}, false},
      {"current default, partition 4", CurrentDefaultLayout(), 4, {kBlocks, 0xF800, 5, 1, 1, 0, 5}, false},
      {"own startup disk", custom, 1, {kBlocks, 0x10000, 0, 0xFF, 9, 0, 2}, true},
      {"a partition not listed", custom, 3, {kBlocks, 0x10000, 0, 0xFF, 9, 0, 6}, true},
      {"no layout", {}, 0, {kBlocks, 0, 0xFF, 0xFF, 0xFF, 0, 1}, false},
      {"no layout, partition 2", {}, 2, {kBlocks, 0, 0xFF, 0xFF, 0xFF, 0, 6}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StoreObject(sim, "do.5fc50b", c.layout);
    StoreObject(sim, TokenSim::kFlashShown, {c.shown});
    // Starts as the opposite of the expected answer, so a call that left it unset would fail.
    bool isCustom = !c.custom;
    EXPECT_EQ(card.GetMassStorageState(&isCustom), c.want);
    EXPECT_EQ(isCustom, c.custom);
  }
}

TEST_F(GroupsFlashRig, CreateLayoutFromState) {
  constexpr uint32_t kReserved = kMasterReservedBlocks;
  const std::string kName = "Norvane Token", kFlashName = "Norvane Flash";
  struct Case {
    const char* name;
    uint8_t firmware;
    uint32_t blocks;  // as the token reports them
    MassStorageState in;
    TokenResult result;
    std::vector<MassStoragePartition> want;
    std::vector<std::string> names;
    uint32_t startupBlocks;
  };
  constexpr uint32_t kRaw = kBlocks + kStatusOverhead;
  // In the first case the startup size 0x10000 + 500 is rounded down to a multiple of 1024, which
  // gives 0x10000. Partitions 1 and 2 share that area; 3 and 4 share the rest behind it, 0x10000
  // blocks less than the 0x7EFC00 of the case without a startup disk. A size of 1000 rounds down
  // to 0, so partitions 1 and 2 drop out there. A mode of 0xFF leaves out partition 3 or 4.
  const Case cases[] = {
      {"everything",
       144,
       kRaw,
       {0, 0x10000 + 500, 3, 1, 1, 0, 0},
       kTokenOk,
       {{0x10000, kReserved, 1, 0, 0, false},
        {0x10000, kReserved, 2, 3, 0, true},
        {0x7DFC00, kReserved + 0x10000, 3, 1, 0xA8, false},
        {0x7DFC00, kReserved + 0x10000, 4, 1, 0xA8, true}},
       {"5 2 " + kName, "5 4 " + kFlashName},
       0x10000},
      {"firmware 118 names nothing",
       118,
       kRaw,
       {0, 0x10000 + 500, 3, 1, 1, 0, 0},
       kTokenOk,
       {{0x10000, kReserved, 1, 0, 0, false},
        {0x10000, kReserved, 2, 3, 0, true},
        {0x7DFC00, kReserved + 0x10000, 3, 1, 0xA8, false},
        {0x7DFC00, kReserved + 0x10000, 4, 1, 0xA8, true}},
       {},
       0x10000},
      {"startup disk under 1024 blocks",
       144,
       kRaw,
       {0, 1000, 0, 0xFF, 2, 0, 0},
       kTokenOk,
       {{0x7EFC00, kReserved, 4, 2, 0xA8, true}},
       {"5 4 " + kFlashName},
       0},
      {"default startup disk only",
       144,
       kRaw,
       {0, 0x20000, 0, 0xFF, 0xFF, 0, 0},
       kTokenOk,
       {{0x20000, kReserved, 1, 0, 0, true}, {0x20000, kReserved, 2, 0, 0, true}},
       {"5 1 " + kName},
       0x20000},
      {"no room", 144, kRaw, {0, kBlocks - kReserved + 1, 0, 1, 1, 0, 0}, 8, {}, {}, kBlocks - kReserved + 1},
      {"disk smaller than the reserve", 144, 1000, {0, 0, 0xFF, 0xFF, 0xFF, 0, 0}, kTokenOk, {}, {}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SimulatedTokenOnReader sim(kReaderB, TokenProfile{.firmware = c.firmware});
    TokenCard card;
    ASSERT_NO_FATAL_FAILURE(Connect(sim, card));
    GiveFlash(sim, c.blocks);
    // The call writes the total and the startup size it settled on back into the state, hence the
    // copy. When it refuses for lack of room, the startup size comes back as given, not rounded
    // down.
    MassStorageState state = c.in;
    EXPECT_EQ(card.CreateMassStorageLayout(state, kReserved), c.result);
    // 1000 reported blocks count as 871. That is less than the reserve, and the outcome is an
    // empty layout rather than an error.
    EXPECT_EQ(state.totalBlocks, c.blocks > kStatusOverhead ? c.blocks - kStatusOverhead : c.blocks);
    EXPECT_EQ(state.startupBlocks, c.startupBlocks);
    if (c.result == kTokenOk) {
      EXPECT_EQ(StoredObject(sim, "do.5fc50b"), EncodeMassStorageLayout(c.want));
      EXPECT_EQ(card.ReadMassStorageLayout(), c.want);
    } else {
      EXPECT_TRUE(Commands(sim, kPutData).empty());
    }
    std::vector<std::string> names;
    // Other flash commands may be in the log too. P1 5 marks those that set a name, with the
    // partition number in P2.
    for (const std::string& f : FlashCommands(sim))
      if (f.starts_with("5 ")) names.push_back(f);
    EXPECT_EQ(names, c.names);
  }
}

TEST_F(GroupsFlashRig, UpgradeRunsOnceAndModesUpdateInPlace) {
  SimulatedTokenOnReader sim(kReaderA);
  TokenCard card;
  ASSERT_NO_FATAL_FAILURE(Connect(sim, card));
  GiveFlash(sim, kBlocks);

  StoreObject(sim, "do.5fc50b", OlderDefaultLayout());
  EXPECT_EQ(card.UpgradeMassStorageLayout(), kTokenOk);
  EXPECT_EQ(StoredObject(sim, "do.5fc50b"), CurrentDefaultLayout());
  EXPECT_EQ(Commands(sim, kPutData).size(), 1u);
  sim.token().ClearLog();
  EXPECT_EQ(card.UpgradeMassStorageLayout(), kTokenOk);
  EXPECT_TRUE(Commands(sim, kPutData).empty()) << "the second run finds the current default";

  // Anything but the older default stays, a longer value included.
  Bytes longer = OlderDefaultLayout();
  // The value now differs from the older default only by one byte at the end, so the upgrade has
  // to compare the length as well.
  longer.push_back(0);
  for (const Bytes& other : {longer, EncodeMassStorageLayout({{0x400, 0, 1, 0, 0, true}}), Bytes{}}) {
    StoreObject(sim, "do.5fc50b", other);
    sim.token().ClearLog();
    EXPECT_EQ(card.UpgradeMassStorageLayout(), kTokenOk);
    EXPECT_TRUE(Commands(sim, kPutData).empty());
    EXPECT_EQ(StoredObject(sim, "do.5fc50b"), other);
  }
  // The fault hits this one read only; the calls further down read normally again.
  sim.token().InjectFault({.kind = TokenSim::FaultKind::StatusWord, .ins = kGetData, .statusWord = 0x6982});
  EXPECT_EQ(card.UpgradeMassStorageLayout(), 3) << "a read failure is returned";

  // Modes of partitions 2-4 change; partition 1 and the rest stay; no names are sent.
  MassStorageState modes;
  modes.startupMode = 7;
  modes.encryptedMode3 = 8;
  modes.encryptedMode4 = 0xFF;
  StoreObject(sim, "do.5fc50b", {});
  EXPECT_EQ(card.UpdateMassStorageModes(modes), 2) << "no layout";
  StoreObject(sim, "do.5fc50b", OlderDefaultLayout());
  sim.token().ClearLog();
  ASSERT_EQ(card.UpdateMassStorageModes(modes), kTokenOk);
  std::vector<MassStoragePartition> want = DecodeMassStorageLayout(OlderDefaultLayout().data(), OlderDefaultLayout().size());
  ASSERT_EQ(want.size(), 4u);
  // The modes are set by index, and index 1 is partition 2. 0xFF is stored like any other mode
  // here, whereas creating a layout takes it as a sign to leave the partition out.
  want[1].mode = 7;
  want[2].mode = 8;
  want[3].mode = 0xFF;
  EXPECT_EQ(StoredObject(sim, "do.5fc50b"), EncodeMassStorageLayout(want));
  EXPECT_TRUE(FlashCommands(sim).empty());
}

}  // namespace
}  // namespace Norvane
