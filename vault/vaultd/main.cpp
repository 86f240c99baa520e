// norvane-vaultd: the per-user vault process. It starts the vault library
// in the drive role (which mounts the vault drive unless another process
// of the user has it), signs in silently where it can and holds the
// sessions and the drive until SIGTERM or SIGINT.
#include <signal.h>

#include <cstdio>

#include "core/vault/vault_url.h"
#include "vault/drive/vault_drive.h"
#include "vault/signin/vault_signin.h"
#include "vault/state/vault_module_state.h"

int main() {
  using namespace Norvane;
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  // Blocked before any thread starts, so that only sigwait sees them.
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  auto drive = std::make_shared<VaultDrive>();
  VaultLibraryOptions options;
  options.role = VaultHostRole::kDrive;
  options.drive = drive;
  InitVaultLibrary(std::move(options));
  std::printf("norvane-vaultd: drive role, home %s\n", VaultState().homeUrl.c_str());
  // The mount's own time-out bounds it; a little more for the folder work.
  if (const std::optional<uint32_t> mounted = drive->WaitMounted(kVaultMountTimeoutMs + 5000)) {
    if (*mounted == 0) std::printf("norvane-vaultd: drive mounted on %s\n", VaultState().drive.mountedPath.c_str());
    else std::printf("norvane-vaultd: drive not mounted (%u)\n", *mounted);
  }

  bool signedIn = false;
  {
    ControllerGuard guard;
    if (AcquireController(guard, 0, nullptr) == 0) {
      const VaultUrl home = ParseVaultUrl(VaultState().homeUrl);
      signedIn = QuietSignIn(*guard.controller->gui, home) == 0;
    }
  }
  std::printf("norvane-vaultd: %s\n", signedIn ? "signed in" : "not signed in");
  std::fflush(stdout);

  int signal = 0;
  sigwait(&stop, &signal);
  ShutdownVaultLibrary();
  std::printf("norvane-vaultd: ended\n");
  return 0;
}
