// norvane-vaultd: the per-user vault process. It starts the vault library
// in the drive role (which mounts the vault drive unless another process
// of the user has it), signs in silently where it can and holds the
// sessions and the drive until SIGTERM or SIGINT. One runs per user
// session: a second start says so and ends with 1.
#include <signal.h>

#include <cstdio>

#include "core/vault/vault_url.h"
#include "platform/core_dumps.h"
#include "platform/instance_finder.h"
#include "ui/controller/norvane_gui.h"
#include "ui/links/links.h"
#include "vault/drive/vault_drive.h"
#include "vault/signin/vault_signin.h"
#include "vault/state/vault_module_state.h"

namespace {
constexpr char kFinderName[] = "norvane-vaultd";
constexpr uint32_t kFinderTag = 0x4E525644;  // "NRVD"
}  // namespace

int main() {
  using namespace Norvane;
  // The sign-in's PINs pass through this process.
  (void)DisableCoreDumps();
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  // Blocked before any thread starts, so that only sigwait sees them.
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  // Held to the end: the drive and the sessions are this process's alone.
  InstanceFinder finder;
  if (!finder.Register(kFinderName, kFinderTag, kFinderName, [](const FinderRequest&) { return int64_t{0}; })) {
    if (FindInstance(kFinderName, kFinderTag, kFinderName))
      std::fprintf(stderr, "norvane-vaultd: already running in this session\n");
    else
      std::fprintf(stderr, "norvane-vaultd: cannot register in the runtime folder\n");
    return 1;
  }

  InstallLinkFlows();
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
      signedIn = guard.controller->gui->HandleUrl(home, true) == 0;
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
