/*
 * Exercises the stored server list and the host check built on it, through a real registry store
 * in a temporary folder. Each test starts with an empty list and the same default server, and the
 * earlier environment is put back afterwards. Entries are read with a running index that the
 * reader advances itself.
 */
#include "vault/servers/vault_servers.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <optional>

#include "platform/registry.h"
#include "platform/settings.h"
#include "testing/support/test_support.h"

namespace Norvane {
namespace {

// A registry store and a settings file of the test's own.
class VaultServers : public ::testing::Test {
 protected:
  void SetUp() override {
    Save("NORVANE_REGISTRY_ROOT", savedRoot_);
    Save("NORVANE_SETTINGS", savedSettings_);
    ::setenv("NORVANE_REGISTRY_ROOT", (dir_.path() + "/registry").c_str(), 1);
    // Mixed case and a port, so the host check has to ignore both.
    std::ofstream(dir_.path() + "/settings.conf") << "vault.default_server = Vault.Example:8443\n";
    ::setenv("NORVANE_SETTINGS", (dir_.path() + "/settings.conf").c_str(), 1);
    // Reloading comes after the variable is set, so that the settings are taken from the new file.
    settings::Reload();
  }
  void TearDown() override {
    Restore("NORVANE_REGISTRY_ROOT", savedRoot_);
    Restore("NORVANE_SETTINGS", savedSettings_);
    settings::Reload();
  }
  // An unset variable leaves the optional empty, which keeps it apart from one set to empty text;
  // Restore treats the two differently.
  static void Save(const char* name, std::optional<std::string>& out) {
    if (const char* old = std::getenv(name)) out = old;
  }
  static void Restore(const char* name, const std::optional<std::string>& value) {
    if (value) ::setenv(name, value->c_str(), 1);
    else ::unsetenv(name);
  }
  static bool ListKeyExists() {
    registry::RegKey key;
    return registry::RegKey::Open(registry::Hive::CurrentUser, kVaultServersKey, registry::Access::Read, key) == 0;
  }

  test::TempDir dir_{"norvane-vault-servers"};
  std::optional<std::string> savedRoot_;
  std::optional<std::string> savedSettings_;
};

// Reading clears stale outputs and leaves the index at 0 when there is nothing to return.
TEST_F(VaultServers, MissingListReadsEmptyAndCreatesTheKey) {
  ASSERT_FALSE(ListKeyExists());
  uint32_t index = 0;
  std::string server = "stale", value = "stale";
  EXPECT_FALSE(ReadVaultServerEntry(index, server, value));
  EXPECT_EQ(index, 0u);
  EXPECT_EQ(server, "");
  EXPECT_EQ(value, "");
  EXPECT_TRUE(ListKeyExists());
}

// The server written first is read second, and its second write changes the value without adding
// an entry.
TEST_F(VaultServers, EntriesReadBackInOrderAndWritesReplaceTheValue) {
  WriteVaultServerEntry("b.example:8443", "1");
  WriteVaultServerEntry("a.example", "0");
  WriteVaultServerEntry("b.example:8443", "0");
  uint32_t index = 0;
  std::string server, value;
  ASSERT_TRUE(ReadVaultServerEntry(index, server, value));
  EXPECT_EQ(index, 1u);
  EXPECT_EQ(server, "a.example");
  EXPECT_EQ(value, "0");
  ASSERT_TRUE(ReadVaultServerEntry(index, server, value));
  EXPECT_EQ(server, "b.example:8443");
  EXPECT_EQ(value, "0");
  EXPECT_FALSE(ReadVaultServerEntry(index, server, value));
  // The failed read leaves the index at the number of entries read.
  EXPECT_EQ(index, 2u);
}

// The key is made directly because WriteVaultServerEntry would also set the value.
TEST_F(VaultServers, EntryWithoutPrimaryReadsWithAnEmptyValue) {
  registry::RegKey key;
  ASSERT_EQ(registry::RegKey::Create(registry::Hive::CurrentUser, std::u16string(kVaultServersKey) + u"bare.example",
                                     registry::Access::Write, key),
            0u);
  uint32_t index = 0;
  std::string server, value = "stale";
  ASSERT_TRUE(ReadVaultServerEntry(index, server, value));
  EXPECT_EQ(server, "bare.example");
  EXPECT_EQ(value, "");
}

TEST_F(VaultServers, ConfiguredHostsAreTheDefaultAndTheListedOnes) {
  WriteVaultServerEntry("Listed.Example:9443", "0");
  EXPECT_TRUE(IsConfiguredVaultHost("vault.example"));
  EXPECT_TRUE(IsConfiguredVaultHost("VAULT.EXAMPLE"));
  EXPECT_TRUE(IsConfiguredVaultHost("listed.example"));
  // The port is cut from the listed server only; the argument is compared whole.
  EXPECT_FALSE(IsConfiguredVaultHost("listed.example:9443"));
  EXPECT_FALSE(IsConfiguredVaultHost("other.example"));
  EXPECT_FALSE(IsConfiguredVaultHost("vault.example.evil"));
  EXPECT_FALSE(IsConfiguredVaultHost(""));
}

}  // namespace
}  // namespace Norvane
