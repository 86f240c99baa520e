/*
 * Sets up the servers and settings for the chooser's tests and fills their soft-token store. The
 * simulator starts first, because the portal needs its book and the settings need both ports.
 * Store issues a token in that book, creates it through the client's connection and reads the
 * summary back.
 */
#include "ui/soft_token_chooser/soft_token_chooser_test_support.h"

#include <gtest/gtest.h>

#include <sstream>

#include "platform/win32_errors.h"

namespace Norvane::test {
namespace {

constexpr char kProof[] = "Chooser-Pr00f!32";
constexpr char kPin[] = "1357";

}  // namespace

ChooserWorld::ChooserWorld() {
  server_ = testing::StartVaultServer();
  portal_ = testing::StartPortal(kProof, server_->SoftTokenBook());
  // The rig's values (keys the simulator and client share), then the test's.
  std::ostringstream out;
  out << settings_.PreviousText() << "\n";
  out << settings_.TrustStoreLine();
  out << "ui.portal_client_proof = " << kProof << "\n";
  out << "ui.portal_host = localhost:" << portal_->port() << "\n";
  out << "vault.default_server = 127.0.0.1:" << server_->port() << "\n";
  settings_.Write(out.str());
}

ChooserWorld::~ChooserWorld() = default;

SoftTokenSummary ChooserWorld::Store(const std::string& email, const std::string& host) {
  const testing::SimSoftToken issued = server_->SoftTokenBook()->Issue(email, 0x20);
  TokenId id{};
  std::copy(issued.id.begin(), issued.id.end(), id.begin());
  // The size leaves out the terminating null: 5 - 1 gives the four PIN digits.
  const SecretBuffer pin(kPin, sizeof kPin - 1);
  EXPECT_EQ(connection_.CreateSoftToken(host, server_->port(), id, issued.counter, email, pin, "", false),
            ERROR_SUCCESS);
  // Creation returns only an error code, so the summary is looked up by id, in two listings.
  for (const SoftTokenSummary& token : connection_.ListSoftTokens("", 0)) {
    if (token.tokenId == id) return token;
  }
  for (const SoftTokenSummary& token : connection_.ListSoftTokens(host, server_->port())) {
    if (token.tokenId == id) return token;
  }
  // ADD_FAILURE marks the test failed without stopping it, so an empty summary is still returned.
  ADD_FAILURE() << "the soft token was not stored";
  return {};
}

std::vector<testing::PortalFakeRequest> ChooserWorld::Requests(const std::string& endpoint) const {
  return testing::RequestsFor(portal_.get(), endpoint);
}

}  // namespace Norvane::test
