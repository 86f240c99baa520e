#include "ui/soft_token_dialog/soft_token_dialog_test_support.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "core/net/server_messages.h"
#include "platform/settings.h"
#include "platform/system_random.h"
#include "platform/web_link.h"
#include "platform/win32_errors.h"
#include "testing/support/test_support.h"
#include "ui/soft_token_dialog/soft_token_query.h"

namespace Norvane::test {
namespace {

constexpr const char* kProxyVariables[] = {"https_proxy", "HTTPS_PROXY", "http_proxy",
                                           "HTTP_PROXY",  "no_proxy",    "NO_PROXY"};
constexpr char kProof[] = "Dialog-Pr00f!30x";
constexpr uint32_t kTimeoutMs = 5000;

const testing::SimTlsIdentity& Tls() {
  static const testing::SimTlsIdentity identity = testing::MakeSimTlsIdentity();
  return identity;
}

std::vector<std::string> EnrolmentLines() {
  std::vector<std::string> lines;
  FILE* out = ::popen(NORVANE_ENROLMENT_KEY_SCRIPT, "r");
  if (out == nullptr) return lines;
  char line[1024];
  while (std::fgets(line, sizeof line, out) != nullptr) {
    std::string text(line);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    if (!text.empty()) lines.push_back(text);
  }
  ::pclose(out);
  return lines;
}

void HelloWithoutRedirect(testing::SimContext&, std::span<const uint8_t>, testing::SimReply& reply) {
  reply.fields.Text(32, "");
}

}  // namespace

SoftTokenDialogWorld::SoftTokenDialogWorld() {
  for (const char* name : kProxyVariables) {
    if (const char* value = std::getenv(name)) savedProxyVariables_[name] = value;
    ::unsetenv(name);
  }
  std::string pattern = (std::filesystem::temp_directory_path() / "norvane-softdlg-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) ADD_FAILURE() << "no temporary folder";
  dir_ = pattern;
  uint8_t key[32];
  if (SystemRandom(key, sizeof key) != 0) ADD_FAILURE() << "no random bytes";
  bootstrapKeyHex_ = ToHex(key, sizeof key);
  static const std::vector<std::string> enrolment = EnrolmentLines();
  EXPECT_EQ(enrolment.size(), 2u) << "the enrolment key generator failed";
  enrolmentLines_ = enrolment;
  testing::WriteSimTrustStore(Tls(), dir_ + "/trust.pem");
  if (const char* previous = std::getenv("NORVANE_SETTINGS")) previousSettings_ = previous;
  WriteSettings(false);

  testing::ServerSimConfig serverConfig{.opening = testing::SimOpening::kAnswer, .tls = Tls()};
  server_ = std::make_unique<testing::ServerSim>(serverConfig);
  server_->SetHandler(MSG_HELLO, HelloWithoutRedirect);
  testing::PortalFakeConfig portalConfig;
  portalConfig.tls = Tls();
  portalConfig.clientProof = kProof;
  portalConfig.softTokens = server_->SoftTokenBook();
  portal_ = std::make_unique<testing::PortalFake>(portalConfig);
  EXPECT_NE(server_->port(), 0);
  EXPECT_NE(portal_->port(), 0);
  WriteSettings(true);

  SetProgramStarterForTesting([this](const std::vector<std::string>& argv) {
    if (argv.size() == 2) opened_.push_back(argv[1]);
    return 0;
  });
}

SoftTokenDialogWorld::~SoftTokenDialogWorld() {
  SetProgramStarterForTesting({});
  portal_.reset();
  server_.reset();
  if (previousSettings_) ::setenv("NORVANE_SETTINGS", previousSettings_->c_str(), 1);
  else ::unsetenv("NORVANE_SETTINGS");
  settings::Reload();
  std::error_code ignored;
  std::filesystem::remove_all(dir_, ignored);
  for (const char* name : kProxyVariables) ::unsetenv(name);
  for (const auto& [name, value] : savedProxyVariables_) ::setenv(name.c_str(), value.c_str(), 1);
}

void SoftTokenDialogWorld::WriteSettings(bool withPeers) {
  const std::string path = dir_ + "/settings.conf";
  {
    std::ofstream out(path, std::ios::trunc);
    out << "net.channel_bootstrap_key = " << bootstrapKeyHex_ << "\n";
    out << "net.tls_trust_store = " << dir_ << "/trust.pem\n";
    for (const std::string& line : enrolmentLines_) out << line << "\n";
    out << "ui.portal_client_proof = " << kProof << "\n";
    out << "ui.recovery_page = https://portal.norvane.test/recover\n";
    out << "ui.product_site = https://www.norvane.test\n";
    if (withPeers) {
      out << "ui.portal_host = localhost:" << portal_->port() << "\n";
      out << "vault.default_server = 127.0.0.1:" << server_->port() << "\n";
    }
  }
  std::filesystem::permissions(path, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  ::setenv("NORVANE_SETTINGS", path.c_str(), 1);
  settings::Reload();
}

SoftTokenSummary SoftTokenDialogWorld::StoreSoftToken(const std::string& email, const std::string& pin,
                                                      const testing::PortalFakeAccount* account,
                                                      uint32_t firstCounter) {
  const testing::SimSoftToken issued = server_->SoftTokenBook()->Issue(email, firstCounter);
  TokenId id{};
  std::copy(issued.id.begin(), issued.id.end(), id.begin());
  EXPECT_EQ(connection_.CreateSoftToken("127.0.0.1", server_->port(), id, issued.counter, email, Secret(pin), "",
                                        false),
            ERROR_SUCCESS);
  if (account) portal_->AddAccount(*account);
  for (const SoftTokenSummary& token : connection_.ListSoftTokens("", kDefaultServerPort)) {
    if (token.tokenId == id) return token;
  }
  ADD_FAILURE() << "the soft token was not stored";
  return {};
}

bool SoftTokenDialogWorld::LogsIn(const TokenId& id, const std::string& pin) {
  NrvConnection session;
  if (session.Connect("127.0.0.1", server_->port(), kTimeoutMs) != ERROR_SUCCESS) return false;
  return session.LoginSoftToken(id, Secret(pin), "") == ERROR_SUCCESS;
}

std::vector<testing::PortalFakeRequest> SoftTokenDialogWorld::Requests(const std::string& endpoint) const {
  std::vector<testing::PortalFakeRequest> out;
  if (!portal_) return out;
  for (const auto& request : portal_->Requests()) {
    if (request.endpoint == endpoint) out.push_back(request);
  }
  return out;
}

}  // namespace Norvane::test
