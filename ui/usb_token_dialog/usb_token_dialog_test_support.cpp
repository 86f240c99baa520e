#include "ui/usb_token_dialog/usb_token_dialog_test_support.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "core/token/card/data_objects.h"
#include "core/token/card/groups.h"
#include "platform/settings.h"
#include "platform/web_link.h"
#include "testing/server-sim/server_sim.h"
#include "testing/support/test_support.h"

namespace Norvane::test {
namespace {

constexpr const char* kProxyVariables[] = {"https_proxy", "HTTPS_PROXY", "http_proxy",
                                           "HTTP_PROXY",  "no_proxy",    "NO_PROXY"};
constexpr char kProof[] = "Usb-Dialog-Pr00f";
constexpr uint32_t kSerial = 0x3210A1;

const testing::SimTlsIdentity& Tls() {
  static const testing::SimTlsIdentity identity = testing::MakeSimTlsIdentity();
  return identity;
}

void SetObject(TokenSim::TokenState& s, uint32_t tag, std::vector<uint8_t> value) {
  s.values["do." + HexNumber(tag, 6)] = std::move(value);
}

// A form body written here, not with the client's encoder.
std::string FormBody(const PortalFields& fields) {
  auto encode = [](std::string_view text) {
    std::string out;
    for (unsigned char c : text) {
      if (std::isalnum(c)) {
        out += static_cast<char>(c);
      } else {
        char hex[4];
        std::snprintf(hex, sizeof hex, "%%%02X", c);
        out += hex;
      }
    }
    return out;
  };
  std::string body;
  for (const auto& [key, value] : fields) {
    if (!body.empty()) body += '&';
    body += encode(key) + "=" + encode(value);
  }
  return body;
}

}  // namespace

UsbDialogWorld::UsbDialogWorld() {
  for (const char* name : kProxyVariables) {
    if (const char* value = std::getenv(name)) savedProxy_.emplace_back(name, value);
    ::unsetenv(name);
  }
  std::string pattern = (std::filesystem::temp_directory_path() / "norvane-usbdlg-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) ADD_FAILURE() << "no temporary folder";
  dir_ = pattern;
  testing::WriteSimTrustStore(Tls(), dir_ + "/trust.pem");
  testing::PortalFakeConfig config;
  config.tls = Tls();
  config.clientProof = kProof;
  portal_ = std::make_unique<testing::PortalFake>(config);
  EXPECT_NE(portal_->port(), 0);

  // The rig's values (the simulated token needs them), then the test's.
  std::string rigSettings;
  if (const char* previous = std::getenv("NORVANE_SETTINGS")) {
    previousSettings_ = previous;
    std::ifstream in(previous);
    std::stringstream all;
    all << in.rdbuf();
    rigSettings = all.str();
  }
  const std::string path = dir_ + "/settings.conf";
  {
    std::ofstream out(path, std::ios::trunc);
    out << rigSettings << "\n";
    out << "net.tls_trust_store = " << dir_ << "/trust.pem\n";
    out << "ui.portal_client_proof = " << kProof << "\n";
    out << "ui.portal_host = localhost:" << portal_->port() << "\n";
    out << "ui.recovery_page = https://portal.norvane.test/recover\n";
    out << "ui.product_site = https://www.norvane.test\n";
  }
  std::filesystem::permissions(path, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  ::setenv("NORVANE_SETTINGS", path.c_str(), 1);
  settings::Reload();
  SetProgramStarterForTesting([this](const std::vector<std::string>& argv) {
    if (argv.size() == 2) opened_.push_back(argv[1]);
    return 0;
  });
}

UsbDialogWorld::~UsbDialogWorld() {
  SetProgramStarterForTesting({});
  token_.reset();
  portal_.reset();
  if (previousSettings_) ::setenv("NORVANE_SETTINGS", previousSettings_->c_str(), 1);
  else ::unsetenv("NORVANE_SETTINGS");
  settings::Reload();
  std::error_code ignored;
  std::filesystem::remove_all(dir_, ignored);
  for (const auto& [name, value] : savedProxy_) ::setenv(name.c_str(), value.c_str(), 1);
}

void UsbDialogWorld::InsertToken(const UsbHolder& holder) {
  TokenSim::TokenProfile profile{.role = 0x01, .serial = kSerial};
  token_ = std::make_unique<TokenSim::SimulatedTokenOnReader>(0, profile);
  token_->token().WithState([&](TokenSim::TokenState& s) {
    if (!holder.description.empty()) SetObject(s, kTagDescription, {holder.description.begin(), holder.description.end()});
    if (holder.masterId != TokenId{}) SetObject(s, kTagMasterId, {holder.masterId.begin(), holder.masterId.end()});
    SetObject(s, kTagTokenConfig, EncodeTokenConfig(TokenConfig{}));
    GroupList second;
    second.email = holder.email;
    second.phone = holder.phone;
    SetObject(s, kTagGroupList1, EncodeGroupList(GroupList{}));
    SetObject(s, kTagGroupList2, EncodeGroupList(second));
  });
  std::string error;
  ASSERT_TRUE(token_->Insert(&error)) << error;
  TokenId id;
  ASSERT_EQ(gui_.Token().SelectToken(MakeTokenId(id, kSerial, 0x01)), kTokenOk);
}

std::vector<testing::PortalFakeRequest> UsbDialogWorld::Requests(const std::string& endpoint) const {
  std::vector<testing::PortalFakeRequest> out;
  if (!portal_) return out;
  for (const auto& request : portal_->Requests()) {
    if (request.endpoint == endpoint) out.push_back(request);
  }
  return out;
}

void UsbDialogWorld::Reply(const std::string& endpoint, const PortalFields& fields) {
  testing::PortalFakeReply reply;
  reply.body = FormBody(fields);
  portal_->QueueReply(endpoint, reply);
}

}  // namespace Norvane::test
