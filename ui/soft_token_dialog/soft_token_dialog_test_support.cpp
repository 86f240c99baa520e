/*
 * Sets up the surroundings the dialog's tests run in. The constructor writes a settings file,
 * starts the server simulator and the portal fake, and writes the file again once their ports are
 * known. StoreSoftToken issues a soft token from the simulator's book, which the portal was
 * started with, and creates it through the shared connection_. LogsIn then checks a PIN against
 * the simulator over a connection of its own.
 */
#include "ui/soft_token_dialog/soft_token_dialog_test_support.h"

#include <sstream>

#include "platform/system_random.h"
#include "platform/win32_errors.h"
#include "testing/support/command_output.h"
#include "testing/support/test_support.h"
#include "ui/soft_token_dialog/soft_token_query.h"

namespace Norvane::test {
namespace {

constexpr char kProof[] = "Dialog-Pr00f!30x";
constexpr uint32_t kTimeoutMs = 5000;

}  // namespace

SoftTokenDialogWorld::SoftTokenDialogWorld() {
  uint8_t key[32];
  if (SystemRandom(key, sizeof key) != 0) ADD_FAILURE() << "no random bytes";
  bootstrapKeyHex_ = ToHex(key, sizeof key);
  // Static, so the generator script runs once per process and later worlds reuse its lines. A
  // failed run is kept as well, and the size check then fails in each world.
  static const std::vector<std::string> enrolment = CommandOutputLines(NORVANE_ENROLMENT_KEY_SCRIPT);
  EXPECT_EQ(enrolment.size(), 2u) << "the enrolment key generator failed";
  enrolmentLines_ = enrolment;
  trustStoreLine_ = settings_.TrustStoreLine();
  // The peers are not running yet, so portal_ and server_ are still null. Passing false leaves out
  // the two lines that read their ports.
  WriteSettings(false);

  server_ = testing::StartVaultServer();
  // Needs server_ first, because the portal is handed the simulator's book. The proof is the one
  // WriteSettings puts into the file, so both sides agree on it.
  portal_ = testing::StartPortal(kProof, server_->SoftTokenBook());
  WriteSettings(true);
}

SoftTokenDialogWorld::~SoftTokenDialogWorld() = default;

void SoftTokenDialogWorld::WriteSettings(bool withPeers) {
  std::ostringstream out;
  out << "net.channel_bootstrap_key = " << bootstrapKeyHex_ << "\n";
  out << trustStoreLine_;
  for (const std::string& line : enrolmentLines_) out << line << "\n";
  out << "ui.portal_client_proof = " << kProof << "\n";
  out << "ui.recovery_page = https://portal.norvane.test/recover\n";
  out << "ui.product_site = https://www.norvane.test\n";
  if (withPeers) {
    out << "ui.portal_host = localhost:" << portal_->port() << "\n";
    out << "vault.default_server = 127.0.0.1:" << server_->port() << "\n";
  }
  settings_.Write(out.str());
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
  // The summary is read back from the store rather than built from the issued values, so its
  // counter is the one left after creation.
  for (const SoftTokenSummary& token : connection_.ListSoftTokens("", kDefaultServerPort)) {
    if (token.tokenId == id) return token;
  }
  ADD_FAILURE() << "the soft token was not stored";
  return {};
}

bool SoftTokenDialogWorld::LogsIn(const TokenId& id, const std::string& pin) {
  NrvConnection session;
  // A failed connection also gives false, so false alone does not prove that the PIN was refused.
  if (session.Connect("127.0.0.1", server_->port(), kTimeoutMs) != ERROR_SUCCESS) return false;
  return session.LoginSoftToken(id, Secret(pin), "") == ERROR_SUCCESS;
}

std::vector<testing::PortalFakeRequest> SoftTokenDialogWorld::Requests(const std::string& endpoint) const {
  return testing::RequestsFor(portal_.get(), endpoint);
}

}  // namespace Norvane::test
