/*
 * Runs a real NrvConnection against a simulated server and checks four things after a request: the
 * result code, the reply bytes, the texts shown and whether the session is still connected. The
 * fixture connects before each of its tests; MSG_HELLO then answers with whatever bytes the test
 * put in next_, MSG_LIST_VAULTS echoes, and queued faults add errors or delays. The last test
 * needs no server and checks the time-out chosen for each tag.
 */
#include <gtest/gtest.h>

#include "core/net/nrv_connection.h"
#include "core/net/server_messages.h"
#include "core/net/server_test_support.h"
#include "platform/win32_errors.h"

namespace Norvane {
namespace {

using testing::ServerSim;
using testing::SimContext;
using testing::SimFault;
using testing::SimOpening;
using testing::SimReply;
using test::kTestTimeoutMs;

struct Shown {
  std::vector<std::pair<std::string, uint32_t>> texts;
};

// The sink passes its user data as an integer, here the address of a Shown. The text is copied
// because the view need not outlive the call.
void Collect(uintptr_t userData, std::string_view text, uint32_t code) {
  reinterpret_cast<Shown*>(userData)->texts.emplace_back(std::string(text), code);
}

// Replies built by the server's own encoder, not the client's.
std::vector<uint8_t> Text(uint8_t tag, const std::string& text) {
  std::vector<uint8_t> out;
  testing::AppendSimRecord(out, tag, {reinterpret_cast<const uint8_t*>(text.data()), text.size()});
  return out;
}

// tag {fields...}
std::vector<uint8_t> Element(uint8_t tag, const std::vector<std::vector<uint8_t>>& fields) {
  // The fields are already encoded, so they are only joined, in the order given, before the
  // message tag is put around them.
  std::vector<uint8_t> value;
  for (const auto& f : fields) value.insert(value.end(), f.begin(), f.end());
  return testing::SimMessage(tag, value);
}

class RequestReplyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sim_ = std::make_unique<ServerSim>(test::SimConfig(SimOpening::kAnswer));
    // The handler reads next_ when a request arrives, so a test can change the reply between
    // requests without setting a new handler.
    sim_->SetHandler(MSG_HELLO, [this](SimContext&, std::span<const uint8_t>, SimReply& reply) {
      reply.raw = {next_};
    });
    sim_->SetHandler(MSG_LIST_VAULTS, test::EchoHandler);
    ASSERT_EQ(connection_.Connect("127.0.0.1", sim_->port(), kTestTimeoutMs), ERROR_SUCCESS);
  }

  // Members are destroyed in reverse order: the connection goes before the server it talks to, and
  // the environment goes last.
  test::SessionTestEnvironment environment_;
  std::unique_ptr<ServerSim> sim_;
  NrvConnection connection_;
  std::vector<uint8_t> next_;  // the next raw reply to MSG_HELLO
};

TEST_F(RequestReplyTest, RepliesAreCheckedForContainerStatusAndText) {
  struct Case {
    std::string name;
    std::vector<uint8_t> reply;
    // The two results differ when an error comes with a text: without a sink the caller gets the
    // status, with one kCancelledReportNothing.
    uint32_t withoutSink;
    uint32_t withSink;
    std::string shown;  // empty: nothing shown
  };
  std::vector<Case> cases;
  for (const auto& f : test::ReadMessageCases("reply")) {
    // The columns are name, reply in hex, result without sink, result with sink and text shown.
    // Base 0 lets the codes be written in decimal or with 0x.
    ASSERT_EQ(f.size(), 5u) << f[0];
    cases.push_back({f[0], test::FromHex(f[1]), static_cast<uint32_t>(std::stoul(f[2], nullptr, 0)),
                     static_cast<uint32_t>(std::stoul(f[3], nullptr, 0)), f[4]});
  }
  ASSERT_FALSE(cases.empty());
  // A text for the user reaches the sink cut to 4096 bytes.
  const std::string longText(5000, 't');
  // The field 01 00 is a status of length zero, which reads as 0, so both results are success
  // although a text is shown.
  cases.push_back({"long text", Element(0x40, {{0x01, 0x00}, Text(0x80, longText)}), 0, 0, longText.substr(0, 4096)});

  for (bool withSink : {false, true}) {
    Shown shown;
    // The connection keeps only a pointer, so the sink has to outlive the requests of this pass.
    MessageSink sink{reinterpret_cast<uintptr_t>(&shown), &Collect};
    connection_.messageSink = withSink ? &sink : nullptr;
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (withSink ? " with sink" : " without sink"));
      // Cleared for each case, so that the count below covers this reply alone.
      shown.texts.clear();
      next_ = c.reply;
      std::vector<uint8_t> reply;
      EXPECT_EQ(test::SendTestRequest(connection_, MSG_HELLO, "q", reply), withSink ? c.withSink : c.withoutSink);
      EXPECT_EQ(reply, c.reply);  // left for the caller, whatever the result
      if (withSink && !c.shown.empty()) {
        ASSERT_EQ(shown.texts.size(), 1u);
        EXPECT_EQ(shown.texts[0].first, c.shown);
        // The sink is told the server's own status, which is also the result without a sink, even
        // where the call itself returns kCancelledReportNothing.
        EXPECT_EQ(shown.texts[0].second, c.withoutSink);
      } else {
        EXPECT_TRUE(shown.texts.empty());
      }
      // A malformed reply leaves the session connected.
      EXPECT_TRUE(connection_.session->login.connected);
    }
  }
}

TEST_F(RequestReplyTest, ServerErrorWithText) {
  Shown shown;
  MessageSink sink{reinterpret_cast<uintptr_t>(&shown), &Collect};
  std::vector<uint8_t> reply;
  sim_->QueueFault({.kind = SimFault::kServerError, .status = 1326, .text = "Access denied."});
  EXPECT_EQ(test::SendTestRequest(connection_, MSG_LIST_VAULTS, "q", reply), 1326u);
  connection_.messageSink = &sink;
  // The same fault is queued for the second request, so the sink is the only difference between
  // the two results.
  sim_->QueueFault({.kind = SimFault::kServerError, .status = 1326, .text = "Access denied."});
  EXPECT_EQ(test::SendTestRequest(connection_, MSG_LIST_VAULTS, "q", reply), kCancelledReportNothing);
  ASSERT_EQ(shown.texts.size(), 1u);
  EXPECT_EQ(shown.texts[0], std::make_pair(std::string("Access denied."), 1326u));
  ASSERT_FALSE(reply.empty());
  // The reply stays readable after kCancelledReportNothing and carries the tag of its request.
  EXPECT_EQ(reply[0], MSG_LIST_VAULTS);
}

TEST_F(RequestReplyTest, UnhandledMessagesGetAStatus) {
  std::vector<uint8_t> reply;
  // SetUp gives this message no handler; the server still answers, so the client gets a status and
  // not a time-out.
  EXPECT_EQ(test::SendTestRequest(connection_, MSG_MOVE_FILE, "q", reply), 50u);
}

// The reply time-out covers the wait for a reply to begin; a cancel check
// that keeps answering true lets the wait run on.
TEST_F(RequestReplyTest, LateReplies) {
  bool keepWaiting = true;
  // The callback is a plain function pointer and cannot capture, so the flag travels as an address
  // in userData.
  CancelCheck goOn{.userData = reinterpret_cast<uintptr_t>(&keepWaiting),
                   .callback = [](uintptr_t p) { return *reinterpret_cast<bool*>(p); }};
  struct Case {
    const char* name;
    uint32_t timeoutMs;
    bool withCancelCheck;
    uint32_t expected;
  };
  const Case cases[] = {
      {"time-out longer than the delay", 5000, false, 0},
      {"cancel check waits on", 100, true, 0},
      {"time-out shorter than the delay", 100, false, ERROR_TIMEOUT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A time-out drops the session; connecting again lets a further case follow one.
    if (!connection_.session->login.connected) {
      ASSERT_EQ(connection_.Connect("127.0.0.1", sim_->port(), kTestTimeoutMs), ERROR_SUCCESS);
    }
    connection_.cancelCheck = c.withCancelCheck ? &goOn : nullptr;
    // 600 ms lies between the two time-outs: 5000 outlasts it, while 100 runs out first unless the
    // cancel check extends the wait.
    sim_->QueueFault({.delayMs = 600});
    std::vector<uint8_t> reply;
    EXPECT_EQ(test::SendTestRequest(connection_, MSG_LIST_VAULTS, "late", reply, c.timeoutMs), c.expected);
    if (c.expected == ERROR_TIMEOUT) {
      EXPECT_FALSE(connection_.session->login.connected);
      // On the dropped session the next request fails at once and cannot pick up the late reply.
      EXPECT_EQ(test::SendTestRequest(connection_, MSG_LIST_VAULTS, "after", reply), ERROR_NOT_CONNECTED);
    }
  }
}

TEST(ReplyTimeouts, LongForCertificateWorkAndRemoteManagement) {
  for (uint8_t tag = MSG_HELLO; tag <= MSG_UPDATE_TOKEN; ++tag) {
    // The four tags are named one by one, while ReplyTimeoutFor tests a range from the first to
    // the last; a tag renumbered into or out of that range fails here.
    const bool isLong = tag == MSG_PKI_REQUEST || tag == MSG_PKI_RESULT || tag == MSG_MANAGEMENT_EXCHANGE ||
                        tag == MSG_TOKEN_RELAY;
    EXPECT_EQ(ReplyTimeoutFor(tag), isLong ? kLongReplyTimeoutMs : kReplyTimeoutMs) << int{tag};
  }
}

}  // namespace
}  // namespace Norvane
