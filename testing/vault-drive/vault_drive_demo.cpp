// norvane-vault-drive-demo: the vault drive on a demo vault of the server
// simulator, signed in with a soft token registered there, mounted until
// Enter. Everything lives in a private folder that goes at the end.
#include <cstdio>
#include <ctime>
#include <iostream>
#include <string>

#include "testing/vault-drive/sim_vault_drive.h"

using namespace Norvane;

namespace {

constexpr uint64_t kDemoVault = 0xDE40;

std::vector<uint8_t> Text(std::string_view s) { return {s.begin(), s.end()}; }

// A vault with a few files and a folder.
void AddDemoVault(testing::ServerSim& sim) {
  testing::SimVaultFiles& files = sim.VaultFiles();
  std::lock_guard lock(files.mutex);
  testing::SimFileVault& v = files.vaults[kDemoVault];
  v = testing::SimFileVault{kDemoVault, 0, false, "Demo", "", std::vector<uint8_t>(32, 7), {}};
  const uint64_t now = static_cast<uint64_t>(std::time(nullptr));
  v.files["Welcome.txt"] = {false, now, 0, Text("Welcome to the Norvane vault drive demo.\n"), {}};
  v.files["Reports"] = {true, now, 0x10, {}, {}};
  v.files["Reports\\2026.txt"] = {false, now, 0, Text("Quarter one: fine.\n"), {}};
}

}  // namespace

int main() {
  test::SimVaultDrive drive;
  AddDemoVault(drive.Sim());
  if (!drive.Start(kDemoVault)) return 1;
  std::printf("The vault drive is mounted on %s\nThe demo vault: %s\n", drive.Mount().c_str(), drive.Folder().c_str());
  std::printf("Try: ls -l %s; cp /etc/hostname %s/\nPress Enter to unmount.\n", drive.Folder().c_str(),
              drive.Folder().c_str());
  std::fflush(stdout);
  std::string line;
  std::getline(std::cin, line);
  return 0;
}
