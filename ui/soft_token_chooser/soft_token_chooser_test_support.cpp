#include "ui/soft_token_chooser/soft_token_chooser_test_support.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "core/net/server_messages.h"
#include "platform/settings.h"
#include "platform/win32_errors.h"

namespace Norvane::test {
namespace {

constexpr const char* kProxyVariables[] = {"https_proxy", "HTTPS_PROXY", "http_proxy",
                                           "HTTP_PROXY",  "no_proxy",    "NO_PROXY"};
constexpr char kProof[] = "Chooser-Pr00f!32";
constexpr char kPin[] = "1357";

const testing::SimTlsIdentity& Tls() {
  static const testing::SimTlsIdentity identity = testing::MakeSimTlsIdentity();
  return identity;
}

void HelloWithoutRedirect(testing::SimContext&, std::span<const uint8_t>, testing::SimReply& reply) {
  reply.fields.Text(32, "");
}

}  // namespace

ChooserWorld::ChooserWorld() {
  for (const char* name : kProxyVariables) {
    if (const char* value = std::getenv(name)) savedProxy_.emplace_back(name, value);
    ::unsetenv(name);
  }
  std::string pattern = (std::filesystem::temp_directory_path() / "norvane-chooser-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) ADD_FAILURE() << "no temporary folder";
  dir_ = pattern;
  testing::WriteSimTrustStore(Tls(), dir_ + "/trust.pem");
  // The rig's values (keys the simulator and client share), then the test's.
  std::string rigSettings;
  if (const char* previous = std::getenv("NORVANE_SETTINGS")) {
    previousSettings_ = previous;
    std::ifstream in(previous);
    std::stringstream all;
    all << in.rdbuf();
    rigSettings = all.str();
  }
  server_ = std::make_unique<testing::ServerSim>(
      testing::ServerSimConfig{.opening = testing::SimOpening::kAnswer, .tls = Tls()});
  server_->SetHandler(MSG_HELLO, HelloWithoutRedirect);
  testing::PortalFakeConfig portalConfig;
  portalConfig.tls = Tls();
  portalConfig.clientProof = kProof;
  portalConfig.softTokens = server_->SoftTokenBook();
  portal_ = std::make_unique<testing::PortalFake>(portalConfig);
  EXPECT_NE(server_->port(), 0);
  EXPECT_NE(portal_->port(), 0);
  const std::string path = dir_ + "/settings.conf";
  {
    std::ofstream out(path, std::ios::trunc);
    out << rigSettings << "\n";
    out << "net.tls_trust_store = " << dir_ << "/trust.pem\n";
    out << "ui.portal_client_proof = " << kProof << "\n";
    out << "ui.portal_host = localhost:" << portal_->port() << "\n";
    out << "vault.default_server = 127.0.0.1:" << server_->port() << "\n";
  }
  std::filesystem::permissions(path, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  ::setenv("NORVANE_SETTINGS", path.c_str(), 1);
  settings::Reload();
}

ChooserWorld::~ChooserWorld() {
  portal_.reset();
  server_.reset();
  if (previousSettings_) ::setenv("NORVANE_SETTINGS", previousSettings_->c_str(), 1);
  else ::unsetenv("NORVANE_SETTINGS");
  settings::Reload();
  std::error_code ignored;
  std::filesystem::remove_all(dir_, ignored);
  for (const auto& [name, value] : savedProxy_) ::setenv(name.c_str(), value.c_str(), 1);
}

SoftTokenSummary ChooserWorld::Store(const std::string& email, const std::string& host) {
  const testing::SimSoftToken issued = server_->SoftTokenBook()->Issue(email, 0x20);
  TokenId id{};
  std::copy(issued.id.begin(), issued.id.end(), id.begin());
  const SecretBuffer pin(kPin, sizeof kPin - 1);
  EXPECT_EQ(connection_.CreateSoftToken(host, server_->port(), id, issued.counter, email, pin, "", false),
            ERROR_SUCCESS);
  for (const SoftTokenSummary& token : connection_.ListSoftTokens("", 0)) {
    if (token.tokenId == id) return token;
  }
  for (const SoftTokenSummary& token : connection_.ListSoftTokens(host, server_->port())) {
    if (token.tokenId == id) return token;
  }
  ADD_FAILURE() << "the soft token was not stored";
  return {};
}

std::vector<testing::PortalFakeRequest> ChooserWorld::Requests(const std::string& endpoint) const {
  std::vector<testing::PortalFakeRequest> out;
  for (const auto& request : portal_->Requests()) {
    if (request.endpoint == endpoint) out.push_back(request);
  }
  return out;
}

}  // namespace Norvane::test
