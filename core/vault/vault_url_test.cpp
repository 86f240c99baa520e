/*
 * Tests the link functions, mostly through a data file in which the first field of a line picks
 * the function and the others hold its input and expected results. Two further tests cover
 * repeated steps upward and moved-from values.
 */
#include "core/vault/vault_url.h"

#include <gtest/gtest.h>

#include "testing/support/test_support.h"

namespace Norvane {
namespace {

std::string Where(const test::DataLine& line) {
  return "vault_urls.txt:" + std::to_string(line.number) + " " + line.fields.at(1);
}

TEST(VaultUrlTable, EveryCase) {
  int cases = 0;
  for (const test::DataLine& line : test::ReadDataFile("vault_urls.txt")) {
    const auto& f = line.fields;
    SCOPED_TRACE(Where(line));
    ++cases;
    if (f[0] == "parse") {
      ASSERT_EQ(f.size(), 10u);
      const VaultUrl url = ParseVaultUrl(f[1]);
      EXPECT_EQ(url.type, std::stoi(f[2]));
      EXPECT_EQ(url.host, f[3]);
      EXPECT_EQ(url.port, std::stoi(f[4]));
      EXPECT_EQ(url.vault, f[5]);
      EXPECT_EQ(url.path, f[6]);
      EXPECT_EQ(url.hardwareSession, std::stoi(f[7]));
      EXPECT_EQ(url.softSession, std::stoi(f[8]));
      EXPECT_EQ(url.value, f[9]);
    } else if (f[0] == "parent") {
      ASSERT_EQ(f.size(), 3u);
      EXPECT_EQ(ParentVaultUrl(f[1]), f[2]);
    } else if (f[0] == "leaf") {
      ASSERT_EQ(f.size(), 3u);
      EXPECT_EQ(PathLeafName(f[1]), f[2]);
    } else {
      ADD_FAILURE() << "unknown case kind " << f[0];
    }
  }
  // Without this the test would pass when the data file yields no lines.
  EXPECT_GT(cases, 0);
}

// Walking up from any vault location ends at the server root.
TEST(VaultUrl, ParentsEndAtTheServerRoot) {
  std::string url = "nrv://h:8443/80-01-02-03-04/1ABCDEF0123/a/b/c.txt";
  // Four steps suffice here: "/a/b/", "/a/", the bare vault, the root. The limit of ten makes a
  // walk that never arrives fail instead of hang.
  for (int step = 0; step < 10 && url != "nrv://h:8443/"; ++step) url = ParentVaultUrl(url);
  EXPECT_EQ(url, "nrv://h:8443/");
}

TEST(VaultUrl, MoveLeavesTheSourceTextsEmpty) {
  // The host fits a string's inline buffer and the path does not in common libraries, so both ways
  // of moving are exercised.
  VaultUrl a = ParseVaultUrl("nrv://host/1ABCDEF0123/some/longer/path/than/sso?sync=a-longer-value-too");
  const VaultUrl copy = a;
  VaultUrl b = std::move(a);
  EXPECT_EQ(b, copy);
  EXPECT_TRUE(a.host.empty() && a.vault.empty() && a.path.empty() && a.value.empty());
}

}  // namespace
}  // namespace Norvane
