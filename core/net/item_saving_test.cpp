// Saving management items against the server simulator: new policies take
// the server's id, tokens send their fields, an unknown token group is
// registered and saved again, server groups get their new name.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "core/net/nrv_connection.h"
#include "core/net/server_messages.h"
#include "core/net/management_test_support.h"
#include "platform/win32_errors.h"

namespace Norvane {
namespace {

using namespace test;
using testing::SimItems;
using testing::SimSave;

// Runs SaveItem against a server simulator and compares what the simulator recorded with what was
// asked. The fixture holds one token, one simulator and one connection; SetUp binds the token and
// connects before a test body runs. Tests read and seed the simulator's items through WithItems,
// and its logins and relay records under their own mutexes. They cover saves that go through,
// items that are refused, and duplication policies that must carry their source's key records.
class ItemSaving : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(HaveRigReaders(kReaders));
    ASSERT_NO_FATAL_FAILURE(token_.Bind());
    // Connect runs with the session lock held. The guard ends with SetUp, so SaveItem can take the
    // lock itself in the tests.
    BusyLockGuard hold(*connection_.sessionLock);
    ASSERT_EQ(connection_.Connect("127.0.0.1", sim_.port(), kTestTimeoutMs), 0u);
  }
  // Runs f with the items' mutex held. The plain auto return type gives the caller a value, not a
  // reference into items that are no longer locked.
  template <typename F>
  auto WithItems(F f) {
    std::lock_guard lock(sim_.Items().mutex);
    return f(sim_.Items());
  }

  // Members are destroyed in reverse order, so the connection goes first, while the simulator and
  // the token still exist, and the environment goes last.
  LoginEnvironment environment_;
  LoginToken token_{0, 0x4C470400};
  ServerSim sim_{SimConfig(SimOpening::kAnswer)};
  NrvConnection connection_;
};

// The steps share one simulator, so the indexes into s.saves depend on their order: 0 and 1 are
// the policy, 2 and 3 the token, 4 the group.
TEST_F(ItemSaving, PoliciesTokensAndGroups) {
  // A new policy sends 03 00 00 00 00 00 and takes the id returned.
  VaultItem policy{.kind = kItemPolicy, .name = "Sales duplicates"};
  ASSERT_EQ(connection_.SaveItem(token_.token, policy, nullptr, nullptr), 0u);
  // The item was created without an id, so this text can only come from the server's reply.
  EXPECT_EQ(policy.id, "03-00-00-00-00-01");
  // Saved again: under its id, and the id stays.
  ASSERT_EQ(connection_.SaveItem(token_.token, policy, nullptr, nullptr), 0u);
  EXPECT_EQ(policy.id, "03-00-00-00-00-01");

  const TokenId desk{0x01, 0x4C, 0x47, 0x04, 0x01};
  const TokenId second{0x01, 0x4C, 0x47, 0x04, 0x02};
  // The duplicate is marked blocked as well, so that its flag can be told from the item's own when
  // the sent bytes are compared.
  VaultItem user{.kind = kItemToken, .id = FormatTokenId(desk), .name = "Desk", .email = "a@example.test",
                 .blocked = true, .duplicates = {{second, true}}};
  const std::vector<TokenId> groups{kGroup};
  ASSERT_EQ(connection_.SaveItem(token_.token, user, nullptr, &groups), 0u);
  const std::vector<TokenId> none;
  // The same token again with a list that is present but empty, to compare with the save before
  // it, which sent one group.
  ASSERT_EQ(connection_.SaveItem(token_.token, user, nullptr, &none), 0u);

  WithItems([&](SimItems& s) {
    ASSERT_EQ(s.saves.size(), 4u);
    EXPECT_EQ(s.saves[0].id, (std::vector<uint8_t>{3, 0, 0, 0, 0, 0}));
    EXPECT_EQ(s.saves[0].name, "Sales duplicates");
    EXPECT_FALSE(s.saves[0].sealed);
    EXPECT_EQ(s.saves[1].id, (std::vector<uint8_t>{3, 0, 0, 0, 0, 1}));
    const SimSave& t = s.saves[2];
    EXPECT_EQ(t.id, std::vector<uint8_t>(desk.begin(), desk.end())) << "the 00 of a token's item id is not sent";
    EXPECT_EQ(t.name, "Desk");
    EXPECT_EQ(t.blocked, 1u);
    // One duplicate goes out as six bytes: the five of its id, then 1 for blocked.
    EXPECT_EQ(t.duplicates, (std::vector<std::vector<uint8_t>>{{0x01, 0x4C, 0x47, 0x04, 0x02, 1}}));
    EXPECT_EQ(t.groups, (std::vector<std::vector<uint8_t>>{{kGroup.begin(), kGroup.end()}}));
    EXPECT_EQ(t.email, "a@example.test");
    EXPECT_EQ(t.telephone, "");
    EXPECT_TRUE(s.saves[3].groups.empty()) << "an empty group list is not sent";
  });

  // A token group the server does not know: registered, then saved again.
  VaultItem group{.kind = kItemTokenGroup, .id = FormatTokenId(kGroup), .name = "Sales"};
  ASSERT_EQ(connection_.SaveItem(token_.token, group, nullptr, nullptr), 0u);
  {
    std::lock_guard lock(sim_.Logins().mutex);
    // Exactly one registration, so the saves of the policy and the token before it caused none.
    ASSERT_EQ(sim_.Logins().registrations.size(), 1u);
    EXPECT_EQ(sim_.Logins().registrations[0].identity, Sim(kGroup));
  }
  WithItems([&](SimItems& s) {
    // Five, not six: the first try at the group is not among the recorded saves, so saves[4] is
    // the one made after registration.
    ASSERT_EQ(s.saves.size(), 5u);
    EXPECT_EQ(s.saves[4].id, std::vector<uint8_t>(kGroup.begin(), kGroup.end()));
    EXPECT_EQ(s.saves[4].name, "Sales");
    EXPECT_EQ(s.saves[4].blocked, 0u);
  });
  // A group the token cannot register: the registration's result.
  VaultItem foreign{.kind = kItemTokenGroup, .id = FormatTokenId(kForeignGroup), .name = "Other"};
  // SaveItem passes on the code from RegisterToken, not the ERROR_FILE_NOT_FOUND that led to it,
  // and does not try the save again.
  EXPECT_EQ(connection_.SaveItem(token_.token, foreign, nullptr, nullptr), ERROR_ACCESS_DENIED);

  // A server group: only its name, under the id as a number.
  VaultItem server{.kind = kItemServerGroup, .id = "82-00-00-00-2A", .name = "Branch"};
  ASSERT_EQ(connection_.SaveItem(token_.token, server, nullptr, nullptr), 0u);
  WithItems([&](SimItems& s) {
    ASSERT_EQ(s.updates.size(), 1u);
    EXPECT_EQ(s.updates[0].id, 0x820000002Au);
    // The whole map is compared, so field 8 with the name must be the only one sent; the empty
    // texts and false flags SaveItem passes along must not appear.
    EXPECT_EQ(s.updates[0].fields, (std::map<uint32_t, std::vector<uint8_t>>{{8, {'B', 'r', 'a', 'n', 'c', 'h'}}}));
  });
}

TEST_F(ItemSaving, RefusedItems) {
  // Counted first, to show that the next two refusals happen before anything is sent.
  const size_t before = sim_.Received().size();
  // A valid kind and id, so the missing name is the only ground for refusal.
  VaultItem unnamed{.kind = kItemToken, .id = "01-4C-47-04-01"};
  EXPECT_EQ(connection_.SaveItem(token_.token, unnamed, nullptr, nullptr), ERROR_INVALID_PARAMETER);
  // This one has a name and gets as far as the switch, where its kind has no case.
  VaultItem vault{.kind = kItemVault, .id = "1234", .name = "Vault"};
  EXPECT_EQ(connection_.SaveItem(token_.token, vault, nullptr, nullptr), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(sim_.Received().size(), before);
  // A reply without its container.
  sim_.SetHandler(MSG_SAVE_POLICY, [](testing::SimContext&, std::span<const uint8_t>, testing::SimReply& reply) {
    testing::SimFields f;
    f.Uint(1, 0);
    reply.raw = {testing::SimMessage(MSG_UPDATE_TOKEN, f.bytes)};
  });
  VaultItem policy{.kind = kItemPolicy, .name = "P"};
  EXPECT_EQ(connection_.SaveItem(token_.token, policy, nullptr, nullptr), ERROR_INVALID_PARAMETER);
  // The id is taken over only after a success, so the item still counts as new and can be saved
  // again as such.
  EXPECT_TRUE(policy.id.empty());
}

TEST_F(ItemSaving, ADuplicationPolicyCarriesItsSourcesRecords) {
  MasterToken master(1, 0x4C470310, KeyModel::RandomKey());
  ASSERT_NO_FATAL_FAILURE(master.Bind());
  const TokenId source{0x01, 0x4C, 0x47, 0x05, 0x07};
  std::vector<uint8_t> records(kSourceRecordsUser, 0x5A);
  // Offset 53 is where PreparePolicyTargets reads the issuing Master's id; here it is the Master
  // that does the saving.
  std::copy(master.id.begin(), master.id.end(), records.begin() + 53);
  {
    std::lock_guard lock(sim_.Relay().mutex);
    sim_.Relay().keyRecords[Sim(source)] = records;
    // Records of a user token's length under an id that is not a user token's, kept for the
    // refusals at the end.
    sim_.Relay().keyRecords[Sim(kForeignGroup)] = std::vector<uint8_t>(kSourceRecordsUser, 1);
  }
  ManagementPolicy policy;
  policy.name = "Copies";
  policy.request.operation = kProgramDuplicate;
  policy.request.sourceId = source;
  VaultItem item{.kind = kItemPolicy, .name = "Copies"};
  ASSERT_EQ(connection_.SaveItem(master.token, item, &policy, nullptr), 0u);
  // The caller's own policy object is filled in, so the fetched records can be checked here
  // without opening the sealed bytes.
  EXPECT_TRUE(policy.request.sourceKeyRecords.Equals(records));
  EXPECT_TRUE(policy.request.sourceRegistrationRecord.empty()) << "a Master's own copy needs none";
  std::vector<uint8_t> sealed;
  WithItems([&](SimItems& s) {
    ASSERT_EQ(s.saves.size(), 1u);
    ASSERT_TRUE(s.saves[0].sealed);
    sealed = *s.saves[0].sealed;
  });
  ManagementPolicy opened;
  // Opening what the server received shows that the records were added before sealing, not only to
  // the caller's copy.
  ASSERT_EQ(OpenManagementPolicy(master.token, sealed, opened, true), ERROR_SUCCESS);
  EXPECT_TRUE(opened.request.sourceKeyRecords.Equals(records));

  // A Master source: the groups it made join the request's (one already
  // there keeps its entry).
  const TokenId sourceMaster{0x81, 0x4C, 0x47, 0x05, 0x40};
  const TokenId made1 = MasterRangeId(sourceMaster, 1), made2 = MasterRangeId(sourceMaster, 2);
  std::vector<uint8_t> masterRecords(kSourceRecordsMaster, 0x33);
  // A Master's records hold their issuer at the same offset. The remaining filler only has to come
  // back unchanged.
  std::copy(master.id.begin(), master.id.end(), masterRecords.begin() + 53);
  {
    std::lock_guard lock(sim_.Relay().mutex);
    sim_.Relay().keyRecords[Sim(sourceMaster)] = masterRecords;
  }
  WithItems([&](SimItems& s) {
    auto& children = s.children[Sim(sourceMaster)];
    // The child at 64 lies past the last number PreparePolicyTargets accepts, so "Next range" must
    // not turn up among the groups.
    for (const auto& [id, name] : {std::pair{made1, "Alpha"}, std::pair{made2, "Beta"},
                                   std::pair{MasterRangeId(sourceMaster, 64), "Next range"}}) {
      testing::SimChild c;
      c.id.assign(id.begin(), id.end());
      c.name = name;
      children.push_back(c);
    }
  });
  ManagementPolicy fromMaster;
  fromMaster.name = "Master copies";
  fromMaster.request.operation = kProgramDuplicate;
  fromMaster.request.sourceId = sourceMaster;
  // The server lists this group as "Beta"; a different name and flag 5 show whether the entry
  // already there survives.
  fromMaster.request.groups = {{made2, "Mine", 5}};
  VaultItem masterItem{.kind = kItemPolicy, .name = "Master copies"};
  ASSERT_EQ(connection_.SaveItem(master.token, masterItem, &fromMaster, nullptr), 0u);
  EXPECT_TRUE(fromMaster.request.sourceKeyRecords.Equals(masterRecords));
  // Order counts in this comparison: the entry already there stays first, and Alpha is added
  // behind it with flag 1.
  EXPECT_EQ(fromMaster.request.groups, (std::vector<GroupEntry>{{made2, "Mine", 5}, {made1, "Alpha", 1}}));
  // Emptied so that the last check speaks only of the saves tried in the loop.
  WithItems([&](SimItems& s) { s.saves.clear(); });

  // Records of neither a user token nor a Master, and a source the server
  // does not know: nothing is saved.
  for (const TokenId& other : {kForeignGroup, TokenId{0x01, 0, 0, 0, 0x99}}) {
    // The first id has records of the right length but the wrong role; the second has no records
    // in the simulator.
    policy.request.sourceId = other;
    VaultItem again{.kind = kItemPolicy, .name = "Copies"};
    EXPECT_EQ(connection_.SaveItem(master.token, again, &policy, nullptr), ERROR_FILE_NOT_FOUND);
  }
  // Both attempts ended while the policy was being prepared, before SavePolicy was reached.
  WithItems([&](SimItems& s) { EXPECT_TRUE(s.saves.empty()); });
}

}  // namespace
}  // namespace Norvane
