/*
 * Builds the surroundings of a dialog test and puts them back afterwards. The scoped classes
 * change process-wide state (environment variables, loaded settings, the program starter) in their
 * constructors or in Write and undo it in their destructors. StartVaultServer and StartPortal give
 * their peers the one identity from PeerTls, which TrustStoreLine writes out as a trust store; its
 * line has to be passed to Write before the settings hold it.
 */
#include "testing/dialog-script/dialog_world.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "core/net/server_messages.h"
#include "platform/program_start.h"
#include "platform/settings.h"

namespace Norvane::testing {
namespace {

constexpr const char* kProxyVariables[] = {"https_proxy", "HTTPS_PROXY", "http_proxy",
                                           "HTTP_PROXY",  "no_proxy",    "NO_PROXY"};

void HelloWithoutRedirect(SimContext&, std::span<const uint8_t>, SimReply& reply) { reply.fields.Text(32, ""); }

}  // namespace

ScopedNoProxy::ScopedNoProxy() {
  for (const char* name : kProxyVariables) {
    // Only variables that were set are saved, an empty value included, so unset ones stay unset
    // afterwards.
    if (const char* value = std::getenv(name)) saved_.emplace_back(name, value);
    ::unsetenv(name);
  }
}

ScopedNoProxy::~ScopedNoProxy() {
  // All are cleared first, so a variable set during the test does not outlast it when it had no
  // saved value.
  for (const char* name : kProxyVariables) ::unsetenv(name);
  for (const auto& [name, value] : saved_) ::setenv(name.c_str(), value.c_str(), 1);
}

ScopedSettingsFile::ScopedSettingsFile(const std::string& prefix) {
  std::string pattern = (std::filesystem::temp_directory_path() / (prefix + "-XXXXXX")).string();
  // mkdtemp replaces the XXXXXX in place, which is why it gets the string's own writable buffer
  // and the name is read back from it.
  if (::mkdtemp(pattern.data()) == nullptr) ADD_FAILURE() << "no temporary folder";
  folder_ = pattern;
  // The variable is only remembered here; it keeps its old value until Write names the new file.
  if (const char* previous = std::getenv("NORVANE_SETTINGS")) previous_ = previous;
}

ScopedSettingsFile::~ScopedSettingsFile() {
  if (previous_) ::setenv("NORVANE_SETTINGS", previous_->c_str(), 1);
  else ::unsetenv("NORVANE_SETTINGS");
  // Read again after the variable is restored and before the folder goes, so the settings in
  // memory no longer come from the test's file.
  settings::Reload();
  // The error code overload keeps a failed removal from throwing out of the destructor.
  std::error_code ignored;
  std::filesystem::remove_all(folder_, ignored);
}

std::string ScopedSettingsFile::PreviousText() const {
  if (!previous_) return {};
  std::ifstream in(*previous_);
  std::stringstream all;
  all << in.rdbuf();
  return all.str();
}

std::string ScopedSettingsFile::TrustStoreLine() const {
  const std::string path = folder_ + "/trust.pem";
  WriteSimTrustStore(PeerTls(), path);
  return "net.tls_trust_store = " + path + "\n";
}

void ScopedSettingsFile::Write(const std::string& text) {
  const std::string path = folder_ + "/settings.conf";
  {
    // The block closes the stream, and so flushes the text, before Reload reads the file.
    std::ofstream out(path, std::ios::trunc);
    out << text;
  }
  std::filesystem::permissions(path, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  ::setenv("NORVANE_SETTINGS", path.c_str(), 1);
  settings::Reload();
}

RecordedWebAddresses::RecordedWebAddresses() {
  SetProgramStarterForTesting([this](const std::vector<std::string>& argv) {
    // Only a program with exactly one argument is recorded, by that argument; other starts are
    // dropped, yet all report 0.
    if (argv.size() == 2) opened_.push_back(argv[1]);
    return 0;
  });
}

// The starter captured `this`, so it must be replaced before the object goes.
RecordedWebAddresses::~RecordedWebAddresses() { SetProgramStarterForTesting({}); }

const SimTlsIdentity& PeerTls() {
  static const SimTlsIdentity identity = MakeSimTlsIdentity();
  return identity;
}

std::unique_ptr<ServerSim> StartVaultServer() {
  auto server = std::make_unique<ServerSim>(ServerSimConfig{.opening = SimOpening::kAnswer, .tls = PeerTls()});
  server->SetHandler(MSG_HELLO, HelloWithoutRedirect);
  EXPECT_NE(server->port(), 0);
  return server;
}

std::unique_ptr<PortalFake> StartPortal(const std::string& proof, std::shared_ptr<SimSoftTokenBook> softTokens) {
  PortalFakeConfig config;
  config.tls = PeerTls();
  config.clientProof = proof;
  config.softTokens = std::move(softTokens);
  auto portal = std::make_unique<PortalFake>(config);
  EXPECT_NE(portal->port(), 0);
  return portal;
}

std::vector<PortalFakeRequest> RequestsFor(const PortalFake* portal, const std::string& endpoint) {
  std::vector<PortalFakeRequest> out;
  if (!portal) return out;
  for (const auto& request : portal->Requests()) {
    if (request.endpoint == endpoint) out.push_back(request);
  }
  return out;
}

}  // namespace Norvane::testing
