// The world of the sign-in dialog's tests and shots: the chooser's world
// (the server simulator as the link's and the default vault server, the
// portal fake sharing its book of soft tokens, a soft-token store of the
// test's own), a registry of the test's own, simulated tokens in the
// readers and the controller. Web addresses the dialog opens are recorded.
#pragma once
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/net/vault_state.h"
#include "testing/dialog-script/dialog_world.h"
#include "testing/portal-fake/portal_fake.h"
#include "testing/server-sim/server_sim.h"
#include "testing/support/silent_server.h"
#include "testing/token-sim/rig.h"
#include "ui/soft_token_chooser/soft_token_chooser_test_support.h"
#include "ui/controller/norvane_gui.h"
#include "ui/portal/portal_fields.h"

namespace Norvane::test {

inline constexpr char kWebPin[] = "2468";
inline constexpr char kWebDescription[] = "Desk token";

struct WebTokenSpec {
  uint32_t serial = 0x4C570001;
  bool personalised = true;
  uint8_t typeCode = 0x01;
  std::string vaultServer{};
  uint8_t pinTries = 0;  // 0: the simulator's default
};

class WebAuthWorld {
 public:
  WebAuthWorld();
  ~WebAuthWorld();
  WebAuthWorld(const WebAuthWorld&) = delete;
  WebAuthWorld& operator=(const WebAuthWorld&) = delete;

  // A token in reader 0 (not inserted yet).
  TokenSim::SimulatedTokenOnReader& MakeToken(const WebTokenSpec& spec);
  void InsertToken();
  void RemoveToken();
  TokenId TokenIdentity() const;

  // A policy value of this machine (the world has a registry of its own).
  void SetPolicyNumber(std::u16string_view name, uint32_t value);

  // A Master of its own (in a second reader, out of it until it acts) has
  // sealed a registration policy that waits on the server for the token.
  void PendRegistration();
  // The Master's side of the waiting policy: inserts the Master, applies
  // the policy through the relay from its own session once the token has
  // asked, and takes the Master out again. Its result.
  uint32_t ApplyAsMaster();
  // The Master the token's configuration names (null when none).
  TokenId RegisteredTo() const;
  TokenId MasterIdentity() const { return masterId_; }

  // A soft token the portal issued for `email`, stored for the server.
  SoftTokenSummary StoreSoftToken(const std::string& email);

  // A session link to the simulator.
  VaultUrl Link() const;
  std::string Host() const { return "127.0.0.1"; }

  NorvaneGui& gui() { return gui_; }
  testing::ServerSim& server() { return base_.server(); }
  testing::PortalFake& portal() { return base_.portal(); }
  std::vector<testing::PortalFakeRequest> Requests(const std::string& endpoint) const {
    return base_.Requests(endpoint);
  }
  void Reply(const std::string& endpoint, const PortalFields& fields);
  // Messages of the simulator with this tag.
  size_t Received(testing::ServerSim& server, uint8_t tag) const;

 private:
  ChooserWorld base_;
  std::string dir_;
  std::optional<std::string> previousRegistry_;
  std::unique_ptr<TokenSim::SimulatedTokenOnReader> token_;
  std::unique_ptr<TokenSim::SimulatedTokenOnReader> master_;
  NrUsbToken masterToken_;
  NrvConnection masterSide_;
  TokenId masterId_{};
  testing::RecordedWebAddresses webAddresses_;  // recorded, never opened
  NorvaneGui gui_;
};

}  // namespace Norvane::test
