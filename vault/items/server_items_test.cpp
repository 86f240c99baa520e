// Server-level lists read from files of a drive folder, as the vault
// process's drive shows them to every other process.
#include "vault/items/server_items.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "core/vault/vault_url.h"
#include "platform/win32_errors.h"
#include "testing/support/test_support.h"
#include "vault/items/item_ids.h"
#include "vault/paths/shell_paths.h"
#include "vault/state/vault_module_state.h"

namespace Norvane {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Uses an ordinary temporary folder as the mount folder, with each list a plain file below the
// host's folder. The library is set up once for the whole suite, so tests share it and stay apart
// by having their files wiped before each one.
class ServerItems : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The mount folder is fixed at its first use in the process.
    static test::TempDir data("norvane-server-items");
    ::setenv("XDG_DATA_HOME", data.path().c_str(), 1);
    ::setenv("NORVANE_REGISTRY_ROOT", (data.path() + "/registry").c_str(), 1);
    // Shows that the environment set above took effect before the other steps rely on the folder;
    // SetUp deletes and recreates a folder below it.
    ASSERT_EQ(data.path() + "/nrv", GetVaultMountFolder());
    // A process that only views the namespace, as every one but the vault
    // process does.
    InitVaultLibrary({});
  }
  static void TearDownTestSuite() { ShutdownVaultLibrary(); }
  void SetUp() override {
    host_ = GetVaultMountFolder() + "/" + kHost;
    fs::remove_all(host_);
    fs::create_directories(host_);
  }
  // Writes under a temporary name and renames at the end, so a reader polling at the same time
  // finds either no new list or the whole one, never half of it.
  void Write(const std::string& name, const std::vector<uint8_t>& bytes) {
    std::ofstream out(host_ + "/" + name + ".part", std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    out.close();
    fs::rename(host_ + "/" + name + ".part", host_ + "/" + name);
  }

  static constexpr const char* kHost = "vault.example";
  std::string host_;
  const std::vector<VaultItem> root_{
      {.kind = 1, .subKind = 1, .id = "V0000000001", .name = "Finance", .value = 7},
      {.kind = 2, .id = "44-52-00-31-00", .name = "Desk token", .blocked = true},
      {.kind = 3, .id = "00-00-00-00-00", .name = "Shared"},
  };
};

TEST_F(ServerItems, TheRootAndATokensFolderAreReadFromTheirListFiles) {
  Write("ROOT", SerialiseItemList(root_));
  const std::vector<VaultItem> owned{{.kind = 1, .subKind = 1, .id = "V0000000002", .name = "Desk vault"}};
  Write("44-52-00-31-00", SerialiseItemList(owned));
  // Starts with an old entry, to show that a listing replaces what the vector held.
  std::vector<VaultItem> items{VaultItem{.name = "stale"}};
  EXPECT_EQ(ERROR_SUCCESS, ListServerItems(0, "nrv://vault.example", items, 0));
  EXPECT_EQ(root_, items);
  // With or without the closing slash, the link leads to the same ROOT file.
  EXPECT_EQ(ERROR_SUCCESS, ListServerItems(0, "nrv://vault.example/", items, 0));
  EXPECT_EQ(root_, items);
  EXPECT_EQ(ERROR_SUCCESS, ListServerItems(0, "nrv://vault.example/44-52-00-31-00", items, 0));
  EXPECT_EQ(owned, items);

  VaultItem item;
  EXPECT_EQ(ERROR_SUCCESS, FindServerItem("nrv://vault.example/44-52-00-31-00", item));
  EXPECT_EQ(root_[1], item);
  // The parent of this link is the token's folder, so the vault is found in the token's list and
  // not in the root's.
  EXPECT_EQ(ERROR_SUCCESS, FindServerItem("nrv://vault.example/44-52-00-31-00/V0000000002", item));
  EXPECT_EQ(owned[0], item);
  // The root list is there and readable, but the id differs in its last digit, so the search
  // itself comes up empty.
  EXPECT_EQ(ERROR_FILE_NOT_FOUND, FindServerItem("nrv://vault.example/44-52-00-31-01", item));
}

TEST_F(ServerItems, AListIsWaitedForUntilTheLongestWait) {
  std::vector<VaultItem> items{VaultItem{.name = "stale"}};
  // Absent, then empty: not found, after the wait asked for.
  auto start = std::chrono::steady_clock::now();
  // Nothing has been written yet, so the looks at 0, 500 and 1000 ms all miss before the call
  // gives up.
  EXPECT_EQ(ERROR_FILE_NOT_FOUND, ListServerItems(0, "nrv://vault.example", items, 1000));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 1000ms) << "three looks, two pauses";
  EXPECT_TRUE(items.empty());
  // The file now exists with no bytes, and that counts the same as a missing one.
  Write("ROOT", {});
  EXPECT_EQ(ERROR_FILE_NOT_FOUND, ListServerItems(0, "nrv://vault.example", items, 0));

  // Filled while it is waited for.
  std::thread drive([this] {
    // 700 ms falls between the looks at 500 and 1000, so the list should turn up on the third
    // look, long before the 5000 ms limit.
    std::this_thread::sleep_for(700ms);
    Write("ROOT", SerialiseItemList(root_));
  });
  EXPECT_EQ(ERROR_SUCCESS, ListServerItems(0, "nrv://vault.example", items, 5000));
  // The thread uses the fixture, so it must end before the test does. The check above is an
  // EXPECT, which lets a failure still reach this join.
  drive.join();
  EXPECT_EQ(root_, items);
}

TEST_F(ServerItems, OnlyServerLevelLinksHaveLists) {
  // A valid root list is in place, so the errors below come from the kind of link and not from a
  // missing file.
  Write("ROOT", SerialiseItemList(root_));
  std::vector<VaultItem> items;
  EXPECT_EQ(ERROR_INVALID_PARAMETER, ListServerItems(0, "nrv://vault.example/V0000000001/docs", items, 0))
      << ParseVaultUrl("nrv://vault.example/V0000000001/docs").type;
  // A plain path is no vault link at all and gets the same answer as a link to something inside a
  // vault.
  EXPECT_EQ(ERROR_INVALID_PARAMETER, ListServerItems(0, "/home/ann/file.txt", items, 0));
  EXPECT_TRUE(items.empty());
}

}  // namespace
}  // namespace Norvane
