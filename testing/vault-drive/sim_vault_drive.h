// The vault drive mounted on a vault of the server simulator, signed in with
// a soft token registered there, as norvane-vaultd signs in: what the demo
// shows and what the bench measures. Everything lives in a private folder
// that goes with the object.
#pragma once
#include <cstdint>
#include <memory>
#include <string>

#include "testing/server-sim/server_sim.h"

namespace Norvane::test {

class SimVaultDrive {
 public:
  SimVaultDrive();
  ~SimVaultDrive();
  SimVaultDrive(const SimVaultDrive&) = delete;
  SimVaultDrive& operator=(const SimVaultDrive&) = delete;

  // Signs in, mounts and opens the vault of the code; false with a reason
  // on standard error.
  bool Start(uint64_t vault);
  testing::ServerSim& Sim();
  const std::string& Mount() const { return mount_; }
  // The vault's folder on the drive.
  const std::string& Folder() const { return folder_; }
  const std::string& Scratch() const;

 private:
  struct Parts;
  std::unique_ptr<Parts> parts_;
  std::string mount_;
  std::string folder_;
};

}  // namespace Norvane::test
