/*
 * Runs the handler lookup against a private desktop setup, where each test first registers entries
 * and defaults and then asks. The cases cover no handler, a foreign one, our own, and names that
 * are refused.
 */
#include "platform/url_protocol.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "testing/support/private_desktop.h"

namespace Norvane {
namespace {

// Private XDG folders: the desktop entries and default handlers seen are
// only the test's own.
class UrlProtocol : public ::testing::Test {
 protected:
  void Entry(const std::string& name, const std::string& mimeTypes) { desktop_.Entry(name, mimeTypes); }
  void Default(const std::string& mimeType, const std::string& entry) { desktop_.Default(mimeType, entry); }

  test::PrivateDesktop desktop_{"xdg"};
};

TEST_F(UrlProtocol, InstalledOnlyWhenOurEntryHandlesTheScheme) {
  EXPECT_FALSE(NrvProtocolInstalled()) << "no handler at all";
  Entry("browser.desktop", "x-scheme-handler/nrv;");
  Default("x-scheme-handler/nrv", "browser.desktop");
  EXPECT_FALSE(NrvProtocolInstalled()) << "another program's";
  Entry(std::string(kNrvDesktopEntry), "x-scheme-handler/nrv;");
  // Replaces the browser as default, so the same question now gets our entry.
  Default("x-scheme-handler/nrv", std::string(kNrvDesktopEntry));
  EXPECT_TRUE(NrvProtocolInstalled());
  EXPECT_FALSE(UrlSchemeHandledBy("https", kNrvDesktopEntry));
}

TEST_F(UrlProtocol, OnlyPlainSchemeNamesAreAsked) {
  Entry(std::string(kNrvDesktopEntry), "x-scheme-handler/nrv;");
  // With our entry in place, a false below comes from the argument checks and not from a missing
  // handler.
  Default("x-scheme-handler/nrv", std::string(kNrvDesktopEntry));
  // "-nrv" and "1nrv" fail on their first character, which must be a letter; the others are empty
  // or hold ';', a space or '/'.
  for (const char* scheme : {"", "nrv;rm", "nrv x", "-nrv", "nrv/../x", "1nrv"})
    EXPECT_FALSE(UrlSchemeHandledBy(scheme, kNrvDesktopEntry)) << scheme;
  EXPECT_FALSE(UrlSchemeHandledBy("nrv", ""));
}

}  // namespace
}  // namespace Norvane
