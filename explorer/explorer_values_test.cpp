/*
 * Checks the explorer's small conversions against a table in a data file, whose lines hold a kind,
 * an input and the expected result. The first test picks the function to call by the kind and
 * fails on an unknown one, so a mistyped line cannot pass unnoticed. The second builds its link by
 * hand.
 */
#include <gtest/gtest.h>

#include "core/vault/vault_url.h"
#include "explorer/explorer_messages.h"
#include "explorer/purchase_page.h"
#include "explorer/start_up.h"
#include "testing/support/test_support.h"

namespace Norvane {
namespace {

TEST(ExplorerValues, CasesFromTheTable) {
  for (const auto& line : test::ReadDataFile("explorer_values.txt")) {
    SCOPED_TRACE("explorer_values.txt:" + std::to_string(line.number));
    const auto& f = line.fields;
    // The fields are indexed below, so a line with another count has to end the test here.
    ASSERT_EQ(f.size(), 3u);
    if (f[0] == "size") {
      EXPECT_EQ(FormatFileSize(std::stoull(f[1])), f[2]);
    } else if (f[0] == "shorten") {
      EXPECT_EQ(ShortenForDisplay(wxString::FromUTF8(f[1])).utf8_string(), f[2]);
    } else if (f[0] == "shell") {
      EXPECT_EQ(ShellResultToError(std::stoi(f[1])), std::stoi(f[2]));
    } else if (f[0] == "sync") {
      const VaultUrl link = ParseVaultUrl(f[1]);
      // SyncFolderUrl is meant for synchronisation links, so the parsed type is checked before its
      // result.
      ASSERT_EQ(link.type, VAULT_URL_SYNC);
      EXPECT_EQ(SyncFolderUrl(link), f[2]);
    } else if (f[0] == "purchase") {
      TokenId id{};
      const std::vector<uint8_t> bytes = test::FromHex(f[1]);
      // The copy below writes as many bytes as the line holds into an id of fixed size, so the
      // sizes must agree first.
      ASSERT_EQ(bytes.size(), id.size());
      std::copy(bytes.begin(), bytes.end(), id.begin());
      EXPECT_EQ(PurchasePageAddress("https://store.example/vaults", id), f[2]);
    } else if (f[0] == "operation") {
      EXPECT_EQ(WindowlessOperationText(std::stoi(f[1])), f[2]);
    } else {
      ADD_FAILURE() << "unknown kind " << f[0];
      continue;
    }
  }
}

// A link's backslashes, as a Windows path would carry them, become slashes.
TEST(ExplorerValues, SyncFolderUrlTurnsBackslashes) {
  // Filled in directly, so the backslashes reach SyncFolderUrl without passing the parser. Port
  // 443 does not appear in the expected address.
  VaultUrl link;
  link.type = VAULT_URL_SYNC;
  link.host = "h";
  link.port = 443;
  link.vault = "1A0B0C0D0E0F";
  link.path = "\\a\\b";
  EXPECT_EQ(SyncFolderUrl(link), "nrv://h/1A0B0C0D0E0F/a/b");
}

}  // namespace
}  // namespace Norvane
