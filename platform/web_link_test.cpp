/*
 * Checks which addresses pass the web and mail tests, what reaches the program starter, and how
 * failed starts are reported. The fixture replaces the starter with a recorder, so no browser or
 * mail program is opened.
 */
#include "platform/web_link.h"

#include <gtest/gtest.h>

#include "platform/win32_errors.h"

namespace Norvane {
namespace {

// The refused rows cover foreign schemes, plain paths and options, missing hosts, and blanks or
// line breaks after a valid start.
TEST(WebLink, OnlyHttpAndHttpsAddressesPass) {
  const struct {
    const char* address;
    bool web;
  } cases[] = {
      {"https://portal.example/recover?81-00-00-00-01", true},
      {"HTTP://example.org", true},
      {"http://user@host:8080/x#y", true},
      {"https://[::1]:443/", true},
      {"file:///etc/passwd", false},
      {"javascript:alert(1)", false},
      {"/usr/bin/xterm", false},
      {"-e xterm", false},
      {"ftp://example.org", false},
      {"https://", false},
      {"https:///path", false},
      {"https://[]/", false},
      {"https://host/a b", false},
      {"https://host/\n--help", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsWebAddress(c.address), c.web) << c.address;
}

class WebLinkStarts : public ::testing::Test {
 protected:
  void SetUp() override {
    // The recorder reads result at each call, so a test can change the outcome between two starts.
    SetProgramStarterForTesting([this](const std::vector<std::string>& argv) {
      starts.push_back(argv);
      return result;
    });
  }
  // The starter captures this fixture and must be replaced before the fixture is gone.
  void TearDown() override { SetProgramStarterForTesting({}); }
  std::vector<std::vector<std::string>> starts;
  int result = 0;
};

TEST_F(WebLinkStarts, WebAddressGoesToXdgOpenAsOneArgument) {
  // Quotes, '&' and ';' must arrive unchanged within the one argument, as no shell takes part.
  EXPECT_EQ(OpenWebAddress("https://example.org/a?b=1&c='x';rm"), ERROR_SUCCESS);
  ASSERT_EQ(starts.size(), 1u);
  EXPECT_EQ(starts[0], (std::vector<std::string>{"xdg-open", "https://example.org/a?b=1&c='x';rm"}));
}

TEST_F(WebLinkStarts, OtherAddressesStartNothing) {
  EXPECT_EQ(OpenWebAddress("file:///etc/passwd"), ERROR_ACCESS_DENIED);
  EXPECT_EQ(OpenWebAddress("javascript:void(0)"), ERROR_ACCESS_DENIED);
  EXPECT_TRUE(starts.empty());
}

TEST_F(WebLinkStarts, MailDraftsGoToXdgOpenAndNothingElseThroughTheirDoor) {
  EXPECT_TRUE(IsMailDraftAddress("MAILTO:?subject=a%20b"));
  EXPECT_FALSE(IsMailDraftAddress("mailto:?subject=a b"));
  // The encoded line break "%0D%0A" is allowed; the raw one at the end causes the refusal.
  EXPECT_FALSE(IsMailDraftAddress("mailto:?body=x%0D%0A\n"));
  EXPECT_EQ(OpenMailDraft("mailto:?subject=x&body=nrv://h/1/"), ERROR_SUCCESS);
  EXPECT_EQ(OpenMailDraft("https://example.org"), ERROR_ACCESS_DENIED);
  EXPECT_EQ(OpenWebAddress("mailto:?subject=x"), ERROR_ACCESS_DENIED);
  // Of the three calls only the first was accepted, which also shows that neither door takes the
  // other's addresses.
  ASSERT_EQ(starts.size(), 1u);
  EXPECT_EQ(starts[0], (std::vector<std::string>{"xdg-open", "mailto:?subject=x&body=nrv://h/1/"}));
  result = ENOENT;
  EXPECT_EQ(OpenMailDraft("mailto:?subject=x"), ERROR_FILE_NOT_FOUND);
}

TEST_F(WebLinkStarts, FailedStartIsReported) {
  result = ENOENT;
  EXPECT_EQ(OpenWebAddress("https://example.org"), ERROR_FILE_NOT_FOUND);
  // An errno other than ENOENT ends up as the general failure code.
  result = EACCES;
  EXPECT_EQ(OpenWebAddress("https://example.org"), ERROR_GEN_FAILURE);
}

}  // namespace
}  // namespace Norvane
