// The management tree listed, item codes resolved and tokens updated with
// simulated tokens and the server simulator.
#include "core/net/vault_items.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/net/management_test_support.h"
#include "core/net/nrv_connection.h"
#include "core/token/codec/text.h"
#include "platform/win32_errors.h"

namespace Norvane {
namespace {

using namespace test;
using testing::SimChild;
using testing::SimItems;
using testing::SimVaultEntry;

// Simulator ids are byte vectors and not TokenIds because the tests also use ids of other lengths,
// such as the six-byte policy id and the four-byte odd one.
std::vector<uint8_t> V(const TokenId& id) { return {id.begin(), id.end()}; }

SimChild Child(std::vector<uint8_t> id, std::string name) {
  SimChild c;
  c.id = std::move(id);
  c.name = std::move(name);
  return c;
}

// The kind decides the type name in the listing: 0 gives "Encrypted Vault", 1 "Unencrypted Share"
// and 3 "Norvane Group". Text, detail, value and the shared flag are left for the caller to set.
SimVaultEntry Vault(uint64_t number, std::string name, uint8_t kind) {
  SimVaultEntry v;
  v.number = number;
  v.name = std::move(name);
  v.kind = kind;
  return v;
}

// Each test gets its own simulator and connection. A test binds a token, connects, fills the
// simulator's tables through WithItems, makes the call on the connection and then reads the result
// and what the simulator recorded.
class VaultItems : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(HaveRigReaders(kReaders)); }

  // Takes the session lock for the length of the connect and gives back its code, 0 for success.
  // The tests hold the same lock around QueryItemCode and UpdateTokenItem, but call ListItems and
  // ResolveItemCode without it.
  uint32_t Connect(NrvConnection& c, ServerSim& sim) {
    BusyLockGuard hold(*c.sessionLock);
    return c.Connect("127.0.0.1", sim.port(), kTestTimeoutMs);
  }
  // The simulator's mutex is held for the whole callback, so the callbacks here touch the tables
  // and make no call on the connection.
  template <typename F>
  void WithItems(ServerSim& sim, F f) {
    std::lock_guard lock(sim.Items().mutex);
    f(sim.Items());
  }

  void ListingOf(uint8_t role);

  // Members are destroyed in reverse order, so the connection goes first, then the simulator it
  // talks to, and the login environment last. Keep this order when adding members.
  LoginEnvironment environment_;
  ServerSim sim_{SimConfig(SimOpening::kAnswer)};
  NrvConnection connection_;
};

TEST_F(VaultItems, ListingGivesChildrenThenVaultsThenRemainingGroups) {
  // Both roles must give the same listing. They run on one simulator and one connection, so
  // ListingOf has to reset what it later counts.
  for (const uint8_t role : {kRoleMaster, kRoleGrandMaster}) {
    SCOPED_TRACE(int{role});
    ListingOf(role);
    // An ASSERT in ListingOf returns from that helper alone; without this check the loop would go
    // on to the next role after a fatal failure.
    if (HasFatalFailure()) return;
  }
}

void VaultItems::ListingOf(uint8_t role) {
  // Adding the role to the number gives each run a token id of its own, so the tables filled under
  // the first master's id are not those of the second.
  MasterToken m(0, 0x4C470301 + role, KeyModel::RandomKey(), nullptr, role);
  ASSERT_NO_FATAL_FAILURE(m.Bind());
  ASSERT_EQ(Connect(connection_, sim_), 0u);
  const TokenId user{0x01, 0x4C, 0x47, 0x03, 0x10};
  WithItems(sim_, [&](SimItems& items) {
    // The check after the first listing expects exactly {4}, so options recorded by the run for
    // the other role must be dropped first.
    items.listOptions.clear();
    SimChild u = Child(V(user), "Desk");
    u.blocked = true;
    // Each entry is five id bytes and a blocked byte: the first ends in 1 and is blocked, the
    // second ends in 0 and is active. The third has three bytes instead of six and must be missing
    // from the result, which holds two duplicates.
    u.duplicates = {{0x01, 0x4C, 0x47, 0x03, 0x11, 1}, {0x01, 0x4C, 0x47, 0x03, 0x12, 0}, {1, 2, 3}};
    u.pending = {0, 2};
    u.email = "a@example.test";
    u.telephone = "+1 555 0101";
    // Four children in the order they must come back. The six-byte id starting with 03 becomes a
    // policy item. Sales is also one of the groups that would be added at the end, so it tests
    // that a group is not listed twice.
    items.children[Sim(m.masterId)] = {u, Child({3, 0, 0, 0, 0, 7}, "Onboarding"), Child(V(kGroup), "Sales"),
                                       Child({0x81, 0x4C, 0x47, 0x03, 0x80}, "Branch")};
    SimVaultEntry plans = Vault(0x1234, "Plans", 0);
    plans.detail = "d";
    plans.text = "Whatever";
    plans.value = 9;
    // This number needs five bytes, 81 00 00 00 FF, and its id text comes out as "81-00-00-00-FF",
    // while 0x1234 above becomes plain "1234".
    SimVaultEntry team = Vault(0x81000000FF, "Team", 3);
    team.shared = true;
    items.vaults[Sim(m.masterId)] = {plans, team, Vault(0x55, "Drop", 1)};
  });

  std::vector<VaultItem> items;
  bool anyPending = false;
  ASSERT_EQ(connection_.ListItems(m.token, items, {}, 4, &anyPending), ERROR_SUCCESS);
  EXPECT_TRUE(anyPending);
  std::vector<std::string> order;
  for (const VaultItem& i : items) order.push_back(i.typeName + ":" + i.name);
  EXPECT_EQ(order, (std::vector<std::string>{ApplyTokenWording("USB security token") + ":Desk",
                                             "Management Policy:Onboarding",
                                             ApplyTokenWording("Token Group") + ":Sales", "Master:Branch",
                                             "Encrypted Vault:Plans", "Norvane Group:Team",
                                             "Unencrypted Share:Drop", ApplyTokenWording("Token Group") + ":Support"}))
      << "the group listed as a child is not repeated; Everyone is left out";
  // Fatal, because the checks below index up to items[7]: places 0 to 3 are children, 4 to 6
  // vaults and 7 the remaining group.
  ASSERT_EQ(items.size(), 8u);
  const VaultItem& desk = items[0];
  EXPECT_EQ(desk.id, FormatTokenId(user));
  EXPECT_TRUE(desk.blocked);
  EXPECT_TRUE(desk.changesPending);
  EXPECT_EQ(desk.duplicates, (std::vector<TokenDuplicate>{{{0x01, 0x4C, 0x47, 0x03, 0x11}, true},
                                                           {{0x01, 0x4C, 0x47, 0x03, 0x12}, false}}));
  EXPECT_EQ(desk.email, "a@example.test");
  EXPECT_EQ(desk.telephone, "+1 555 0101");
  EXPECT_EQ(items[1].id, "03-00-00-00-00-07");
  EXPECT_EQ(items[1].kind, kItemPolicy);
  EXPECT_EQ(items[4].id, "1234");
  EXPECT_EQ(items[4].detail, "d");
  EXPECT_EQ(items[4].value, 9u);
  EXPECT_EQ(items[5].id, "81-00-00-00-FF");
  EXPECT_TRUE(items[5].shared);
  EXPECT_EQ(items[7].id, FormatTokenId(kGroupTwo));
  WithItems(sim_, [](SimItems& s) { EXPECT_EQ(s.listOptions, std::vector<uint64_t>{4}); });

  // A child id of another length ends the listing with what was made.
  WithItems(sim_, [&](SimItems& s) {
    auto& children = s.children[Sim(m.masterId)];
    // Placed second, so Desk is already converted when the bad id is met. The result is then one
    // item and not nine, which also shows that the eight items of the earlier listing were
    // cleared.
    children.insert(children.begin() + 1, Child({1, 2, 3, 4}, "odd"));
  });
  EXPECT_EQ(connection_.ListItems(m.token, items, {}, 0, nullptr), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(items.size(), 1u);

  // The Everyone group is never listed.
  const size_t before = sim_.Received().size();
  EXPECT_EQ(connection_.ListItems(m.token, items, FormatTokenId(kEveryoneGroupId), 0, nullptr), ERROR_ACCESS_DENIED);
  // The count has not moved, so the refusal comes from the client before any request is sent.
  EXPECT_EQ(sim_.Received().size(), before);
}

TEST_F(VaultItems, AUserTokenWithNoTreeListsOnlyItsGroups) {
  LoginToken t(0, 0x4C470302);
  ASSERT_NO_FATAL_FAILURE(t.Bind());
  ASSERT_EQ(Connect(connection_, sim_), 0u);
  // Starts with a stale blank item; a final size of one shows that the listing replaces the
  // contents of the vector and does not append.
  std::vector<VaultItem> items{VaultItem{}};
  ASSERT_EQ(connection_.ListItems(t.token, items, {}, 0, nullptr), ERROR_SUCCESS);
  // The user token's own group is all that is left.
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].name, "Sales");
}

TEST_F(VaultItems, ARefusedListingLogsInOnceAndAsksAgain) {
  MasterToken m(0, 0x4C470303, KeyModel::RandomKey());
  ASSERT_NO_FATAL_FAILURE(m.Bind());
  ASSERT_EQ(Connect(connection_, sim_), 0u);
  const std::string group = FormatTokenId(kGroup);
  WithItems(sim_, [&](SimItems& s) {
    // The simulator counts this down by one for each listing it refuses. With 1, the first request
    // is refused and the one repeated after the login is answered.
    s.refusals[Sim(kGroup)] = 1;
    s.vaults[Sim(kGroup)] = {Vault(1, "Only", 0)};
  });
  std::vector<VaultItem> items;
  ASSERT_EQ(connection_.ListItems(m.token, items, group, 0, nullptr), ERROR_SUCCESS);
  ASSERT_EQ(items.size(), 1u) << "no groups for a listing of a given id";
  EXPECT_EQ(items[0].name, "Only");
  EXPECT_TRUE(connection_.session->authenticatedTokens.contains(group));

  // Refused before and after the login: 5, without a loop.
  WithItems(sim_, [&](SimItems& s) { s.refusals[Sim(kGroup)] = 5; });
  EXPECT_EQ(connection_.ListItems(m.token, items, group, 0, nullptr), ERROR_ACCESS_DENIED);
  WithItems(sim_, [&](SimItems& s) { EXPECT_EQ(s.refusals[Sim(kGroup)], 3u) << "asked twice"; });

  // Without a parent text no login is tried.
  WithItems(sim_, [&](SimItems& s) { s.refusals[Sim(m.masterId)] = 1; });
  const size_t before = sim_.Received().size();
  EXPECT_EQ(connection_.ListItems(m.token, items, {}, 0, nullptr), ERROR_ACCESS_DENIED);
  // One request more is the listing itself; a login or a second listing would have raised the
  // count further.
  EXPECT_EQ(sim_.Received().size(), before + 1);
}

TEST_F(VaultItems, AMasterNamingItsOwnIdKeepsTheChannelAfterTheLogin) {
  // The login as the named master id re-keys the channel on both ends:
  // the listing goes on, and so does the session.
  MasterToken m(0, 0x4C470304, KeyModel::RandomKey());
  ASSERT_NO_FATAL_FAILURE(m.Bind());
  ASSERT_EQ(Connect(connection_, sim_), 0u);
  const std::string own = FormatTokenId(m.masterId);
  WithItems(sim_, [&](SimItems& s) {
    s.refusals[Sim(m.masterId)] = 1;
    s.vaults[Sim(m.masterId)] = {Vault(1, "Mine", 0)};
  });
  std::vector<VaultItem> items;
  ASSERT_EQ(connection_.ListItems(m.token, items, own, 0, nullptr), ERROR_SUCCESS);
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].name, "Mine");
  EXPECT_TRUE(connection_.session->authenticatedTokens.contains(own));
  // The second listing runs without a new connect, so it fails if the two ends no longer agree on
  // the channel after the login.
  items.clear();
  EXPECT_EQ(connection_.ListItems(m.token, items, own, 0, nullptr), ERROR_SUCCESS);
  EXPECT_EQ(items.size(), 1u);
}

TEST_F(VaultItems, QueryRefusesCodesOfTheWrongForm) {
  ASSERT_EQ(Connect(connection_, sim_), 0u);
  BusyLockGuard hold(*connection_.sessionLock);
  // All outputs start with junk values so that the loop can tell a reset from an untouched
  // variable. On refusal the ids and server are emptied, the kind becomes 0 and the flag 3.
  std::vector<TokenId> ids{TokenId{}};
  std::string server = "x";
  uint8_t kind = 9, flag = 9;
  // In turn: ten characters, twelve characters, eleven but starting with 2, and empty. A valid
  // code has eleven characters and starts with 1.
  for (const char* code : {"1820000000", "182000000012", "28200000001", ""}) {
    SCOPED_TRACE(code);
    EXPECT_EQ(connection_.QueryItemCode(code, ids, 0, &server, &kind, &flag), ERROR_FILE_NOT_FOUND);
    EXPECT_TRUE(ids.empty());
    EXPECT_TRUE(server.empty());
    EXPECT_EQ(kind, 0);
    EXPECT_EQ(flag, 3);
  }
  // None of the four malformed codes reached the server. The well-formed code that follows gives
  // the same error, but by way of a request.
  EXPECT_TRUE(sim_.Received().empty());
  EXPECT_EQ(connection_.QueryItemCode("18200000001", ids, 0, &server, &kind, &flag), ERROR_FILE_NOT_FOUND)
      << "the server's own answer for a code it does not know";
}

TEST_F(VaultItems, ACodeResolvesOnTheServerItNames) {
  LoginToken t(0, 0x4C470304);
  ASSERT_NO_FATAL_FAILURE(t.Bind());
  ServerSim other(SimConfig(SimOpening::kAnswer));
  other.ShareLogins(sim_);
  const std::string code = "1" + std::string("814C470001");
  // The value is 2^40 + 0x814C470001 = 0x1814C470001, the same digits as the code itself, because
  // the leading 1 stands just above the 40 bits of the id.
  const uint64_t value = ParseItemCode(code);
  // The first server knows only where the code lives; the ids, kind and flag come from the second,
  // so resolving has to move the connection there.
  WithItems(sim_, [&](SimItems& s) { s.codes[value].server = "127.0.0.1:" + std::to_string(other.port()); });
  WithItems(other, [&](SimItems& s) {
    testing::SimItemCode& c = s.codes[value];
    // The foreign group comes first, so the client has to pass over it and log in as kGroup, the
    // user token's own group.
    c.ids = {Sim(kForeignGroup), Sim(kGroup)};
    c.kind = 1;
    c.flag = 5;
  });
  ASSERT_EQ(Connect(connection_, sim_), 0u);

  ASSERT_EQ(connection_.ResolveItemCode(t.token, code), ERROR_SUCCESS);
  const ServerSession& s = *connection_.session;
  EXPECT_EQ(s.login.currentVault, code);
  EXPECT_EQ(s.login.vaultFlag, 5);
  EXPECT_EQ(s.vaultAccountId, kShareAccountId);
  EXPECT_TRUE(s.authenticatedTokens.contains(FormatTokenId(kGroup))) << "logged in as the group that may open it";
  WithItems(sim_, [](SimItems& i) { EXPECT_EQ(i.queryBytes, std::vector<uint8_t>{1}); });
  // The second server is queried twice, with byte 1 and then 0, while the first was queried once.
  WithItems(other, [](SimItems& i) { EXPECT_EQ(i.queryBytes, (std::vector<uint8_t>{1, 0})); });

  // A server name that fails the address check is not connected to.
  WithItems(sim_, [&](SimItems& i) { i.codes[value].server = "bad host:1"; });
  // Connecting again starts over on the first server, whose entry for the code now holds the bad
  // name.
  ASSERT_EQ(Connect(connection_, sim_), 0u);
  // The successful resolve has already connected to this server, so the check compares with a
  // count taken now and not with zero.
  const size_t connections = other.Connections();
  EXPECT_EQ(connection_.ResolveItemCode(t.token, code), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(other.Connections(), connections);
  EXPECT_TRUE(connection_.session->login.currentVault.empty());
}

TEST_F(VaultItems, TokenUpdateSendsWhatIsGivenAndCollectsEntries) {
  ASSERT_EQ(Connect(connection_, sim_), 0u);
  WithItems(sim_, [](SimItems& s) { s.updateEntries = {{1, "a", "b"}, {2, "c", "d"}}; });
  std::vector<TextPairEntry> entries;
  {
    BusyLockGuard hold(*connection_.sessionLock);
    // Gives a description, option 0, a name and the second switch, and four tags are expected: the
    // option is sent even when it is zero, as long as there is a description.
    ASSERT_EQ(connection_.UpdateTokenItem({0x01, 0x4C, 0x47, 0, 0x77}, "Desk", 0, {}, "Name", false, true, &entries),
              ERROR_SUCCESS);
    // Option 7 is given without a description and must not be sent, so only the text and the first
    // switch leave a tag. A null entry list is accepted, and the two entries checked below come
    // from the first call.
    ASSERT_EQ(connection_.UpdateTokenItem({0x01, 0x4C, 0x47, 0, 0x77}, {}, 7, "t", {}, true, false, nullptr),
              ERROR_SUCCESS);
  }
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[1].number, 2u);
  EXPECT_EQ(entries[1].first, "c");
  EXPECT_EQ(entries[1].second, "d");
  WithItems(sim_, [](SimItems& s) {
    ASSERT_EQ(s.updates.size(), 2u);
    // The five id bytes 01 4C 47 00 77 read as one number, most significant byte first.
    EXPECT_EQ(s.updates[0].id, 0x014C470077u);
    std::vector<uint32_t> tags;
    for (const auto& [tag, value] : s.updates[0].fields) tags.push_back(tag);
    EXPECT_EQ(tags, (std::vector<uint32_t>{5, 6, 8, 10}));
    tags.clear();
    for (const auto& [tag, value] : s.updates[1].fields) tags.push_back(tag);
    EXPECT_EQ(tags, (std::vector<uint32_t>{7, 9})) << "no option without a description";
  });
}

}  // namespace
}  // namespace Norvane
