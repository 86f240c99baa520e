/*
 * Checks the text layer from the insert formatter up to the wording helpers. The formatter tests
 * run tables of sources and inserts, while the LoadText tests read entries of the real string
 * table. The AddressEntries fixture points NORVANE_SETTINGS at a temporary file, and its Write
 * reloads the settings so that the next lookup sees the new values.
 */
#include "ui/texts/texts.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "platform/settings.h"
#include "ui/texts/string_table.h"

namespace Norvane {
namespace {

// The width row shows both alignments: 7 under %1!5d! gets four blanks before it, and the minus
// sign in %1!-5d! moves them behind it. The last row makes sure %10 is read as insert ten and not
// as insert one followed by a zero.
TEST(FormatMessageText, InsertsAndEscapes) {
  const struct {
    std::u16string source;
    std::vector<TextInsert> inserts;
    std::u16string expected;
  } cases[] = {
      {u"%1!s! has %2!d! tries", {u"Token", int64_t{3}}, u"Token has 3 tries"},
      {u"%2!s!-%1!s!", {u"a", u"b"}, u"b-a"},
      {u"plain %1 text", {u"insert"}, u"plain insert text"},
      {u"%1!d!", {int64_t{-42}}, u"-42"},
      {u"%1!u!", {uint64_t{4000000000u}}, u"4000000000"},
      {u"[%1!5d!][%1!-5d!]", {int64_t{7}}, u"[    7][7    ]"},
      {u"%1!02X!-%1!x!", {int64_t{0xAB}}, u"AB-ab"},
      {u"[%1!4s!][%1!.2s!]", {u"ab"}, u"[  ab][ab]"},
      {u"100%% %! %. a%nb%tc", {}, u"100% ! . a\nb\tc"},
      {u"kept%0 dropped", {}, u"kept"},
      {u"line one\nline two", {}, u"line one\nline two"},
      {u"%10!s!", {u"1", u"2", u"3", u"4", u"5", u"6", u"7", u"8", u"9", u"ten"}, u"ten"},
  };
  for (const auto& c : cases) {
    auto got = FormatMessageText(c.source, c.inserts);
    ASSERT_TRUE(got) << WideToUtf8(c.source);
    EXPECT_EQ(*got, c.expected) << WideToUtf8(c.source);
  }
}

// The formatter must give no result for a missing insert, an insert of the wrong kind, an unknown
// or unclosed conversion and a lone percent sign at the end. LoadTextWith depends on this to fall
// back to the raw entry.
TEST(FormatMessageText, FailsOnMissingWrongOrMalformedInserts) {
  const struct {
    std::u16string source;
    std::vector<TextInsert> inserts;
  } cases[] = {
      {u"%2!s!", {u"only one"}},
      {u"%1!d!", {u"a text"}},
      {u"%1!s!", {int64_t{4}}},
      {u"%1!q!", {int64_t{4}}},
      {u"%1!s", {u"unclosed"}},
      {u"trailing %", {}},
  };
  for (const auto& c : cases) EXPECT_FALSE(FormatMessageText(c.source, c.inserts)) << WideToUtf8(c.source);
}

TEST(LoadText, FormatsEntriesWithTheirInserts) {
  EXPECT_EQ(LoadText(3114, 4), u"The specified PIN was incorrect. There are 4 tries remaining.");
  EXPECT_EQ(LoadText(3100), u"Ambrel Security");
  EXPECT_EQ(LoadText(3132, u"Master Token", "81-00-00-00-01"), u"Personalize 81-00-00-00-01");
  // C3 B8 is one character in UTF-8, so this fails if narrow inserts are widened byte by byte.
  EXPECT_EQ(LoadText(3227, std::string("j\xC3\xB8rn@example.org")),
            u"A verification code will be sent to the address j\u00F8rn@example.org.");
  EXPECT_EQ(LoadText(3147).back(), u' ');
}

TEST(LoadText, MissingEntryIsEmptyAndFailedFormattingGivesTheEntry) {
  EXPECT_EQ(LoadText(3103), u"");
  EXPECT_EQ(LoadText(9999), u"");
  EXPECT_EQ(LoadText(3114), u"The specified PIN was incorrect. There are %1!d! tries remaining.");
  EXPECT_EQ(LoadText(3114, u"four"), u"The specified PIN was incorrect. There are %1!d! tries remaining.");
}

class AddressEntries : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const char* old = std::getenv("NORVANE_SETTINGS")) saved_ = old;
    // The process id keeps test processes that run side by side from sharing one file.
    path_ = std::filesystem::temp_directory_path() / ("norvane-texts-" + std::to_string(getpid()));
    setenv("NORVANE_SETTINGS", path_.c_str(), 1);
  }
  void TearDown() override {
    std::filesystem::remove(path_);
    if (saved_.empty()) unsetenv("NORVANE_SETTINGS");
    else setenv("NORVANE_SETTINGS", saved_.c_str(), 1);
    // The reload follows the restored variable, so later tests do not go on reading this fixture's
    // values.
    settings::Reload();
  }
  void Write(const std::string& text) {
    // The stream is a temporary that closes at the end of the statement, so the text is written
    // out before the reload reads it.
    std::ofstream(path_) << text;
    settings::Reload();
  }
  std::string saved_;
  std::filesystem::path path_;
};

TEST_F(AddressEntries, ComeFromTheSettingsFile) {
  Write("ui.recovery_page = https://portal.example/recover\n"
        "ui.product_site = https://www.example\n"
        "ui.download_page = https://www.example/get\n"
        "ui.portal_host = portal.example\n");
  EXPECT_EQ(LoadText(3148), u"https://portal.example/recover");
  EXPECT_EQ(LoadText(3206), u"portal.example");
  EXPECT_EQ(LoadText(3230),
            u"I agree to the terms of the <a href=\"https://www.example/legal/user-agreement.php\">"
            u"Norvane User Agreement</a>");
  EXPECT_EQ(LoadText(3175), u"<a href=\"https://www.example/get\">Click here to download the software</a>");
  // A loaded entry can itself be an insert: the address fills the first place and the token id the
  // second.
  EXPECT_EQ(LoadText(3180, LoadText(3148), "81-00-00-00-01"),
            u"<a href=\"https://portal.example/recover?81-00-00-00-01\">Forgot your PIN?</a>");
  EXPECT_EQ(LoadText(3150), u"");  // not configured
}

TEST_F(AddressEntries, LongEntryIsCutToTheLoadBuffer) {
  Write("ui.support_page = https://x/" + std::string(2000, 'a') + "\n");
  // The address has 10 + 2000 characters, so the size seen here comes from the cut.
  EXPECT_EQ(LoadText(3178).size(), 1023u);
}

TEST(CompareTextNoCase, EqualIgnoringCaseIsZero) {
  EXPECT_EQ(CompareTextNoCase(u"vault.Norvane.TEST", u"VAULT.norvane.test"), 0);
  EXPECT_EQ(CompareTextNoCase(u"a", u"ab"), 1);
  EXPECT_EQ(CompareTextNoCase(u"abc", u"abd"), -1);
  EXPECT_EQ(CompareTextNoCase(u"\u00C9T\u00C9", u"\u00E9t\u00E9"), 0);
  EXPECT_EQ(CompareTextNoCase(u"", u""), 0);
}

TEST(TokenTypeWording, OnlyExactNamesAreReworded) {
  EXPECT_EQ(TokenTypeWording(""), u"USB token");
  EXPECT_EQ(TokenTypeWording("Master"), u"Master Token");
  EXPECT_EQ(TokenTypeWording("GrandMaster"), u"GrandMaster Token");
  EXPECT_EQ(TokenTypeWording("master"), u"master");
  EXPECT_EQ(TokenTypeWording("Soft Token \xC3\xA9"), u"Soft Token \u00E9");
}

}  // namespace
}  // namespace Norvane
