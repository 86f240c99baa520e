// Points the soft-token store at a fresh temporary data folder for the life
// of the object, so tests never touch the user's own tokens.
#pragma once
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "core/net/soft_token_store.h"

namespace Norvane {

class ScopedSoftTokenFolder {
 public:
  ScopedSoftTokenFolder() {
    if (const char* old = std::getenv("XDG_DATA_HOME")) saved_ = old;
    std::string pattern = (std::filesystem::temp_directory_path() / "softtokens-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) ADD_FAILURE() << "no temporary folder";
    root_ = pattern;
    setenv("XDG_DATA_HOME", root_.c_str(), 1);
    detail::ForgetSoftTokenFolder();
  }
  ~ScopedSoftTokenFolder() {
    if (saved_) setenv("XDG_DATA_HOME", saved_->c_str(), 1);
    else unsetenv("XDG_DATA_HOME");
    detail::ForgetSoftTokenFolder();
    std::error_code ignored;
    std::filesystem::remove_all(root_, ignored);
  }
  ScopedSoftTokenFolder(const ScopedSoftTokenFolder&) = delete;
  ScopedSoftTokenFolder& operator=(const ScopedSoftTokenFolder&) = delete;

  const std::string& root() const { return root_; }
  // The store folder, with its trailing '/'.
  std::string store() const { return root_ + "/norvane/SoftTokens/"; }

 private:
  std::string root_;
  std::optional<std::string> saved_;
};

}  // namespace Norvane
