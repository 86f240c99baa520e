// The world of the soft-token dialog's tests: a settings file, a soft-token
// store of the test's own, the portal fake and the server simulator sharing
// their book of soft tokens, and a connection the dialog borrows. Web
// addresses the dialog opens are recorded, not opened.
#pragma once
#include <memory>
#include <string>
#include <vector>

#include "core/net/nrv_connection.h"
#include "core/net/soft_token_test_support.h"
#include "platform/secret_buffer.h"
#include "testing/dialog-script/dialog_world.h"

namespace Norvane::test {

class SoftTokenDialogWorld {
 public:
  SoftTokenDialogWorld();
  ~SoftTokenDialogWorld();
  SoftTokenDialogWorld(const SoftTokenDialogWorld&) = delete;
  SoftTokenDialogWorld& operator=(const SoftTokenDialogWorld&) = delete;

  testing::PortalFake& portal() { return *portal_; }
  testing::ServerSim& server() { return *server_; }
  NrvConnection& connection() { return connection_; }
  const std::vector<std::string>& opened() const { return opened_.opened(); }
  // The portal stops answering: posts fail from now on.
  void StopPortal() { portal_.reset(); }

  // A soft token the portal issued for `email`, created with the simulator
  // under `pin` and stored; an account for it on the portal when
  // `account` is given.
  SoftTokenSummary StoreSoftToken(const std::string& email, const std::string& pin,
                                  const testing::PortalFakeAccount* account = nullptr, uint32_t firstCounter = 0x20);
  // Whether the stored soft token logs in with `pin` (a session of its own).
  bool LogsIn(const TokenId& id, const std::string& pin);
  // The requests the portal read for an endpoint, in order.
  std::vector<testing::PortalFakeRequest> Requests(const std::string& endpoint) const;

  static SecretBuffer Secret(const std::string& text) { return SecretBuffer(text.data(), text.size()); }

 private:
  void WriteSettings(bool withPeers);

  testing::ScopedNoProxy noProxy_;
  testing::ScopedSettingsFile settings_{"norvane-softdlg"};
  std::string trustStoreLine_;
  std::string bootstrapKeyHex_;
  std::vector<std::string> enrolmentLines_;
  ScopedSoftTokenFolder folder_;
  std::unique_ptr<testing::ServerSim> server_;
  std::unique_ptr<testing::PortalFake> portal_;
  testing::RecordedWebAddresses opened_;
  NrvConnection connection_;
};

}  // namespace Norvane::test
