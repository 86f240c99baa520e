// norvane-vaultd: the per-user vault process. It starts the vault library
// in the drive role (which mounts the vault drive unless another process
// of the user has it), signs in silently where it can and holds the
// sessions and the drive until SIGTERM or SIGINT. One runs per user
// session: a second start says so and ends with 1. Its main thread serves
// the vault account in the file manager's sidebar and runs its commands,
// and the file manager's extension asks it, through its instance socket,
// for the vault items of its menu and hands it Properties.
#include <gio/gio.h>
#include <signal.h>

#include <cstdio>
#include <functional>
#include <mutex>
#include <thread>

#include "core/vault/vault_url.h"
#include "platform/core_dumps.h"
#include "platform/instance_finder.h"
#include "platform/vault_host.h"
#include "platform/win32_errors.h"
#include "ui/controller/norvane_gui.h"
#include "ui/links/links.h"
#include "vault/drive/vault_drive.h"
#include "vault/drive/vault_menu.h"
#include "vault/sidebar/sidebar_account.h"
#include "vault/signin/vault_signin.h"
#include "vault/state/vault_module_state.h"

namespace {

// The extension's requests are answered only while the library runs.
std::mutex libraryMutex;
bool libraryRunning = false;

// Runs the call on the main thread, in its loop (dialogs belong there).
void PostToMainThread(std::function<void()> call) {
  g_idle_add_full(
      G_PRIORITY_DEFAULT_IDLE,
      [](gpointer data) {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      new std::function<void()>(std::move(call)), [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

int64_t AnswerExtension(uint32_t request, const std::string& text, std::string& reply) {
  std::lock_guard hold(libraryMutex);
  if (!libraryRunning) return Norvane::ERROR_NOT_READY;
  return Norvane::HandleVaultMenuRequest(request, text, reply, PostToMainThread);
}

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
  const std::string name(kVaultHostProgram);
  if (!finder.Register(name, kVaultHostTag, name, [](const FinderRequest&) { return int64_t{0}; }, AnswerExtension)) {
    if (FindInstance(name, kVaultHostTag, name))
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
  {
    std::lock_guard hold(libraryMutex);
    libraryRunning = true;
  }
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

  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  {
    SidebarAccount sidebar;
    if (!sidebar.Start()) std::fprintf(stderr, "norvane-vaultd: no session bus for the sidebar account\n");
    std::thread waiter([&stop, loop] {
      int signal = 0;
      sigwait(&stop, &signal);
      // Through the loop's context: a quit before the loop runs is kept.
      g_main_context_invoke(
          nullptr,
          [](gpointer data) {
            g_main_loop_quit(static_cast<GMainLoop*>(data));
            return G_SOURCE_REMOVE;
          },
          loop);
    });
    g_main_loop_run(loop);
    waiter.join();
  }
  g_main_loop_unref(loop);
  {
    std::lock_guard hold(libraryMutex);
    libraryRunning = false;
  }
  ShutdownVaultLibrary();
  std::printf("norvane-vaultd: ended\n");
  return 0;
}
