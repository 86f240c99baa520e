/*
 * Builds a complete drive environment inside the process: a server simulator, a registered soft
 * token, the vault library in its drive role and a real mount. The constructor sets up folders,
 * environment variables and the simulator, so that a caller can add vaults through Sim() before
 * Start. Start then registers the token, initialises the library, signs in, waits for the mount
 * and opens the vault's session, stopping at the first step that fails. Vault sessions go through
 * an opener that reuses the soft token credential cached at sign-in.
 */
#include "testing/vault-drive/sim_vault_drive.h"

#include <cstdio>
#include <cstdlib>

#include "core/net/server_messages.h"
#include "core/net/server_test_support.h"
#include "core/vault/vault_url.h"
#include "testing/support/command_output.h"
#include "testing/support/test_support.h"
#include "ui/controller/norvane_gui.h"
#include "ui/links/links.h"
#include "vault/drive/vault_drive.h"
#include "vault/servers/vault_servers.h"
#include "vault/sessions/vault_sessions.h"
#include "vault/signin/vault_signin.h"

namespace Norvane::test {
namespace {

constexpr TokenId kSimToken{0x02, 0x00, 0x00, 0x44, 0x45};
constexpr char kSimPin[] = "2468";

// The size leaves out the terminating null: four bytes.
SecretBuffer Pin() { return SecretBuffer(kSimPin, sizeof kSimPin - 1); }

void HelloWithoutRedirect(testing::SimContext&, std::span<const uint8_t>, testing::SimReply& reply) {
  reply.fields.Text(32, "");
}

// A new vault session: connected, logged in again with the cached soft
// token, and in the vault (the simulator's vault service opens it by its
// code).
uint32_t OpenSimSession(testing::ServerSim& sim, VaultSession& s, const VaultUrl& url) {
  NrvConnection& c = s.fs;
  if (const uint32_t r = c.Connect("127.0.0.1", sim.port(), kTestTimeoutMs); r != 0) return r;
  if (const uint32_t r = c.ReloginSoftToken(); r != 0) return r;
  // Undoes the code that Start prints: 1000000BE0C loses its leading 1, and the rest, read as hex,
  // is 0xBE0C.
  const uint64_t code = std::stoull(url.vault.substr(1), nullptr, 16);
  TlvWriter w;
  w.AddUint(4, code);
  w.AddUint(5, 0);
  w.Wrap(MSG_QUERY_CODE);
  if (const uint32_t r = c.SendRequest(w, kTestTimeoutMs); r != 0) return r;
  // Set only after the request for the vault has succeeded.
  c.session->vaultAccountId = 1;
  c.session->login.currentVault = url.vault;
  c.session->login.vaultFlag = 2;
  return 0;
}

std::unique_ptr<SessionTestEnvironment> Environment() {
  const std::vector<std::string> enrolment =
      CommandOutputLines(std::string(NORVANE_SOURCE_DIR) + "/testing/rig/settings.d/soft_token_enrolment.sh");
  // Null makes Start fail with a message, since the constructor has no result to report it with.
  if (enrolment.size() != 2) return nullptr;
  return std::make_unique<SessionTestEnvironment>(enrolment);
}

}  // namespace

// Members are destroyed in reverse order, so the simulator and the environment go before the
// folder.
struct SimVaultDrive::Parts {
  TempDir dir{"norvane-vault-drive"};
  std::string scratch;
  std::unique_ptr<SessionTestEnvironment> environment;
  std::unique_ptr<testing::ServerSim> sim;
  bool started = false;
};

// The two variables apply to the whole process and are set first, before anything below is built.
SimVaultDrive::SimVaultDrive() : parts_(std::make_unique<Parts>()) {
  ::setenv("NORVANE_REGISTRY_ROOT", (parts_->dir.path() + "/registry").c_str(), 1);
  ::setenv("XDG_DATA_HOME", (parts_->dir.path() + "/data").c_str(), 1);
  parts_->scratch = parts_->dir.path() + "/scratch";
  std::filesystem::create_directories(parts_->scratch);
  parts_->environment = Environment();
  parts_->sim = std::make_unique<testing::ServerSim>(SimConfig(testing::SimOpening::kAnswer));
  parts_->sim->SetHandler(MSG_HELLO, HelloWithoutRedirect);
}

SimVaultDrive::~SimVaultDrive() {
  // Has to happen before the members go, since the session opener holds a reference to the
  // simulator.
  if (parts_->started) ShutdownVaultLibrary();
}

testing::ServerSim& SimVaultDrive::Sim() { return *parts_->sim; }
const std::string& SimVaultDrive::Scratch() const { return parts_->scratch; }

bool SimVaultDrive::Start(uint64_t vault) {
  if (!parts_->environment) {
    std::fprintf(stderr, "the enrolment key generator failed\n");
    return false;
  }
  testing::ServerSim& sim = *parts_->sim;
  const std::string server = "127.0.0.1:" + std::to_string(sim.port());
  {
    NrvConnection registrar;
    if (const uint32_t r = registrar.CreateSoftToken("127.0.0.1", sim.port(), kSimToken, 0x10, "demo@example.test",
                                                     Pin(), "", false);
        r != 0) {
      std::fprintf(stderr, "the soft token was not made (%u)\n", r);
      return false;
    }
  }
  WriteVaultServerEntry(server, "1");

  // As norvane-vaultd: the library signs in through the link flows.
  InstallLinkFlows();
  auto drive = std::make_shared<VaultDrive>();
  VaultLibraryOptions options;
  options.role = VaultHostRole::kDrive;
  options.drive = drive;
  options.bookmarksFile = parts_->dir.path() + "/bookmarks";
  options.tokenWatch = [](std::array<uint8_t, 5>&) { return false; };
  InitVaultLibrary(std::move(options));
  parts_->started = true;
  VaultState().sessions->opener = [&sim](VaultSession& s, NorvaneGui&, const VaultUrl& url) {
    return OpenSimSession(sim, s, url);
  };
  {
    ControllerGuard guard;
    uint32_t r = AcquireController(guard, 0, nullptr);
    NrvConnection& gui = *guard.controller->gui;
    // Each step runs only if the one before gave 0, so r keeps the first error.
    if (r == 0) r = gui.Connect("127.0.0.1", sim.port(), kTestTimeoutMs);
    if (r == 0) r = gui.LoginSoftToken(kSimToken, Pin(), "");
    // ReloginSoftToken in OpenSimSession relies on this cached credential.
    if (r == 0) r = gui.CacheSoftTokenCredential(kSimToken, Pin());
    if (r != 0) {
      std::fprintf(stderr, "the soft token did not sign in (%u)\n", r);
      return false;
    }
  }
  const std::optional<uint32_t> mounted = drive->WaitMounted(kVaultMountTimeoutMs + 5000);
  // No value means that the wait ran out; 1460 is printed then.
  if (!mounted || *mounted != 0) {
    std::fprintf(stderr, "the drive did not mount (%u)\n", mounted ? *mounted : 1460u);
    return false;
  }
  char code[16];
  std::snprintf(code, sizeof code, "1%010llX", static_cast<unsigned long long>(vault));
  VaultSessionGuard session;
  // Opens the vault now, so that a failure shows here and not at the caller's first file access.
  if (const uint32_t r = AcquireVaultSession(session, ParseVaultUrl("nrv://" + server + "/" + code), 0); r != 0) {
    std::fprintf(stderr, "the vault did not open (%u)\n", r);
    return false;
  }
  mount_ = VaultState().drive.mountedPath;
  folder_ = mount_ + "/127.0.0.1/" + code;
  return true;
}

}  // namespace Norvane::test
