// A private machine hive and shadow file for the records' tests: the hive
// under a fresh folder (NORVANE_REGISTRY_ROOT), shadow entries hashed with
// crypt(3) in a file the records read instead of /etc/shadow.
#pragma once
#include <gtest/gtest.h>

#include <crypt.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "signin/records/shadow_state.h"

namespace Norvane::test {

class TestHive {
 public:
  TestHive() {
    char pattern[] = "/tmp/norvane-signin-XXXXXX";
    if (mkdtemp(pattern) == nullptr) ADD_FAILURE() << "mkdtemp";
    root_ = pattern;
    chmod(root_.c_str(), 0755);  // other users read the hive through it
    setenv("NORVANE_REGISTRY_ROOT", root_.c_str(), 1);
    shadow_ = root_ + "/shadow";
    signin::detail::g_shadowFileForTests = shadow_.c_str();
  }
  ~TestHive() {
    signin::detail::g_shadowFileForTests = nullptr;
    unsetenv("NORVANE_REGISTRY_ROOT");
    std::filesystem::remove_all(root_);
  }
  TestHive(const TestHive&) = delete;
  TestHive& operator=(const TestHive&) = delete;

  // The file holds this one entry afterwards; lastChange and maxDays in days.
  void SetShadow(const std::string& user, const std::string& password, long lastChange = 20000,
                 long maxDays = 99999) const {
    struct crypt_data work {};
    const char* hash = crypt_r(password.c_str(), "$6$signintest$", &work);
    ASSERT_NE(hash, nullptr);
    std::ofstream(shadow_) << user << ":" << hash << ":" << lastChange << ":0:" << maxDays << ":7:::\n";
  }
  void SetShadowLine(const std::string& line) const { std::ofstream(shadow_) << line << "\n"; }

  const std::string& root() const { return root_; }
  std::string machine() const { return root_ + "/machine"; }

 private:
  std::string root_;
  std::string shadow_;
};

}  // namespace Norvane::test
