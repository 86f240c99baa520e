/*
 * Checks that menu queries and replies survive encoding and decoding, that malformed texts are
 * refused, and that the commands have their menu labels.
 */
#include "platform/vault_host.h"

#include <gtest/gtest.h>

namespace Norvane {
namespace {

using enum VaultMenuCommand;

TEST(VaultHostTexts, MenuQueriesAndRepliesReadBackAsWrittenAndMalformedOnesAreRefused) {
  struct Query {
    bool background;
    std::vector<std::string> paths;
  };
  for (const Query& q : {Query{true, {"/d/nrv/h/v"}}, Query{false, {"/a b/ä\n", "/x\"y"}}}) {
    // Starts as the opposite of the expected value, so the check fails if the decoder never writes
    // it.
    bool background = !q.background;
    std::vector<std::string> paths;
    ASSERT_TRUE(DecodeVaultMenuQuery(EncodeVaultMenuQuery(q.background, q.paths), background, paths));
    EXPECT_EQ(background, q.background);
    EXPECT_EQ(paths, q.paths);
  }
  // Texts with a NUL inside need an explicit length, since a view made from a plain literal ends
  // at the first NUL.
  for (const std::string_view bad : {std::string_view(""), std::string_view("s"), std::string_view("x/a\0", 4),
                                     std::string_view("s/a"), std::string_view("s/a\0\0", 5)}) {
    bool background = false;
    std::vector<std::string> paths;
    EXPECT_FALSE(DecodeVaultMenuQuery(bad, background, paths)) << bad;
  }

  for (const VaultMenu& menu : {VaultMenu{}, VaultMenu{{CopyLink, Properties}, "nrv://h:8443/v", ""},
                                VaultMenu{{CopyLink, ResetTiles}, "nrv://h/v/a%20b", "/d/nrv/h/v/.VaultTileImages"}})
    EXPECT_EQ(DecodeVaultMenu(EncodeVaultMenu(menu)), menu);
  // In turn: no NUL at all, only one NUL, an unknown command number 5, and a third NUL.
  for (const std::string_view bad : {std::string_view("\x07"), std::string_view("\x07\0link", 6),
                                     std::string_view("\x05\0l\0t", 5), std::string_view("\0l\0t\0", 5)})
    EXPECT_EQ(DecodeVaultMenu(bad), std::nullopt);
  EXPECT_STREQ(VaultMenuCommandText(CopyLink), "Copy Norvane Link");
  EXPECT_STREQ(VaultMenuCommandText(ResetTiles), "Reset tile images");
  EXPECT_STREQ(VaultMenuCommandText(Properties), "Properties");
}

}  // namespace
}  // namespace Norvane
