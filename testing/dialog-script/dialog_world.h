// The pieces the dialog tests build their worlds of: no proxy in the way,
// a settings file of the test's own, the portal fake and the server
// simulator as the system's peers, and the web addresses the system opens
// recorded instead of opened.
#pragma once
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "testing/portal-fake/portal_fake.h"
#include "testing/server-sim/server_sim.h"

namespace Norvane::testing {

// The proxy variables unset while this lives (the peers are reached
// directly), as they were again after.
class ScopedNoProxy {
 public:
  ScopedNoProxy();
  ~ScopedNoProxy();
  ScopedNoProxy(const ScopedNoProxy&) = delete;
  ScopedNoProxy& operator=(const ScopedNoProxy&) = delete;

 private:
  std::vector<std::pair<std::string, std::string>> saved_;
};

// A private folder, and the settings file in it that NORVANE_SETTINGS names
// while this lives. After, the settings named before are named and read
// again and the folder goes.
class ScopedSettingsFile {
 public:
  // The folder is made in the temporary folder, named `prefix`-XXXXXX.
  explicit ScopedSettingsFile(const std::string& prefix);
  ~ScopedSettingsFile();
  ScopedSettingsFile(const ScopedSettingsFile&) = delete;
  ScopedSettingsFile& operator=(const ScopedSettingsFile&) = delete;

  const std::string& folder() const { return folder_; }
  // The text of the settings named before (the rig's values), "" without.
  std::string PreviousText() const;
  // The trust store of the peers' identity written to the folder; the
  // settings line that names it.
  std::string TrustStoreLine() const;
  // The file written afresh with `text` (the owner's alone), named and read.
  void Write(const std::string& text);

 private:
  std::string folder_;
  std::optional<std::string> previous_;
};

// Web addresses the system opens, recorded while this lives.
class RecordedWebAddresses {
 public:
  RecordedWebAddresses();
  ~RecordedWebAddresses();
  RecordedWebAddresses(const RecordedWebAddresses&) = delete;
  RecordedWebAddresses& operator=(const RecordedWebAddresses&) = delete;

  const std::vector<std::string>& opened() const { return opened_; }

 private:
  std::vector<std::string> opened_;
};

// The TLS identity the dialog tests' peers share, made once a process.
const SimTlsIdentity& PeerTls();
// The server simulator as the vault server: it answers the opening and
// names no other server in its hello.
std::unique_ptr<ServerSim> StartVaultServer();
// The portal fake checking `proof`, sharing `softTokens` (null: a book of
// its own).
std::unique_ptr<PortalFake> StartPortal(const std::string& proof,
                                        std::shared_ptr<SimSoftTokenBook> softTokens = nullptr);
// The requests `portal` (may be null) read for `endpoint`, in order.
std::vector<PortalFakeRequest> RequestsFor(const PortalFake* portal, const std::string& endpoint);

}  // namespace Norvane::testing
