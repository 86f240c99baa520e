// Private XDG folders for tests that ask the desktop about its handlers
// (xdg-mime): HOME and the XDG variables point into a fresh temporary
// folder for the object's life and come back as they were afterwards.
#pragma once
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

namespace Norvane::test {

class PrivateDesktop {
 public:
  explicit PrivateDesktop(const std::string& tag)
      : root_(std::filesystem::temp_directory_path() / ("norvane-" + tag + "-" + std::to_string(::getpid()))) {
    std::filesystem::create_directories(root_ / "config");
    std::filesystem::create_directories(root_ / "data/applications");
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
  ~PrivateDesktop() {
    for (size_t i = 0; i < std::size(kVariables); ++i) {
      if (saved_[i]) ::setenv(kVariables[i], saved_[i]->c_str(), 1);
      else ::unsetenv(kVariables[i]);
    }
    std::error_code ignored;
    std::filesystem::remove_all(root_, ignored);
  }
  PrivateDesktop(const PrivateDesktop&) = delete;
  PrivateDesktop& operator=(const PrivateDesktop&) = delete;

  // A desktop entry that runs `true` (xdg-mime passes over entries whose
  // program is not there).
  void Entry(const std::string& name, const std::string& mimeTypes) const {
    std::ofstream(root_ / "data/applications" / name)
        << "[Desktop Entry]\nType=Application\nName=" << name << "\nExec=true %u\nMimeType=" << mimeTypes << "\n";
  }
  void Default(const std::string& mimeType, const std::string& entry) const {
    std::ofstream(root_ / "config/mimeapps.list") << "[Default Applications]\n" << mimeType << "=" << entry << "\n";
  }

 private:
  static constexpr const char* kVariables[] = {"HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CONFIG_DIRS",
                                               "XDG_DATA_DIRS", "XDG_CURRENT_DESKTOP"};
  std::filesystem::path root_;
  std::vector<std::optional<std::string>> saved_;
};

}  // namespace Norvane::test
