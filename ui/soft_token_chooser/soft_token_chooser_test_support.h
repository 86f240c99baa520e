// The world of the chooser's tests and shots: the rig's settings with the
// portal fake as the portal and the server simulator as the default vault
// server (sharing their book of soft tokens), and a soft-token store of the
// test's own.
#pragma once
#include <memory>
#include <string>
#include <vector>

#include "core/net/nrv_connection.h"
#include "core/net/soft_token_test_support.h"
#include "testing/dialog-script/dialog_world.h"

namespace Norvane::test {

class ChooserWorld {
 public:
  ChooserWorld();
  ~ChooserWorld();
  ChooserWorld(const ChooserWorld&) = delete;
  ChooserWorld& operator=(const ChooserWorld&) = delete;

  // A soft token the portal issued for `email`, created with the
  // simulator reached as `host` ("127.0.0.1" is the default vault server,
  // "localhost" another one) and stored.
  SoftTokenSummary Store(const std::string& email, const std::string& host = "127.0.0.1");
  std::string Host() const { return "127.0.0.1"; }
  uint32_t Port() const { return server_->port(); }

  NrvConnection& connection() { return connection_; }
  testing::PortalFake& portal() { return *portal_; }
  testing::ServerSim& server() { return *server_; }
  std::vector<testing::PortalFakeRequest> Requests(const std::string& endpoint) const;

 private:
  testing::ScopedNoProxy noProxy_;
  testing::ScopedSettingsFile settings_{"norvane-chooser"};
  ScopedSoftTokenFolder folder_;
  std::unique_ptr<testing::ServerSim> server_;
  std::unique_ptr<testing::PortalFake> portal_;
  NrvConnection connection_;
};

}  // namespace Norvane::test
