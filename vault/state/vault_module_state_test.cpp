/*
 * Runs the library against the fixture's simulator, recording drive and temporary bookmarks file,
 * and checks what start-up, unload, the choice of home link and link classification leave behind.
 * Whatever start-up has to see is put in place before Start, which computes the home link and
 * decides on mounting at once. VaultState() is read only while the library is up, and the
 * fixture's destructor shuts down what a test leaves running.
 */
#include "vault/state/vault_module_state.h"

#include <sys/stat.h>

#include <filesystem>

#include "core/token/codec/text.h"
#include "vault/state/vault_library_test_support.h"

namespace Norvane {
namespace {

using test::VaultLibrary;

// A missing file reads as an empty string, so a comparison with "" also holds when no bookmarks
// file was ever made.
std::string Read(const std::string& path) {
  std::ifstream in(path);
  return {std::istreambuf_iterator<char>(in), {}};
}

TEST_F(VaultLibrary, AViewerNeitherMountsNorSignsIn) {
  Start(VaultHostRole::kViewer);
  // The wording is set before the role is looked at, so a viewer gets it as well.
  EXPECT_EQ(ApplyTokenWording("a USB token, a USB security token"), "a Norvane, a Norvane Token");
  EXPECT_FALSE(IsExplorerProcess());
  EXPECT_EQ(drive_->mounts, 0);
  EXPECT_EQ(Read(dir_.path() + "/bookmarks"), "");
  ControllerGuard guard;
  const VaultUrl home = ParseVaultUrl(Home());
  // The simulator is running and listed as primary, so it is the viewer role that refuses here.
  EXPECT_EQ(AcquireController(guard, 0, &home), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(guard.controller, nullptr);
  VaultSessionGuard session;
  EXPECT_EQ(AcquireVaultSession(session, ParseVaultUrl(VaultLink(5)), 0), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(notifier_->shown, 0);
}

TEST_F(VaultLibrary, TheDriveRoleMountsOnceAndBookmarksTheFolder) {
  Start();
  EXPECT_TRUE(IsExplorerProcess());
  EXPECT_EQ(drive_->mounts, 1);
  EXPECT_EQ(VaultState().useCount.load(), 1) << "the library stays loaded for the drive";
  const std::string line = "file://" + GetVaultMountFolder() + " NorvaneVault\n";
  EXPECT_EQ(Read(dir_.path() + "/bookmarks"), line);
  ShutdownVaultLibrary();
  // The fixture shares ownership of the drive, so its counters outlive the options that shutdown
  // destroys.
  EXPECT_EQ(drive_->unmounts, 1);

  // Started again: the bookmark is there already.
  Start();
  // The whole file is compared, so a second line for the same folder would fail.
  EXPECT_EQ(Read(dir_.path() + "/bookmarks"), line);
}

TEST_F(VaultLibrary, TheDriveGoesFirstAtUnload) {
  AddVaults({{1, false}});
  Start();
  SignInController();
  VaultSessionGuard guard;
  ASSERT_EQ(AcquireVaultSession(guard, ParseVaultUrl(VaultLink(1)), 0), 0u);
  // Let go before unload, which takes the lock of each slot in the pool.
  guard.Release();
  ShutdownVaultLibrary();
  EXPECT_EQ(drive_->unmounts, 1);
  // The recorder stores -1 when there is no pool, so 1 shows that the pool and its session were
  // both still alive.
  EXPECT_EQ(drive_->sessionsAtUnmount, 1);
  EXPECT_TRUE(drive_->controllerAtUnmount);
}

TEST_F(VaultLibrary, NothingMountsWhileTheHomeServersFolderAnswers) {
  // The mount folder is fixed once per process.
  const std::string folder = VaultUrlToDrivePath(Home());
  ASSERT_FALSE(folder.empty());
  // Made before Start so that the stat in DecideMount succeeds.
  std::filesystem::create_directories(folder);
  Start();
  // A leftover folder would make a later start with the same home link skip its mount.
  std::filesystem::remove_all(folder);
  EXPECT_EQ(drive_->mounts, 0);
  EXPECT_EQ(VaultState().useCount.load(), 0);
  EXPECT_EQ(Read(dir_.path() + "/bookmarks"), "");
}

TEST_F(VaultLibrary, HomeUrlFromThePrimaryServerOrTheDefault) {
  WriteVaultServerEntry("first.example", "0");
  // Passing false keeps Start from listing the simulator as primary, which leaves only the entry
  // marked "0".
  Start(VaultHostRole::kViewer, false);
  EXPECT_EQ(VaultState().homeUrl, std::string("nrv://") + test::kDefaultServer) << "no primary";

  // A primary server text that would make the link longer than 259
  // characters is passed over, never cut.
  WriteVaultServerEntry(std::string(254, 'a'), "1");
  ComputeHomeUrl();
  EXPECT_EQ(VaultState().homeUrl, std::string("nrv://") + test::kDefaultServer);
  WriteVaultServerEntry(std::string(253, 'b'), "1");
  ComputeHomeUrl();
  EXPECT_EQ(VaultState().homeUrl, "nrv://" + std::string(253, 'b'));
  EXPECT_EQ(VaultState().homeUrl.size(), kMaxHomeUrlLength);
}

TEST_F(VaultLibrary, ClassifiesLinks) {
  Start(VaultHostRole::kViewer);
  const std::string host = "127.0.0.1:" + std::to_string(sim_.port());
  struct Case {
    std::string url;
    int32_t kind;
    std::string key;
    std::string host;
  };
  // The simulator and the default server are the known hosts; others are invalid, though their
  // host is still parsed. A folder key must end the link, while a vault code may have a path after
  // it. A trailing dash turns 10000000005 from a vault into a folder key. Host case is ignored,
  // and the result takes the configured spelling.
  const std::vector<Case> cases = {
      {"nrv:/", VAULT_PATH_DRIVE_ROOT, "", ""},
      {"nrv://" + host, VAULT_PATH_SERVER_ROOT, "", "127.0.0.1"},
      {"nrv://" + host + "/", VAULT_PATH_SERVER_ROOT, "", "127.0.0.1"},
      {"nrv://" + host + "/ROOT", VAULT_PATH_FOLDER_KEY, "ROOT", "127.0.0.1"},
      {"nrv://" + host + "/ROOT/more", VAULT_PATH_INVALID, "", "127.0.0.1"},
      {"nrv://" + host + "/01-4C-47-00-01", VAULT_PATH_FOLDER_KEY, "01-4C-47-00-01", "127.0.0.1"},
      {"nrv://" + host + "/10000000005", VAULT_PATH_IN_VAULT, "", "127.0.0.1"},
      {"nrv://" + host + "/10000000005/a/b.txt", VAULT_PATH_IN_VAULT, "", "127.0.0.1"},
      {"nrv://" + host + "/10000000005-", VAULT_PATH_FOLDER_KEY, "10000000005-", "127.0.0.1"},
      {"nrv://" + host + "/10000000005-/x", VAULT_PATH_INVALID, "", "127.0.0.1"},
      {"nrv://" + host + "/20000000005", VAULT_PATH_INVALID, "", "127.0.0.1"},
      {"nrv://VAULT.default.TEST/ROOT", VAULT_PATH_FOLDER_KEY, "ROOT", "Vault.Default.Test"},
      {"nrv://elsewhere.example/ROOT", VAULT_PATH_INVALID, "", "elsewhere.example"},
      {"nrv://elsewhere.example", VAULT_PATH_INVALID, "", "elsewhere.example"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    VaultUrl parsed;
    std::string key;
    EXPECT_EQ(ClassifyVaultPath(c.url, parsed, key), c.kind);
    EXPECT_EQ(key, c.key);
    EXPECT_EQ(parsed.host, c.host);
    // A folder key comes back only through key; the parsed link itself looks like a server root
    // with no vault.
    if (c.kind == VAULT_PATH_FOLDER_KEY) {
      EXPECT_EQ(parsed.type, VAULT_URL_ROOT);
      EXPECT_TRUE(parsed.vault.empty());
    }
  }
}

}  // namespace
}  // namespace Norvane
