// Saving management items against the server simulator: new policies take
// the server's id, tokens send their fields, an unknown token group is
// registered and saved again, server groups get their new name.
#include "core/net/item_saving.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/net/nrv_connection.h"
#include "core/net/server_messages.h"
#include "core/net/token_login_test_support.h"
#include "platform/win32_errors.h"

namespace Norvane {
namespace {

using namespace test;
using testing::SimSavedItems;
using Fields = std::vector<std::pair<uint32_t, std::vector<uint8_t>>>;

Fields Split(const std::vector<uint8_t>& bytes) {
  Fields out;
  size_t pos = 0;
  for (testing::SimField f; testing::ReadSimRecord(bytes, pos, f);) out.push_back({f.tag, {f.value.begin(), f.value.end()}});
  return out;
}

std::vector<uint8_t> B(std::string_view s) { return {s.begin(), s.end()}; }

TEST(ItemIds, TextsOfEachForm) {
  struct {
    const char* text;
    ItemId id;
  } cases[] = {
      {"82-00-00-00-2A", {0x00, 0x82, 0x00, 0x00, 0x00, 0x2A}},
      {"18200000001", {0x01, 0x82, 0x00, 0x00, 0x00, 0x01}},
      {"03-01-02-03-04-05", {0x03, 0x01, 0x02, 0x03, 0x04, 0x05}},
      {"03:0a 0B-0c-0d-0e", {0x03, 0x0A, 0x0B, 0x0C, 0x0D, 0x0E}},
      {"", {}},
      {"8", {}},
      {"82-00", {0x82, 0x00, 0, 0, 0, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(ItemIdFromText(c.text), c.id);
  }
  EXPECT_EQ(ItemIdText({0x03, 0, 0, 0, 0x1F, 0xA0}), "03-00-00-00-1F-A0");
}

class ItemSaving : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(HaveRigReaders(kReaders));
    ASSERT_NO_FATAL_FAILURE(token_.Bind());
    sim_.SetHandler(MSG_SAVE_POLICY, testing::SimSaveItem);
    sim_.SetHandler(MSG_UPDATE_TOKEN, testing::SimUpdateTokenName);
    BusyLockGuard hold(*connection_.sessionLock);
    ASSERT_EQ(connection_.Connect("127.0.0.1", sim_.port(), kTestTimeoutMs), 0u);
  }
  template <typename F>
  auto WithItems(F f) {
    std::lock_guard lock(sim_.SavedItems().mutex);
    return f(sim_.SavedItems());
  }

  LoginEnvironment environment_;
  LoginToken token_{0, 0x4C470400};
  ServerSim sim_{SimConfig(SimOpening::kAnswer)};
  NrvConnection connection_;
};

TEST_F(ItemSaving, PoliciesTokensAndGroups) {
  // A new policy sends 03 00 00 00 00 00 and takes the id returned.
  SavedItem policy{.kind = kItemPolicy, .name = "Sales duplicates"};
  const std::vector<uint8_t> sealed{1, 2, 3};
  ASSERT_EQ(connection_.SaveItem(token_.token, policy, &sealed, nullptr), 0u);
  EXPECT_EQ(policy.id, "03-00-00-00-00-01");
  // Saved again: under its id, and the id stays.
  ASSERT_EQ(connection_.SaveItem(token_.token, policy, nullptr, nullptr), 0u);
  EXPECT_EQ(policy.id, "03-00-00-00-00-01");

  SavedItem user{.kind = kItemToken, .id = "01-4C-47-04-01", .name = "Desk", .blocked = true,
                 .duplicates = {{0x01, 0x4C, 0x47, 0x04, 0x02, 1}}, .email = "a@example.test", .phone = ""};
  const std::vector<TokenId> groups{kGroup};
  ASSERT_EQ(connection_.SaveItem(token_.token, user, nullptr, &groups), 0u);
  const std::vector<TokenId> none;
  ASSERT_EQ(connection_.SaveItem(token_.token, user, nullptr, &none), 0u);

  WithItems([&](SimSavedItems& s) {
    ASSERT_EQ(s.saves.size(), 4u);
    EXPECT_EQ(Split(s.saves[0]), (Fields{{4, {3, 0, 0, 0, 0, 0}}, {5, B("Sales duplicates")}, {8, sealed}}));
    EXPECT_EQ(Split(s.saves[1]), (Fields{{4, {3, 0, 0, 0, 0, 1}}, {5, B("Sales duplicates")}}));
    const Fields token{{4, {0x01, 0x4C, 0x47, 0x04, 0x01}}, {5, B("Desk")}, {6, {1}},
                       {7, {0x01, 0x4C, 0x47, 0x04, 0x02, 1}}, {9, {kGroup.begin(), kGroup.end()}},
                       {10, B("a@example.test")}, {11, {}}};
    EXPECT_EQ(Split(s.saves[2]), token) << "the 00 of a token's item id is not sent";
    Fields noGroups = token;
    noGroups.erase(noGroups.begin() + 4);
    EXPECT_EQ(Split(s.saves[3]), noGroups) << "an empty group list is not sent";
  });

  // A token group the server does not know: registered, then saved again.
  SavedItem group{.kind = kItemTokenGroup, .id = FormatTokenId(kGroup), .name = "Sales"};
  ASSERT_EQ(connection_.SaveItem(token_.token, group, nullptr, nullptr), 0u);
  {
    std::lock_guard lock(sim_.Logins().mutex);
    ASSERT_EQ(sim_.Logins().registrations.size(), 1u);
    EXPECT_EQ(sim_.Logins().registrations[0].identity, Sim(kGroup));
  }
  WithItems([&](SimSavedItems& s) {
    ASSERT_EQ(s.saves.size(), 5u);
    EXPECT_EQ(Split(s.saves[4]), (Fields{{4, {kGroup.begin(), kGroup.end()}}, {5, B("Sales")}, {6, {}}}));
  });
  // A group the token cannot register: the registration's result.
  SavedItem foreign{.kind = kItemTokenGroup, .id = FormatTokenId(kForeignGroup), .name = "Other"};
  EXPECT_EQ(connection_.SaveItem(token_.token, foreign, nullptr, nullptr), ERROR_ACCESS_DENIED);

  // A server group: only its name, under the id as a number.
  SavedItem server{.kind = kItemServerGroup, .id = "82-00-00-00-2A", .name = "Branch"};
  ASSERT_EQ(connection_.SaveItem(token_.token, server, nullptr, nullptr), 0u);
  WithItems([&](SimSavedItems& s) {
    ASSERT_EQ(s.nameUpdates.size(), 1u);
    EXPECT_EQ(Split(s.nameUpdates[0]), (Fields{{4, {0x82, 0, 0, 0, 0x2A}}, {8, B("Branch")}}));
  });
}

TEST_F(ItemSaving, RefusedItems) {
  const size_t before = sim_.Received().size();
  SavedItem unnamed{.kind = kItemToken, .id = "01-4C-47-04-01"};
  EXPECT_EQ(connection_.SaveItem(token_.token, unnamed, nullptr, nullptr), ERROR_INVALID_PARAMETER);
  SavedItem vault{.kind = 1, .id = "1234", .name = "Vault"};
  EXPECT_EQ(connection_.SaveItem(token_.token, vault, nullptr, nullptr), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(sim_.Received().size(), before);
  // A reply without its container.
  sim_.SetHandler(MSG_SAVE_POLICY, [](testing::SimContext&, std::span<const uint8_t>, testing::SimReply& reply) {
    testing::SimFields f;
    f.Uint(1, 0);
    reply.raw = {testing::SimMessage(MSG_UPDATE_TOKEN, f.bytes)};
  });
  SavedItem policy{.kind = kItemPolicy, .name = "P"};
  EXPECT_EQ(connection_.SaveItem(token_.token, policy, nullptr, nullptr), ERROR_INVALID_PARAMETER);
  EXPECT_TRUE(policy.id.empty());
}

}  // namespace
}  // namespace Norvane
