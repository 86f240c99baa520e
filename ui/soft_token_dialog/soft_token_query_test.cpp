/*
 * Checks the portal and store look-ups, first as plain text conversions, then against the portal
 * fake and server simulator of a SoftTokenDialogWorld. Each fixture test builds its own world, so
 * queued replies, recorded requests and stored soft tokens do not carry over. QuerySoftToken takes
 * no handle to that world and reaches the portal through the settings it wrote.
 */
#include "ui/soft_token_dialog/soft_token_query.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "platform/win32_errors.h"
#include "ui/soft_token_dialog/soft_token_dialog_test_support.h"

namespace Norvane {
namespace {

using testing::PortalFakeReply;

TEST(SoftTokenQueryText, IdentitiesCountersAndQuestionLists) {
  EXPECT_EQ(SoftTokenIdText({0x01, 0x02, 0x0A, 0x0B, 0xFF}), "01020A0BFF");
  TokenId id{};
  EXPECT_TRUE(ParsePortalTokenId("01020a0bFF", id));
  EXPECT_EQ(id, (TokenId{0x01, 0x02, 0x0A, 0x0B, 0xFF}));
  // Empty, one digit short, two digits too many, separators, and the right length with a character
  // that is not hex.
  for (const char* bad : {"", "01020A0BF", "01020A0BFF00", "01-02-0A-0B", "01020A0BFG"}) {
    EXPECT_FALSE(ParsePortalTokenId(bad, id)) << bad;
  }
  EXPECT_EQ(ParsePortalCounter("1F"), 31u);
  EXPECT_EQ(ParsePortalCounter("1f"), 31u);
  EXPECT_EQ(ParsePortalCounter("zz"), 0u);
  EXPECT_EQ(ParsePortalCounter(""), 0u);

  const struct {
    const char* list;
    std::vector<std::string> questions;
  } cases[] = {
      {R"(["Name of your first pet?","City of birth?"])", {"Name of your first pet?", "City of birth?"}},
      {R"(["First\\ car?","Best friend?"])", {"First car?", "Best friend?"}},
      {R"(["Unclosed)", {}},
      {"[]", {}},
  };
  // An unclosed list gives no questions at all, the same as an empty one.
  for (const auto& c : cases) EXPECT_EQ(ParseQuestionList(c.list), c.questions) << c.list;
}

class SoftTokenQueryTest : public ::testing::Test {
 protected:
  test::SoftTokenDialogWorld world_;
};

TEST_F(SoftTokenQueryTest, SendsOnlyWhatItNeedsAndMarksBadReplies) {
  world_.portal().QueueReply("query-soft-token.php", PortalFakeReply{.body = "Status=Active"});
  PortalFields reply = QuerySoftToken("0200000001", "", false);
  // The size shows that the reply replaced the posted fields: "softtoken" and "v" must not be left
  // over.
  ASSERT_EQ(reply.size(), 1u);
  EXPECT_EQ(reply.Get("Status"), "Active");
  auto requests = world_.Requests("query-soft-token.php");
  ASSERT_EQ(requests.size(), 1u);
  std::vector<std::string> keys;
  for (const auto& field : requests[0].fields) keys.push_back(field.first);
  // Sorted because the order of the fields is not under test. "hashmarker" is not set by
  // QuerySoftToken; it is added further down, when the form is posted.
  std::sort(keys.begin(), keys.end());
  EXPECT_EQ(keys, (std::vector<std::string>{"hashmarker", "softtoken", "v"}));
  EXPECT_EQ(requests[0].Field("v"), "2");

  world_.portal().QueueReply("query-soft-token.php", PortalFakeReply{.body = "cnt=1F"});
  reply = QuerySoftToken("0200000001", "reset-7", true);
  // The missing "Status" adds "err" but keeps what the portal did send.
  EXPECT_EQ(reply.Get("err"), "87");
  EXPECT_EQ(reply.Get("cnt"), "1F");
  requests = world_.Requests("query-soft-token.php");
  // Requests returns the whole history in order, so index 0 is still the first query.
  EXPECT_EQ(requests[1].Field("EncData"), "reset-7");
  EXPECT_EQ(requests[1].Field("ResetPIN"), "1");

  // Has to stay last: it destroys the portal fake, and portal() has nothing to refer to
  // afterwards.
  world_.StopPortal();
  reply = QuerySoftToken("0200000001", "", false);
  EXPECT_FALSE(reply.Get("err").empty());
  EXPECT_NE(reply.Get("err"), "0");
}

TEST_F(SoftTokenQueryTest, StoredCountersAndExistingAddresses) {
  const SoftTokenSummary first = world_.StoreSoftToken("ann@example.test", "1111", nullptr, 0x19);
  // Stored like the others, but left out of the address list below because it holds no '@'.
  world_.StoreSoftToken("no address", "1111");
  world_.StoreSoftToken("bob@example.test", "1111");
  // One login at creation moved the counter on by one.
  EXPECT_EQ(StoredCounterText(world_.connection(), SoftTokenIdText(first.tokenId)), "1A");
  EXPECT_EQ(StoredCounterText(world_.connection(), "0999999999"), "00000000");

  ServerAddress server;
  ASSERT_TRUE(DefaultVaultServer(server));
  EXPECT_EQ(server.host, "127.0.0.1");
  const std::string list = ExistingEmailList(world_.connection(), server);
  // Either order passes, so the test does not depend on how the store lists its soft tokens.
  EXPECT_TRUE(list == "ann@example.test,bob@example.test" || list == "bob@example.test,ann@example.test") << list;
  EXPECT_EQ(ExistingEmailList(world_.connection(), ServerAddress{"other.example.test", 443}), "");
}

}  // namespace
}  // namespace Norvane
