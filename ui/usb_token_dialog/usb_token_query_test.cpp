/*
 * Checks the USB-token query and its text helpers, first as pure functions and then against the
 * portal fake. The portal tests call the query directly and compare both the fields it returns and
 * the requests the fake recorded.
 */
#include "ui/usb_token_dialog/usb_token_query.h"

#include <gtest/gtest.h>

#include "platform/win32_errors.h"
#include "ui/usb_token_dialog/usb_token_dialog_test_support.h"

namespace Norvane {
namespace {

TEST(UsbTokenQuery, IdentityTextIsTenUpperCaseDigits) {
  EXPECT_EQ(UsbTokenIdText(TokenId{0x01, 0x02, 0x0A, 0x0B, 0xFF}), "01020A0BFF");
}

TEST(UsbTokenQuery, StoredPhoneSplitsAtTheFirstBlankOnlyAfterAPlus) {
  const struct {
    const char* stored;
    const char* code;
    const char* number;
  } cases[] = {
      {"+44 20 7946 0000", "+44", "20 7946 0000"},
      {"0044 20 7946 0000", "+1", "0044 20 7946 0000"},
      {"+4420", "+1", "+4420"},
      {"", "+1", ""},
  };
  for (const auto& c : cases) {
    auto [code, number] = SplitStoredPhone(c.stored, "+1");
    EXPECT_EQ(code, c.code) << c.stored;
    EXPECT_EQ(number, c.number) << c.stored;
  }
}

TEST(UsbTokenQuery, QuestionListTakesQuotedTextsWithoutBackslashes) {
  // The raw string holds a backslash before the slash, which the parser drops while keeping the
  // slash.
  EXPECT_EQ(ParseQuestionList(R"(["Pet's name?", "Make\/model of your first car?"])"),
            (std::vector<std::string>{"Pet's name?", "Make/model of your first car?"}));
  // Here two backslashes stand between A and B, and both go.
  EXPECT_EQ(ParseQuestionList(R"(["A\\B?","C?"])"), (std::vector<std::string>{"AB?", "C?"}));
  // A text whose closing quote is missing gives no entry at all.
  EXPECT_EQ(ParseQuestionList(R"(["open)"), std::vector<std::string>{});
  EXPECT_EQ(ParseQuestionList(""), std::vector<std::string>{});
}

class UsbTokenQueryPortal : public ::testing::Test {
 protected:
  // GoogleTest builds a new fixture for each test, so the request counts below start from zero.
  test::UsbDialogWorld world_;
};

TEST_F(UsbTokenQueryPortal, SendsOnlyWhatIsGivenAndFlagsAReplyWithoutStatus) {
  PortalFields reply = QueryUsbToken(TokenId{0x01, 0x02, 0x0A, 0x0B, 0xFF});
  EXPECT_EQ(reply.Get("Status"), "Account Creation Required");
  EXPECT_FALSE(reply.Contains("err"));
  auto requests = world_.Requests("query-usb-token.php");
  ASSERT_EQ(requests.size(), 1u);
  std::vector<std::string> keys;
  for (const auto& [key, value] : requests[0].fields) keys.push_back(key);
  // The query itself sets just "usbtoken" for a bare identity; "hashmarker" is on the wire as
  // well, and the comparison also fixes the order of the two.
  EXPECT_EQ(keys, (std::vector<std::string>{"hashmarker", "usbtoken"}));
  EXPECT_EQ(requests[0].Field("usbtoken"), "01020A0BFF");

  reply = QueryUsbToken("01020A0BFF", "enc-1", "holder@example.test", "12345");
  requests = world_.Requests("query-usb-token.php");
  // The fake keeps earlier requests, so the second query is found at index 1.
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1].Field("EncData"), "enc-1");
  EXPECT_EQ(requests[1].Field("email"), "holder@example.test");
  EXPECT_EQ(requests[1].Field("PINHint"), "12345");

  PortalFields other;
  // The reply has a field, but not "Status", which is what makes the query add 87.
  other.Set("Something", "else");
  world_.Reply("query-usb-token.php", other);
  EXPECT_EQ(QueryUsbToken(TokenId{1, 2, 3, 4, 5}).Get("err"), "87");
}

TEST_F(UsbTokenQueryPortal, AFailedPostGivesItsCode) {
  world_.portal().QueueReply("query-usb-token.php", {.kind = testing::PortalFakeReply::Kind::kDrop});
  const PortalFields reply = QueryUsbToken(TokenId{1, 2, 3, 4, 5});
  ASSERT_TRUE(reply.Contains("err"));
  // Zero would mean a successful post, and 87 is the query's own code for a reply without
  // "Status"; the dropped connection must give neither.
  EXPECT_NE(reply.Get("err"), "0");
  EXPECT_NE(reply.Get("err"), "87");
  EXPECT_FALSE(reply.Contains("Status"));
}

}  // namespace
}  // namespace Norvane
