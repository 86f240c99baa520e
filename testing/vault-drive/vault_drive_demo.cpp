// norvane-vault-drive-demo: the vault drive on a demo vault of the server
// simulator, signed in with a soft token registered there, mounted until
// Enter. Everything lives in a private folder that goes at the end.
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>

#include "core/net/server_messages.h"
#include "core/net/server_test_support.h"
#include "core/vault/vault_url.h"
#include "testing/support/command_output.h"
#include "ui/controller/norvane_gui.h"
#include "ui/links/links.h"
#include "vault/drive/vault_drive.h"
#include "vault/servers/vault_servers.h"
#include "vault/sessions/vault_sessions.h"
#include "vault/signin/vault_signin.h"

using namespace Norvane;

namespace {

constexpr TokenId kDemoToken{0x02, 0x00, 0x00, 0x44, 0x45};
constexpr uint64_t kDemoVault = 0xDE40;
constexpr char kDemoPin[] = "2468";

SecretBuffer Pin() { return SecretBuffer(kDemoPin, sizeof kDemoPin - 1); }

void HelloWithoutRedirect(testing::SimContext&, std::span<const uint8_t>, testing::SimReply& reply) {
  reply.fields.Text(32, "");
}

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

// A new vault session: connected, logged in again with the cached soft
// token, and in the vault (the simulator's vault service opens it by its
// code).
uint32_t OpenDemoSession(testing::ServerSim& sim, VaultSession& s, const VaultUrl& url) {
  NrvConnection& c = s.fs;
  if (const uint32_t r = c.Connect("127.0.0.1", sim.port(), test::kTestTimeoutMs); r != 0) return r;
  if (const uint32_t r = c.ReloginSoftToken(); r != 0) return r;
  const uint64_t code = std::stoull(url.vault.substr(1), nullptr, 16);
  TlvWriter w;
  w.AddUint(4, code);
  w.AddUint(5, 0);
  w.Wrap(MSG_QUERY_CODE);
  if (const uint32_t r = c.SendRequest(w, test::kTestTimeoutMs); r != 0) return r;
  c.session->vaultAccountId = 1;
  c.session->login.currentVault = url.vault;
  c.session->login.vaultFlag = 2;
  return 0;
}

}  // namespace

int main() {
  test::TempDir dir("norvane-vault-drive-demo");
  ::setenv("NORVANE_REGISTRY_ROOT", (dir.path() + "/registry").c_str(), 1);
  ::setenv("XDG_DATA_HOME", (dir.path() + "/data").c_str(), 1);
  const std::vector<std::string> enrolment =
      test::CommandOutputLines(std::string(NORVANE_SOURCE_DIR) + "/testing/rig/settings.d/soft_token_enrolment.sh");
  if (enrolment.size() != 2) {
    std::fprintf(stderr, "demo: the enrolment key generator failed\n");
    return 1;
  }
  test::SessionTestEnvironment environment(enrolment);
  testing::ServerSim sim(test::SimConfig(testing::SimOpening::kAnswer));
  sim.SetHandler(MSG_HELLO, HelloWithoutRedirect);
  AddDemoVault(sim);
  const std::string server = "127.0.0.1:" + std::to_string(sim.port());
  {
    NrvConnection registrar;
    if (const uint32_t r = registrar.CreateSoftToken("127.0.0.1", sim.port(), kDemoToken, 0x10, "demo@example.test",
                                                     Pin(), "", false);
        r != 0) {
      std::fprintf(stderr, "demo: the soft token was not made (%u)\n", r);
      return 1;
    }
  }
  WriteVaultServerEntry(server, "1");

  // As norvane-vaultd: the library signs in through the link flows.
  InstallLinkFlows();
  auto drive = std::make_shared<VaultDrive>();
  VaultLibraryOptions options;
  options.role = VaultHostRole::kDrive;
  options.drive = drive;
  options.bookmarksFile = dir.path() + "/bookmarks";
  options.tokenWatch = [](std::array<uint8_t, 5>&) { return false; };
  InitVaultLibrary(std::move(options));
  VaultState().sessions->opener = [&sim](VaultSession& s, NorvaneGui&, const VaultUrl& url) {
    return OpenDemoSession(sim, s, url);
  };
  int status = 0;
  {
    ControllerGuard guard;
    uint32_t r = AcquireController(guard, 0, nullptr);
    NrvConnection& gui = *guard.controller->gui;
    if (r == 0) r = gui.Connect("127.0.0.1", sim.port(), test::kTestTimeoutMs);
    if (r == 0) r = gui.LoginSoftToken(kDemoToken, Pin(), "");
    if (r == 0) r = gui.CacheSoftTokenCredential(kDemoToken, Pin());
    if (r != 0) {
      std::fprintf(stderr, "demo: the soft token did not sign in (%u)\n", r);
      status = 1;
    }
  }
  const std::optional<uint32_t> mounted = drive->WaitMounted(kVaultMountTimeoutMs + 5000);
  char vault[16];
  std::snprintf(vault, sizeof vault, "1%010llX", static_cast<unsigned long long>(kDemoVault));
  if (status == 0 && (!mounted || *mounted != 0)) {
    std::fprintf(stderr, "demo: the drive did not mount (%u)\n", mounted ? *mounted : 1460u);
    status = 1;
  }
  if (status == 0) {
    VaultSessionGuard session;
    if (const uint32_t r = AcquireVaultSession(session, ParseVaultUrl("nrv://" + server + "/" + vault), 0); r != 0) {
      std::fprintf(stderr, "demo: the demo vault did not open (%u)\n", r);
      status = 1;
    }
  }
  if (status == 0) {
    const std::string folder = VaultState().drive.mountedPath + "/127.0.0.1/" + vault;
    std::printf("The vault drive is mounted on %s\nThe demo vault: %s\n", VaultState().drive.mountedPath.c_str(),
                folder.c_str());
    std::printf("Try: ls -l %s; cp /etc/hostname %s/\nPress Enter to unmount.\n", folder.c_str(), folder.c_str());
    std::fflush(stdout);
    std::string line;
    std::getline(std::cin, line);
  }
  ShutdownVaultLibrary();
  return status;
}
