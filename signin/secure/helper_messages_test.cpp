/*
 * Checks the pipe messages from both directions. Requests are encoded, decoded and compared, then
 * cut short, lengthened or altered byte by byte to see them refused. Replies are decoded from a
 * file of cases, and the accepted ones are encoded again and compared with their input.
 */
#include "signin/secure/helper_messages.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

namespace Norvane::signin {
namespace {

SecretBuffer Secret(std::string_view text) { return SecretBuffer(text.data(), text.size()); }

HelperRequest Sample() {
  HelperRequest r;
  r.action = SigninAction::Release;
  r.tokenId = {1, 2, 3, 4, 5};
  // Two different bytes, so a swap of the byte order on one side would show.
  r.groupEntry = 0x0102;
  r.pin = Secret("8642");
  // The longest field allowed, next to an old password left empty, so both ends of the length
  // range make the round trip.
  r.newPassword = Secret(std::string(kMaxSecretField, 'n'));
  r.confirmation = Secret("c\n\0d");
  return r;
}

TEST(HelperRequest, RoundTripsAndRefusesEveryOtherLength) {
  const HelperRequest sent = Sample();
  const SecretBuffer bytes = EncodeHelperRequest(sent);
  HelperRequest got;
  ASSERT_TRUE(DecodeHelperRequest(bytes.span(), got));
  EXPECT_EQ(sent.action, got.action);
  EXPECT_EQ(sent.tokenId, got.tokenId);
  EXPECT_EQ(sent.groupEntry, got.groupEntry);
  for (auto field : {&HelperRequest::pin, &HelperRequest::oldPassword, &HelperRequest::newPassword,
                     &HelperRequest::confirmation})
    EXPECT_EQ((sent.*field).view(), (got.*field).view());
  // Every shorter prefix, from nothing up to one byte missing, has to be refused.
  for (size_t size = 0; size < bytes.size(); ++size)
    EXPECT_FALSE(DecodeHelperRequest({bytes.data(), size}, got)) << size;
  SecretBuffer longer(bytes.size() + 1);
  std::copy(bytes.data(), bytes.data() + bytes.size(), longer.data());
  EXPECT_FALSE(DecodeHelperRequest(longer.span(), got));
}

TEST(HelperRequest, RefusesOtherActionsAndOversizedFields) {
  SecretBuffer bytes = EncodeHelperRequest(Sample());
  HelperRequest got;
  for (uint8_t action : {0, 1, 3, 6, 0xFF}) {
    bytes[4] = action;
    EXPECT_FALSE(DecodeHelperRequest(bytes.span(), got)) << int(action);
  }
  // A valid action again, so that the refusal below can come only from the length.
  bytes[4] = 4;
  // The first field's length one past the limit.
  bytes[12] = static_cast<uint8_t>(kMaxSecretField + 1);
  // 513 is 0x0201: byte 12, the first after the head, holds 1 and this one 2.
  bytes[13] = static_cast<uint8_t>((kMaxSecretField + 1) >> 8);
  EXPECT_FALSE(DecodeHelperRequest(bytes.span(), got));
}

TEST(HelperReply, DecodesTheCaseFile) {
  std::ifstream in(std::string(NORVANE_TEST_DATA_DIR) + "/helper_replies.txt");
  ASSERT_TRUE(in);
  std::string line;
  int cases = 0;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    const size_t bar = line.find("| ");
    ASSERT_NE(bar, std::string::npos) << line;
    // A case reads "<expected>| <input>". The expected part is "bad", or three characters that are
    // skipped and then the finished, icon and field numbers and the text.
    const std::string expect = line.substr(0, bar), input = line.substr(bar + 2);
    SCOPED_TRACE(line);
    const std::optional<HelperReply> reply = DecodeHelperReply(input);
    ++cases;
    if (expect == "bad") {
      EXPECT_FALSE(reply);
      continue;
    }
    ASSERT_TRUE(reply);
    std::istringstream want(expect.substr(3));
    int finished = 0, icon = 0, field = 0;
    want >> finished >> icon >> field;
    std::string text;
    std::getline(want, text);
    // The number before the text leaves its separating space unread; only that one is dropped, so
    // further spaces still count.
    if (!text.empty()) text.erase(0, 1);
    EXPECT_EQ(HelperReply({finished == 1, static_cast<ReplyIcon>(icon), static_cast<uint8_t>(field), text}), *reply);
    EXPECT_EQ(input + "\n", EncodeHelperReply(*reply));
  }
  // Without this, a file holding nothing but comments would pass.
  EXPECT_GT(cases, 0);
}

TEST(HelperReply, ATextKeepsToOneLine) {
  const std::string line = EncodeHelperReply({false, ReplyIcon::Error, kFieldPin, "two\nlines\r"});
  EXPECT_EQ("0 1 5 two lines \n", line);
}

}  // namespace
}  // namespace Norvane::signin
