/*
 * Sets up a complete world for dialog tests: a portal fake, a settings file that points the client
 * at it, and a simulated token on reader 0. The constructor has to start the portal first, because
 * the settings it then writes carry the portal's port. After that a test calls InsertToken to
 * fill, insert and select the token, queues answers with Reply and reads what arrived with
 * Requests.
 */
#include "ui/usb_token_dialog/usb_token_dialog_test_support.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <sstream>

#include "core/token/card/data_objects.h"
#include "core/token/card/groups.h"
#include "core/token/session/token_session_test_support.h"

namespace Norvane::test {
namespace {

constexpr char kProof[] = "Usb-Dialog-Pr00f";
constexpr uint32_t kSerial = 0x3210A1;

// A form body written here, not with the client's encoder.
std::string FormBody(const PortalFields& fields) {
  // ASCII letters and digits pass unchanged and other bytes become percent escapes, so "a b+"
  // gives "a%20b%2B" and a separator inside a value cannot split the body.
  auto encode = [](std::string_view text) {
    std::string out;
    for (unsigned char c : text) {
      if (std::isalnum(c)) {
        out += static_cast<char>(c);
      } else {
        // Room for '%', two digits and the terminating null.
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
  portal_ = testing::StartPortal(kProof);
  // The rig's values (the simulated token needs them), then the test's.
  std::ostringstream out;
  out << settings_.PreviousText() << "\n";
  out << settings_.TrustStoreLine();
  out << "ui.portal_client_proof = " << kProof << "\n";
  out << "ui.portal_host = localhost:" << portal_->port() << "\n";
  out << "ui.recovery_page = https://portal.norvane.test/recover\n";
  out << "ui.product_site = https://www.norvane.test\n";
  settings_.Write(out.str());
}

UsbDialogWorld::~UsbDialogWorld() {
  // The token leaves its reader before the controller bound to it goes.
  token_.reset();
  portal_.reset();
}

void UsbDialogWorld::InsertToken(const UsbHolder& holder) {
  TokenSim::TokenProfile profile{.role = 0x01, .serial = kSerial};
  token_ = std::make_unique<TokenSim::SimulatedTokenOnReader>(0, profile);
  // The objects are written before Insert, so the token already carries them when it enters the
  // reader. The first group list stays empty; the contact texts go into the second.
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
  // A failed ASSERT leaves just this function; the calling test runs on unless it checks for a
  // fatal failure itself.
  ASSERT_TRUE(token_->Insert(&error)) << error;
  TokenId id;
  ASSERT_EQ(gui_.Token().SelectToken(MakeTokenId(id, kSerial, 0x01)), kTokenOk);
}

std::vector<testing::PortalFakeRequest> UsbDialogWorld::Requests(const std::string& endpoint) const {
  return testing::RequestsFor(portal_.get(), endpoint);
}

void UsbDialogWorld::Reply(const std::string& endpoint, const PortalFields& fields) {
  testing::PortalFakeReply reply;
  reply.body = FormBody(fields);
  portal_->QueueReply(endpoint, reply);
}

}  // namespace Norvane::test
