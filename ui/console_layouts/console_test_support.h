// The world of the console dialogs' tests: a registry of the test's own,
// the rig's settings with the server simulator's trust store, no proxy, a
// soft-token store of the test's own and the simulator as the server.
#pragma once
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <unistd.h>

#include "core/net/soft_token_test_support.h"
#include "core/token/codec/text.h"
#include "platform/registry.h"
#include "testing/dialog-script/dialog_world.h"
#include "testing/server-sim/sim_soft_tokens.h"
#include "ui/policy/policy_values.h"

namespace Norvane::test {

class ScopedRegistryRoot {
 public:
  ScopedRegistryRoot() {
    if (const char* old = std::getenv("NORVANE_REGISTRY_ROOT")) saved_ = old;
    std::string pattern = (std::filesystem::temp_directory_path() / "norvane-console-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) ADD_FAILURE() << "no temporary folder";
    root_ = pattern;
    ::setenv("NORVANE_REGISTRY_ROOT", root_.c_str(), 1);
  }
  ~ScopedRegistryRoot() {
    std::error_code ignored;
    std::filesystem::remove_all(root_, ignored);
    if (saved_) ::setenv("NORVANE_REGISTRY_ROOT", saved_->c_str(), 1);
    else ::unsetenv("NORVANE_REGISTRY_ROOT");
  }
  ScopedRegistryRoot(const ScopedRegistryRoot&) = delete;
  ScopedRegistryRoot& operator=(const ScopedRegistryRoot&) = delete;

 private:
  std::filesystem::path root_;
  std::optional<std::string> saved_;
};

class ConsoleWorld {
 public:
  ConsoleWorld() {
    server_ = testing::StartVaultServer();
    std::ostringstream out;
    out << settings_.PreviousText() << "\n" << settings_.TrustStoreLine();
    out << "vault.default_server = 127.0.0.1:" << server_->port() << "\n";
    settings_.Write(out.str());
  }

  testing::ServerSim& server() { return *server_; }
  int32_t port() const { return server_->port(); }

  // A machine PIN policy value.
  static void SetPolicyNumber(std::u16string_view name, uint32_t value) {
    registry::RegKey key;
    ASSERT_EQ(registry::RegKey::Create(registry::Hive::LocalMachine, kPolicyKey, registry::Access::Write, key), 0u);
    ASSERT_EQ(key.SetDword(name, value), 0u);
  }

 private:
  ScopedRegistryRoot registry_;
  testing::ScopedNoProxy noProxy_;
  testing::ScopedSettingsFile settings_{"norvane-console"};
  ScopedSoftTokenFolder folder_;
  std::unique_ptr<testing::ServerSim> server_;
};

}  // namespace Norvane::test
