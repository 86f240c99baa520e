// The tests' vault library: a registry store, settings (the rig's values
// when the environment names them, a default vault server), the links'
// flows installed, a server simulator listed as the primary server, an
// injected clock, a recording drive, notifier and window list, and an
// opener that makes vault sessions on the simulator the way the server
// would leave them.
#pragma once
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <optional>

#include "core/net/server_messages.h"
#include "core/net/server_test_support.h"
#include "core/vault/vault_url.h"
#include "platform/settings.h"
#include "platform/win32_errors.h"
#include "testing/server-sim/server_sim.h"
#include "testing/support/test_support.h"
#include "ui/controller/norvane_gui.h"
#include "ui/links/links.h"
#include "vault/notification/sign_in_notification.h"
#include "vault/paths/shell_paths.h"
#include "vault/servers/vault_servers.h"
#include "vault/sessions/vault_sessions.h"
#include "vault/signin/vault_signin.h"
#include "vault/state/vault_module_state.h"
#include "vault/windows/explorer_windows.h"

namespace Norvane::test {

inline constexpr char kDefaultServer[] = "Vault.Default.Test:8443";

struct RecordingDrive : VaultDriveHooks {
  std::mutex mutex;
  int mounts = 0;
  int unmounts = 0;
  int signOuts = 0;
  std::vector<std::pair<std::string, int>> changes;
  std::vector<int32_t> flushed;
  uint32_t flushResult = 0;
  // Set by the flush when it succeeds: the session it emptied.
  std::function<void(int32_t)> onFlush;

  void StartMount() override { std::lock_guard l(mutex); ++mounts; }
  void DirectoryChanged(std::string_view path, int action) override {
    std::lock_guard l(mutex);
    changes.emplace_back(std::string(path), action);
  }
  void SignedOut() override { std::lock_guard l(mutex); ++signOuts; }
  uint32_t FlushBufferedFiles(int32_t sequence) override {
    {
      std::lock_guard l(mutex);
      flushed.push_back(sequence);
    }
    if (flushResult == 0 && onFlush) onFlush(sequence);
    return flushResult;
  }
  void Unmount() override {
    std::lock_guard l(mutex);
    ++unmounts;
    // Unmounted first: the sessions and the controller are still there.
    sessionsAtUnmount = VaultState().sessions ? static_cast<int>(VaultState().sessions->OpenSessions()) : -1;
    controllerAtUnmount = VaultState().controller != nullptr;
  }
  int sessionsAtUnmount = -1;
  bool controllerAtUnmount = false;
};

struct RecordingNotifier : SignInNotifier {
  std::atomic<int> shown{0};
  std::atomic<bool> select{false};
  std::string lastText, lastTitle;
  bool Show(std::string_view text, std::string_view title) override {
    ++shown;
    lastText = text;
    lastTitle = title;
    return select.load();
  }
};

struct RecordedWindows : ShellWindowList {
  std::mutex mutex;
  std::vector<ShellWindow> windows;
  std::vector<std::pair<uintptr_t, uint32_t>> commands;  // command 0: close
  std::vector<ShellWindow> TopLevelWindows() override {
    std::lock_guard l(mutex);
    return windows;
  }
  void PostCommand(uintptr_t window, uint32_t command) override {
    std::lock_guard l(mutex);
    commands.emplace_back(window, command);
  }
  void PostClose(uintptr_t window) override {
    std::lock_guard l(mutex);
    commands.emplace_back(window, 0);
  }
  std::vector<std::pair<uintptr_t, uint32_t>> Commands() {
    std::lock_guard l(mutex);
    return commands;
  }
};

// The rig's settings lines (token signature and key values) when the
// environment names them.
inline std::vector<std::string> RigSettingLines() {
  std::vector<std::string> lines{std::string("vault.default_server = ") + kDefaultServer};
  if (const char* path = std::getenv("NORVANE_SETTINGS")) {
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);)
      if (line.rfind("net.", 0) != 0 && line.rfind("vault.default_server", 0) != 0) lines.push_back(line);
  } else {
    // Run by hand without the rig: a device signature of our own.
    lines.push_back("token.device_signature = 00112233445566778899AABBCCDDEEFF00112233445566");
  }
  return lines;
}

class VaultLibrary : public ::testing::Test {
 protected:
  static constexpr int64_t kStart = 1700000000;

  VaultLibrary() : environment_(RigSettingLines()), sim_(SimConfig(testing::SimOpening::kAnswer)) {
    SaveEnv("NORVANE_REGISTRY_ROOT");
    SaveEnv("XDG_DATA_HOME");
    ::setenv("NORVANE_REGISTRY_ROOT", (dir_.path() + "/registry").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (dir_.path() + "/data").c_str(), 1);
    settings::Reload();
    // As norvane-vaultd does: the controller signs in through the links' flow.
    InstallLinkFlows();
  }
  ~VaultLibrary() override {
    ShutdownVaultLibrary();
    for (auto& [name, value] : savedEnv_) {
      if (value) ::setenv(name.c_str(), value->c_str(), 1);
      else ::unsetenv(name.c_str());
    }
  }

  std::string Server() const { return "127.0.0.1:" + std::to_string(sim_.port()); }
  std::string Home() const { return "nrv://" + Server(); }
  std::string Vault(uint64_t code) const {
    char text[16];
    std::snprintf(text, sizeof text, "1%010llX", static_cast<unsigned long long>(code));
    return text;
  }
  std::string VaultLink(uint64_t code, const std::string& path = "/") const { return Home() + "/" + Vault(code) + path; }

  // The library's options with this fixture's stand-ins, no watchdog and no
  // reader or card changes.
  VaultLibraryOptions Options(VaultHostRole role) {
    VaultLibraryOptions options;
    options.role = role;
    options.drive = drive_;
    options.notifier = notifier_;
    options.windows = windows_;
    options.watchdogThread = false;
    options.bookmarksFile = dir_.path() + "/bookmarks";
    options.tokenWatch = [](std::array<uint8_t, 5>&) { return false; };
    return options;
  }

  // Starts the library with the simulator as the primary server.
  void Start(VaultHostRole role = VaultHostRole::kDrive, bool primary = true) {
    if (primary) WriteVaultServerEntry(Server(), "1");
    VaultLibraryOptions options = Options(role);
    options.clock = [this] { return now_.load(); };
    InitVaultLibrary(std::move(options));
    VaultState().sessions->opener = [this](VaultSession& s, NorvaneGui&, const VaultUrl& url) {
      ++opened_;
      return OpenOnSim(s.fs, url);
    };
  }

  // What a login and ResolveItemCode leave: connected, logged in, the
  // vault current (write access unless the simulator's vault is read-only).
  // through: another port that leads to the simulator (a relay).
  uint32_t OpenOnSim(NrvConnection& c, const VaultUrl& url, int through = 0) {
    if (const uint32_t r = c.Connect("127.0.0.1", through != 0 ? through : sim_.port(), kTestTimeoutMs); r != 0)
      return r;
    c.session->login.homePort = url.port;
    c.session->login.loggedIn = true;
    if (url.vault.empty()) return 0;
    const uint64_t code = std::stoull(url.vault.substr(1), nullptr, 16);
    TlvWriter w;
    w.AddUint(4, code);
    w.AddUint(5, 0);
    w.Wrap(MSG_QUERY_CODE);
    if (const uint32_t r = c.SendRequest(w, kTestTimeoutMs); r != 0) return r;
    bool readOnly = false;
    {
      testing::SimVaultFiles& files = sim_.VaultFiles();
      std::lock_guard lock(files.mutex);
      readOnly = files.vaults[code].readOnly;
    }
    c.session->vaultAccountId = 1;
    c.session->login.vaultAccountKind = 0;
    c.session->login.currentVault = url.vault;
    c.session->login.vaultFlag = readOnly ? 0 : 2;
    return 0;
  }

  // Signs the controller in as a sign-in dialog would.
  void SignInController() {
    ControllerGuard guard;
    ASSERT_EQ(AcquireController(guard, 0, nullptr), 0u);
    ASSERT_EQ(OpenOnSim(*guard.controller->gui, ParseVaultUrl(Home())), 0u);
  }

  void AddVaults(std::initializer_list<std::pair<uint64_t, bool>> vaults) {
    testing::SimVaultFiles& files = sim_.VaultFiles();
    std::lock_guard lock(files.mutex);
    for (const auto& [code, readOnly] : vaults)
      files.vaults[code] = testing::SimFileVault{code, 0, readOnly, "V", "", std::vector<uint8_t>(32, 7), {}};
  }
  size_t ListRequests() {
    testing::SimVaultFiles& files = sim_.VaultFiles();
    std::lock_guard lock(files.mutex);
    return files.requests[MSG_LIST_FILES];
  }

  void SaveEnv(const std::string& name) {
    const char* value = std::getenv(name.c_str());
    savedEnv_.emplace_back(name, value ? std::optional<std::string>(value) : std::nullopt);
  }

  TempDir dir_{"norvane-vault-library"};
  SessionTestEnvironment environment_;
  testing::ServerSim sim_;
  std::atomic<int64_t> now_{kStart};
  std::atomic<int> opened_{0};
  std::shared_ptr<RecordingDrive> drive_ = std::make_shared<RecordingDrive>();
  std::shared_ptr<RecordingNotifier> notifier_ = std::make_shared<RecordingNotifier>();
  std::shared_ptr<RecordedWindows> windows_ = std::make_shared<RecordedWindows>();
  std::vector<std::pair<std::string, std::optional<std::string>>> savedEnv_;
};

}  // namespace Norvane::test
