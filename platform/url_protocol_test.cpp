#include "platform/url_protocol.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

namespace Norvane {
namespace {

namespace fs = std::filesystem;

// Private XDG folders: the desktop entries and default handlers seen are
// only the test's own.
class UrlProtocol : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("norvane-xdg-" + std::to_string(::getpid()));
    fs::create_directories(root_ / "config");
    fs::create_directories(root_ / "data/applications");
    for (const char* name : kVariables) {
      const char* old = std::getenv(name);
      saved_.push_back(old ? std::optional<std::string>(old) : std::nullopt);
    }
    ::setenv("HOME", root_.c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (root_ / "config").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (root_ / "data").c_str(), 1);
    ::setenv("XDG_CONFIG_DIRS", (root_ / "none").c_str(), 1);
    ::setenv("XDG_DATA_DIRS", (root_ / "none").c_str(), 1);
    ::unsetenv("XDG_CURRENT_DESKTOP");
  }
  void TearDown() override {
    for (size_t i = 0; i < std::size(kVariables); ++i) {
      if (saved_[i]) ::setenv(kVariables[i], saved_[i]->c_str(), 1);
      else ::unsetenv(kVariables[i]);
    }
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }
  // xdg-mime passes over entries whose program is not there: `true` is.
  void Entry(const std::string& name, const std::string& mimeTypes) {
    std::ofstream(root_ / "data/applications" / name)
        << "[Desktop Entry]\nType=Application\nName=" << name << "\nExec=true %u\nMimeType=" << mimeTypes << "\n";
  }
  void Default(const std::string& mimeType, const std::string& entry) {
    std::ofstream(root_ / "config/mimeapps.list") << "[Default Applications]\n" << mimeType << "=" << entry << "\n";
  }

  static constexpr const char* kVariables[] = {"HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CONFIG_DIRS",
                                               "XDG_DATA_DIRS", "XDG_CURRENT_DESKTOP"};
  fs::path root_;
  std::vector<std::optional<std::string>> saved_;
};

TEST_F(UrlProtocol, InstalledOnlyWhenOurEntryHandlesTheScheme) {
  EXPECT_FALSE(NrvProtocolInstalled()) << "no handler at all";
  Entry("browser.desktop", "x-scheme-handler/nrv;");
  Default("x-scheme-handler/nrv", "browser.desktop");
  EXPECT_FALSE(NrvProtocolInstalled()) << "another program's";
  Entry("norvane.desktop", "x-scheme-handler/nrv;");
  Default("x-scheme-handler/nrv", "norvane.desktop");
  EXPECT_TRUE(NrvProtocolInstalled());
  EXPECT_FALSE(UrlSchemeHandledBy("https", kClientDesktopEntry));
}

TEST_F(UrlProtocol, OnlyPlainSchemeNamesAreAsked) {
  Entry("norvane.desktop", "x-scheme-handler/nrv;");
  Default("x-scheme-handler/nrv", "norvane.desktop");
  for (const char* scheme : {"", "nrv;rm", "nrv x", "-nrv", "nrv/../x", "1nrv"})
    EXPECT_FALSE(UrlSchemeHandledBy(scheme, kClientDesktopEntry)) << scheme;
  EXPECT_FALSE(UrlSchemeHandledBy("nrv", ""));
}

}  // namespace
}  // namespace Norvane
