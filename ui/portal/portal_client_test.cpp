/*
 * Drives PortalPost over TLS against a fake portal on this machine. The fixture starts a new fake
 * for each test and writes a temporary settings file with its address, the test CA and the client
 * proof. A test queues replies for an endpoint, posts, and then compares the result code, the
 * fields and the requests the fake recorded. Some tests add a proxy fake, a token server simulator
 * or a second settings file. The settings path is an environment variable of the whole process, so
 * these tests must not run side by side in threads.
 */
#include "ui/portal/portal_client.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "platform/settings.h"
#include "platform/win32_errors.h"
#include "platform/winhttp_proxy.h"
#include "testing/portal-fake/portal_fake.h"
#include "testing/proxy-fake/proxy_fake.h"
#include "testing/support/test_support.h"

namespace Norvane {
namespace {

using testing::PortalFake;
using testing::PortalFakeConfig;
using testing::PortalFakeReply;
using Kind = PortalFakeReply::Kind;

// Has the required 16 characters, among them '/' and '!', which the form encoding must escape.
constexpr char kProof[] = "Pr00f-of/Client!";

// A settings file for the test's lifetime: the test CA as trust store, the
// fake's address as the portal host, the client-proof value.
class ScopedPortalSettings {
 public:
  // Writes the trust store and the settings file, then points NORVANE_SETTINGS at the file and
  // reloads. An empty host or proof leaves its line out, which is how a test gets a missing
  // setting.
  ScopedPortalSettings(const testing::SimTlsIdentity& identity, const std::string& portalHost,
                       const std::string& proof) {
    // mkdtemp writes the real name over the X's, so the pattern has to be a string that can be
    // changed.
    std::string pattern = (std::filesystem::temp_directory_path() / "norvane-portal-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) return;
    dir_ = pattern;
    testing::WriteSimTrustStore(identity, dir_ + "/trust.pem");
    const std::string path = dir_ + "/settings.conf";
    {
      // The block closes the stream, so the text is on disk before the settings are read again.
      std::ofstream out(path);
      out << "net.tls_trust_store = " << dir_ << "/trust.pem\n";
      if (!portalHost.empty()) out << "ui.portal_host = " << portalHost << "\n";
      if (!proof.empty()) out << "ui.portal_client_proof = " << proof << "\n";
    }
    std::filesystem::permissions(path, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    // Copied into a string, as the pointer from getenv may no longer be valid after setenv.
    if (const char* previous = std::getenv("NORVANE_SETTINGS")) previous_ = previous;
    ::setenv("NORVANE_SETTINGS", path.c_str(), 1);
    settings::Reload();
  }
  ~ScopedPortalSettings() {
    // Putting the former path back lets these objects nest: when an inner one ends, the fixture's
    // file is in force again.
    if (previous_) ::setenv("NORVANE_SETTINGS", previous_->c_str(), 1);
    else ::unsetenv("NORVANE_SETTINGS");
    settings::Reload();
    std::error_code ignored;
    // With the error code, a directory that cannot be removed does not throw out of the
    // destructor.
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ignored);
  }

 private:
  std::string dir_;
  std::optional<std::string> previous_;
};

class PortalPostTest : public ::testing::Test {
 protected:
  // One identity serves the whole suite, so the trust file written for a test matches the
  // certificate of its fake.
  static void SetUpTestSuite() { identity_ = new testing::SimTlsIdentity(testing::MakeSimTlsIdentity()); }
  static void TearDownTestSuite() { delete identity_; }

  void SetUp() override {
    PortalFakeConfig config;
    config.tls = *identity_;
    config.clientProof = kProof;
    fake_ = std::make_unique<PortalFake>(config);
    ASSERT_NE(fake_->port(), 0);
    // The port is known once the fake runs, so the settings come second.
    settings_ = std::make_unique<ScopedPortalSettings>(*identity_, "localhost:" + std::to_string(fake_->port()),
                                                        kProof);
    transport_.timeouts.connectMs = 5000;
    transport_.timeouts.receiveMs = 5000;
  }
  void TearDown() override {
    settings_.reset();
    fake_.reset();
  }

  // A transport whose proxy look-up answers the given proxy.
  PortalTransport Through(uint16_t proxyPort) const {
    PortalTransport t = transport_;
    // The look-up records into the fixture through this, so the transport must not outlive the
    // test.
    t.lookupProxy = [proxyPort, this](std::string_view host, int port) {
      lookups_.emplace_back(std::string(host), port);
      ProxyInfo info;
      info.host = "127.0.0.1";
      info.port = proxyPort;
      const char auth[] = "Basic dXNlcjpwYXNz";
      // sizeof counts the closing NUL, which is not part of the header value. The credentials are
      // given so that a test can see them left out.
      info.authorization.Assign(auth, sizeof auth - 1);
      return info;
    };
    return t;
  }

  static inline testing::SimTlsIdentity* identity_ = nullptr;
  std::unique_ptr<PortalFake> fake_;
  std::unique_ptr<ScopedPortalSettings> settings_;
  // Has no proxy look-up, so a post with it goes directly even when useProxy is true.
  PortalTransport transport_;
  // Host and port of the look-ups in order; mutable because Through is const.
  mutable std::vector<std::pair<std::string, int>> lookups_;
};

TEST_F(PortalPostTest, RequestCarriesTheFormTheHeaderAndTheProof) {
  PortalFields fields;
  fields.Set("name", "a b&c");
  fields.Set("v", "2");
  // The expected body below shows this value replaced by the configured proof.
  fields.Set("hashmarker", "caller's own");
  fields.Set("accent", "\xC3\xA9");
  ASSERT_EQ(PortalPost("query-soft-token.php", fields, false, transport_), ERROR_SUCCESS);
  const auto requests = fake_->Requests();
  ASSERT_EQ(requests.size(), 1u);
  const auto& r = requests[0];
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.path, "/remote/query-soft-token.php");
  EXPECT_EQ(r.headers.at("content-type"), "application/x-www-form-urlencoded");
  EXPECT_EQ(r.headers.at("user-agent"), "Norvane Client/1.0");
  EXPECT_EQ(r.headers.at("host"), "localhost:" + std::to_string(fake_->port()));
  // The keys stand in byte order, not in the order they were set. The accented letter is two UTF-8
  // bytes and so becomes two escapes.
  EXPECT_EQ(r.body, "accent=%C3%A9&hashmarker=Pr00f-of%2FClient%21&name=a+b%26c&v=2");
  EXPECT_EQ(r.Field("hashmarker"), kProof);
  // The fake's own answer: no such soft token.
  EXPECT_EQ(fields.Get("Status"), "Token Not Found");
}

TEST_F(PortalPostTest, RepliesOfTheTable) {
  for (const auto& line : test::ReadDataFile("portal_cases.txt")) {
    const auto& f = line.fields;
    if (f[0] != "reply") continue;
    PortalFakeReply reply;
    reply.body = f[2];
    // The second column picks how the fake frames the reply. The word "error-status" changes the
    // status code and keeps the default framing.
    if (f[1] == "chunked") reply.kind = Kind::kChunked;
    if (f[1] == "close") reply.kind = Kind::kUntilClose;
    if (f[1] == "error-status") reply.httpStatus = 500;  // the status is not examined
    fake_->QueueReply("check-user-answer.php", reply);
    PortalFields fields;
    fields.Set("Answer", "x");
    ASSERT_EQ(PortalPost("check-user-answer.php", fields, false, transport_), ERROR_SUCCESS) << "line " << line.number;
    PortalFields expected;
    // Keys and values alternate from the fourth column on: a line of seven columns gives two
    // pairs, from 3 and 4 and from 5 and 6.
    for (size_t i = 3; i + 1 < f.size(); i += 2) expected.Set(f[i], f[i + 1]);
    EXPECT_EQ(std::vector(fields.begin(), fields.end()), std::vector(expected.begin(), expected.end()))
        << "line " << line.number;
  }
}

TEST_F(PortalPostTest, FailuresLeaveNoFields) {
  // The fake drops the connection, cuts the body short, answers with something other than HTTP, or
  // sends a broken header. "1x" is no length and "zz" no hex chunk size; the last header value
  // alone is ten bytes over the limit.
  struct Case {
    PortalFakeReply reply;
    uint32_t expected;
  } cases[] = {
      {{.kind = Kind::kDrop}, winhttp::ERROR_WINHTTP_INVALID_SERVER_RESPONSE},
      {{.kind = Kind::kCutBody, .body = "Status=Active"}, winhttp::ERROR_WINHTTP_CONNECTION_ERROR},
      {{.kind = Kind::kRaw, .body = "SMTP ready\r\n\r\n"}, winhttp::ERROR_WINHTTP_INVALID_SERVER_RESPONSE},
      {{.kind = Kind::kRaw, .body = "HTTP/1.1 200 OK\r\nContent-Length: 1x\r\n\r\nabc"},
       winhttp::ERROR_WINHTTP_INVALID_SERVER_RESPONSE},
      {{.kind = Kind::kRaw, .body = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nabc\r\n"},
       winhttp::ERROR_WINHTTP_INVALID_SERVER_RESPONSE},
      {{.kind = Kind::kRaw, .body = "HTTP/1.1 200 OK\r\nX: " + std::string(kMaxHttpHeader + 10, 'x') + "\r\n\r\n"},
       winhttp::ERROR_WINHTTP_HEADER_SIZE_OVERFLOW},
  };
  for (auto& c : cases) {
    fake_->QueueReply("query-usb-token.php", c.reply);
    PortalFields fields;
    fields.Set("usbtoken", "8100000001");
    EXPECT_EQ(PortalPost("query-usb-token.php", fields, false, transport_), c.expected) << c.reply.body.substr(0, 40);
    // Neither the posted "usbtoken" nor the part of a cut reply may remain.
    EXPECT_TRUE(fields.empty());
  }
}

TEST_F(PortalPostTest, SilentPortalTimesOut) {
  fake_->QueueReply("query-usb-token.php", {.kind = Kind::kStall});
  transport_.timeouts.receiveMs = 300;
  PortalFields fields;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(PortalPost("query-usb-token.php", fields, false, transport_), winhttp::ERROR_WINHTTP_TIMEOUT);
  // The bound lies under the fixture's 5000 ms, so passing shows that the 300 ms set here took
  // effect.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(4));
  EXPECT_TRUE(fields.empty());
}

TEST_F(PortalPostTest, ReplyIsCutAtOneMebibyte) {
  fake_->QueueReply("query-usb-token.php", {.kind = Kind::kOversize, .size = kPortalReplyLimit + 300000});
  PortalFields fields;
  ASSERT_EQ(PortalPost("query-usb-token.php", fields, false, transport_), ERROR_SUCCESS);
  ASSERT_EQ(fields.size(), 1u);
  // The limit counts the body's bytes, so "a=" uses two of the 1048576 and 1048574 are left for
  // the value.
  EXPECT_EQ(fields.Get("a").size(), kPortalReplyLimit - 2);  // "a=" and the value, nothing beyond

  fields.Clear();
  // This body is just two bytes longer than the limit, and the same cut applies.
  fake_->QueueReply("query-usb-token.php", {.kind = Kind::kBody, .body = "a=" + std::string(kPortalReplyLimit, 'c')});
  ASSERT_EQ(PortalPost("query-usb-token.php", fields, false, transport_), ERROR_SUCCESS);
  EXPECT_EQ(fields.Get("a").size(), kPortalReplyLimit - 2);
}

TEST_F(PortalPostTest, ProxyThatRefusesIsRetriedDirectly) {
  // The proxy answers by asking for a login, so no tunnel opens and the post fails while still
  // sending, the case that is repeated directly.
  testing::ProxyFake proxy({.reply = testing::ProxyFakeConfig::Reply::kAuthRequired});
  PortalFields fields;
  fields.Set("softtoken", "0200000001");
  ASSERT_EQ(PortalPost("query-soft-token.php", fields, true, Through(proxy.port())), ERROR_SUCCESS);
  EXPECT_EQ(fields.Get("Status"), "Token Not Found");
  ASSERT_EQ(lookups_.size(), 1u);  // the retry does not look again
  EXPECT_EQ(lookups_[0], std::make_pair(std::string("localhost"), static_cast<int>(fake_->port())));
  const auto proxied = proxy.Requests();
  ASSERT_EQ(proxied.size(), 1u);
  EXPECT_NE(proxied[0].find("CONNECT localhost:" + std::to_string(fake_->port())), std::string::npos);
  EXPECT_EQ(proxied[0].find("Proxy-Authorization"), std::string::npos);  // not sent for the portal
  // One request at the portal, with its field intact: the refused attempt did not get there, and
  // the request fields lasted until the second one.
  ASSERT_EQ(fake_->Requests().size(), 1u);
  EXPECT_EQ(fake_->Requests()[0].Field("softtoken"), "0200000001");
}

TEST_F(PortalPostTest, ProxyCarriesThePostAndAFailureAfterSendingStands) {
  // With its default configuration the proxy passes the connection on.
  testing::ProxyFake proxy({});
  PortalFields fields;
  ASSERT_EQ(PortalPost("query-usb-token.php", fields, true, Through(proxy.port())), ERROR_SUCCESS);
  EXPECT_EQ(proxy.Requests().size(), 1u);
  EXPECT_EQ(fields.Get("Status"), "Account Creation Required");

  // The fake drops the connection after it has the request, so the failure comes too late for
  // another attempt.
  fake_->QueueReply("query-usb-token.php", {.kind = Kind::kDrop});
  EXPECT_EQ(PortalPost("query-usb-token.php", fields, true, Through(proxy.port())),
            winhttp::ERROR_WINHTTP_INVALID_SERVER_RESPONSE);
  EXPECT_EQ(proxy.Requests().size(), 2u);
  // One request from each post; a direct repeat would make it three.
  EXPECT_EQ(fake_->Requests().size(), 2u);  // sent once, not again directly
}

TEST_F(PortalPostTest, PortalThatCannotBeReachedOrVerified) {
  PortalFields fields;
  fields.Set("a", "b");
  // Nothing listens there.
  const uint16_t port = fake_->port();
  // The settings still name the port of the fake that is now gone, so the connection is refused.
  fake_.reset();
  EXPECT_EQ(PortalPost("query-usb-token.php", fields, false, transport_), winhttp::ERROR_WINHTTP_CANNOT_CONNECT);
  EXPECT_TRUE(fields.empty());

  // A portal whose certificate comes from a CA the client does not trust.
  PortalFakeConfig stranger;
  // A second identity, while the trust store written below still comes from the fixture's own.
  stranger.tls = testing::MakeSimTlsIdentity();
  PortalFake other(stranger);
  ScopedPortalSettings settings(*identity_, "localhost:" + std::to_string(other.port()), kProof);
  // The fields are empty after the first failure, but the proof is added on each post, so there is
  // still a body to send.
  EXPECT_EQ(PortalPost("query-usb-token.php", fields, false, transport_), winhttp::ERROR_WINHTTP_CANNOT_CONNECT);
  // The handshake fails first, so the form and its proof do not reach the stranger.
  EXPECT_TRUE(other.Requests().empty());
  (void)port;
}

TEST_F(PortalPostTest, SettingsAndEndpointAreChecked) {
  PortalFields fields;
  fields.Set("a", "b");
  {
    // Each settings object has its own block, and leaving it brings back the fixture's file before
    // the next case.
    ScopedPortalSettings noProof(*identity_, "localhost:" + std::to_string(fake_->port()), "");
    EXPECT_EQ(PortalPost("query-usb-token.php", fields, false, transport_), ERROR_NOT_FOUND);
    EXPECT_TRUE(fields.empty());
  }
  {
    // Eight characters where sixteen are needed: the setting is present but malformed, hence a
    // different code from the missing one.
    ScopedPortalSettings shortProof(*identity_, "localhost:" + std::to_string(fake_->port()), "tooshort");
    EXPECT_EQ(PortalPost("query-usb-token.php", fields, false, transport_), ERROR_INVALID_DATA);
  }
  {
    ScopedPortalSettings noHost(*identity_, "", kProof);
    EXPECT_EQ(PortalPost("query-usb-token.php", fields, false, transport_), ERROR_NOT_FOUND);
  }
  {
    // The port reads as a number but exceeds 65535.
    ScopedPortalSettings badPort(*identity_, "localhost:99999", kProof);
    EXPECT_EQ(PortalPost("query-usb-token.php", fields, false, transport_), ERROR_INVALID_DATA);
  }
  // The fixture's settings are valid again here, so the name alone is at fault: empty, with "..",
  // a space, a '?' or a '/'.
  for (const char* endpoint : {"", "../admin.php", "a b.php", "x.php?y=1", "a/b.php"}) {
    EXPECT_EQ(PortalPost(endpoint, fields, false, transport_), ERROR_INVALID_PARAMETER) << endpoint;
  }
  // The checks come before any connection, so the fake has seen nothing.
  EXPECT_TRUE(fake_->Requests().empty());
}

TEST_F(PortalPostTest, SoftTokenIssuedByThePortalIsKnownToTheServerSimulator) {
  testing::ServerSimConfig simConfig;
  // The portal fake and the simulator work on one token book, so what one changes shows up in the
  // other.
  simConfig.softTokens = fake_->SoftTokens();
  testing::ServerSim sim(simConfig);
  fake_->AddAccount({.email = "ann@example.org", .name = "Ann", .phone = "+15550100", .verified = true});

  PortalFields fields;
  fields.Set("email", "ann@example.org");
  // The hint travels as decimal text, while the counter "cnt" in the replies is hexadecimal: "1F"
  // is 31.
  fields.Set("PINHint", std::to_string(PinHintCode("1234")));
  ASSERT_EQ(PortalPost("request-soft-token.php", fields, false, transport_), ERROR_SUCCESS);
  const std::string id(fields.Get("softtoken"));
  ASSERT_EQ(id.size(), 10u);
  EXPECT_EQ(fields.Get("cnt"), "1F");

  const auto known = sim.SoftTokenBook()->All();
  ASSERT_EQ(known.size(), 1u);
  EXPECT_EQ(known[0].account, "ann@example.org");
  EXPECT_EQ(known[0].counter, 0x1Fu);
  // The server moves the counter on at a login; the portal reports it.
  sim.SoftTokenBook()->Update(known[0].id, [](testing::SimSoftToken& t) { t.counter = 0x20; });
  // After a post the fields hold the reply, which would be sent along with the next request if it
  // were not cleared.
  fields.Clear();
  fields.Set("softtoken", id);
  fields.Set("v", "2");
  ASSERT_EQ(PortalPost("query-soft-token.php", fields, false, transport_), ERROR_SUCCESS);
  EXPECT_EQ(fields.Get("Status"), "Active");
  EXPECT_EQ(fields.Get("cnt"), "20");

  fields.Clear();
  fields.Set("softtoken", id);
  fields.Set("email", "ann@example.org");
  ASSERT_EQ(PortalPost("remove-soft-token.php", fields, false, transport_), ERROR_SUCCESS);
  EXPECT_TRUE(sim.SoftTokenBook()->All().empty());
}

// The posts depend on their order: the account must exist before its question can be answered, and
// the answer turns the token's status to "Active". The token number goes under "usbtoken" in the
// queries and under "softtoken" in the other two posts.
TEST_F(PortalPostTest, FakeWalksAnAccountThroughVerification) {
  PortalFields fields;
  fields.Set("usbtoken", "8100000001");
  fields.Set("email", "bo@example.org");
  ASSERT_EQ(PortalPost("query-usb-token.php", fields, false, transport_), ERROR_SUCCESS);
  EXPECT_EQ(fields.Get("Status"), "Account Creation Required");
  // The questions arrive as a JSON array inside a single field.
  EXPECT_EQ(fields.Get("QuestionList"), "[\"Name of your first pet?\",\"City of your birth?\"]");

  fields.Clear();
  // The first element names std::pair because the bare braces after it give the list no type of
  // their own.
  for (auto [k, v] : {std::pair{"name", "Bo"}, {"email", "bo@example.org"}, {"country_code", "+49"},
                      {"phone", "301234"}, {"question", "City of your birth?"}, {"answer", "Bonn"},
                      {"softtoken", "8100000001"}}) {
    fields.Set(k, v);
  }
  ASSERT_EQ(PortalPost("create-account.php", fields, false, transport_), ERROR_SUCCESS);
  EXPECT_EQ(fields.Get("result"), "1");

  fields.Clear();
  fields.Set("usbtoken", "8100000001");
  ASSERT_EQ(PortalPost("query-usb-token.php", fields, false, transport_), ERROR_SUCCESS);
  EXPECT_EQ(fields.Get("Status"), "Verification Required");
  EXPECT_EQ(fields.Get("PhoneTest"), "1");
  EXPECT_EQ(fields.Get("QuestionText"), "City of your birth?");

  fields.Clear();
  // Must equal the answer given when the account was created.
  fields.Set("Answer", "Bonn");
  fields.Set("softtoken", "8100000001");
  ASSERT_EQ(PortalPost("check-user-answer.php", fields, false, transport_), ERROR_SUCCESS);
  EXPECT_EQ(fields.Get("result"), "1");

  fields.Clear();
  fields.Set("usbtoken", "8100000001");
  ASSERT_EQ(PortalPost("query-usb-token.php", fields, false, transport_), ERROR_SUCCESS);
  EXPECT_EQ(fields.Get("Status"), "Active");
}

}  // namespace
}  // namespace Norvane
