// The sign-in tests' machine: a private mount namespace over a whole copy
// of /etc with the fake accounts ann and bob, our PAM profiles enabled by
// pam-auth-update --package, the hive and shadow of the copy, and a
// simulated token in a rig reader. Programs run inside it as a user runs
// them; the machine's own /etc is checked untouched.
#pragma once
#include <gtest/gtest.h>
#include <crypt.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "core/token/card/data_objects.h"
#include "core/token/card/key_references.h"
#include "core/token/crypto/crypto.h"
#include "core/token/session/token_session_test_support.h"
#include "platform/settings.h"
#include "signin/records/account_password.h"
#include "signin/records/account_record.h"
#include "signin/records/shadow_state.h"
#include "testing/key-model/key_model.h"
#include "testing/support/command_output.h"
#include "testing/token-sim/key_store.h"

namespace Norvane::signin {

namespace fs = std::filesystem;
using TokenSim::SimulatedTokenOnReader;
using TokenSim::TokenProfile;
using TokenSim::TokenState;

// inline, so that several test sources can include this header and share one definition of each
// constant.
inline constexpr std::string_view kReaders[] = {"Norvane Rig 1 00 00"};
inline constexpr uint32_t kSerial = 0x5190;
inline constexpr char kPin[] = "8642";
inline constexpr uid_t kAnn = 4242, kBob = 4243;

// Gives empty text for a missing or unreadable file; callers that need the file must check its
// content.
inline std::string Slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The machine's own account and PAM files, to prove them untouched.
inline std::map<std::string, std::string> HostFiles() {
  // The path is the key, so added and removed files count as changes too. Only the top level of
  // pam.d is read.
  std::map<std::string, std::string> files;
  for (const char* f : {"/etc/passwd", "/etc/shadow", "/etc/group"}) files[f] = Slurp(f);
  for (const auto& e : fs::directory_iterator("/etc/pam.d")) files[e.path()] = Slurp(e.path());
  return files;
}

// With its fixed salt the hash is repeatable. The returned string is a copy, since crypt_r's
// buffer ends with this function.
inline std::string Hash(const std::string& password) {
  struct crypt_data work {};
  const char* hash = crypt_r(password.c_str(), "$6$pamtest$", &work);
  return hash ? hash : "";
}

// Layout before encryption: four bytes of count, lowest first (258 is 02 01 00 00), then the
// owner's id in at most 28 bytes, then 0x5A as filler. Two cipher blocks in all, encrypted with
// the key named in the settings.
inline test::Bytes SealedCounter(uint32_t count, const TokenId& owner) {
  SecretBuffer key;
  EXPECT_EQ(0u, settings::ReadBytes("token.offline_counter_key", 32, key));
  test::Bytes plain(32, 0x5A), sealed(32);
  for (int i = 0; i < 4; ++i) plain[i] = static_cast<uint8_t>(count >> (8 * i));
  std::copy(owner.begin(), owner.end(), plain.begin() + 4);
  EXPECT_EQ(0, AesEcbCrypt(1, key.data(), plain.data(), sealed.data(), 32));
  return sealed;
}

struct PamRun {
  int status = -1;
  std::string output;
  // A zero status alone is not taken as proof, and neither is the word, which one of several
  // operations may have printed before another failed.
  bool ok() const { return status == 0 && output.find("successfully") != std::string::npos; }
};

// Derive from this or name it in TEST_F; the build must define NORVANE_PAM_CONFIGS,
// NORVANE_PAM_MODULE and NORVANE_PAM_TESTDATA. SetUp leaves an inserted token that asks for its
// PIN and two accounts with plain passwords. Secure binds an account to the token, Arguments edits
// the profile, and Pam runs a service against the result.
class PamNamespace : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(test::HaveRigReaders(kReaders));
    ASSERT_EQ(0, system("command -v pamtester unshare pam-auth-update setpriv >/dev/null"))
        << "needs pamtester, unshare, pam-auth-update and setpriv";
    // Must stay ahead of all that writes, as TearDown judges the host by this snapshot.
    host_ = HostFiles();
    char pattern[] = "/tmp/norvane-pam-XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(pattern));
    work_ = pattern;
    // Opens mkdtemp's 0700 directory to the runs made under ann's uid.
    chmod(work_.c_str(), 0755);
    // The order counts: the system's profiles and modules are copied first, ours are laid over or
    // beside them, and the two greeters' service files go into the finished copy of /etc. Any
    // failing step ends the chain and the set-up.
    ASSERT_EQ(0, Shell("cp -a /etc '" + work_ + "/etc' && cp -a /usr/share/pam-configs '" + work_ +
                       "/pam-configs' && cp '" + std::string(NORVANE_PAM_CONFIGS) + "'/* '" + work_ +
                       "/pam-configs/' && mkdir -p '" + work_ + "/varlib/norvane' '" + work_ +
                       "/hiveroot/machine' && cp -a /var/lib/pam '" + work_ + "/varlib/' && cp -a /var/cache/debconf '" +
                       work_ + "/debconf' && cp -a \"$(dirname \"$(find /usr/lib /lib -name pam_unix.so -path '*/security/*' -print -quit)\")\" '" +
                       work_ + "/security' && install -m 0644 '" + std::string(NORVANE_PAM_MODULE) + "' '" + work_ +
                       "/security/pam_norvane.so' && install -m 0644 '" + NORVANE_PAM_TESTDATA +
                       "/gdm-password' '" + NORVANE_PAM_TESTDATA + "/lightdm' '" + work_ + "/etc/pam.d/'"));
    chmod((work_ + "/hiveroot").c_str(), 0755);
    // The settings the module reads from their fixed place.
    ASSERT_EQ(0, Shell("mkdir -p '" + work_ + "/etc/norvane' && install -m 0644 '" + settings::SettingsPath() +
                       "' '" + work_ + "/etc/norvane/settings.conf'"));
    std::ofstream(work_ + "/etc/passwd", std::ios::app)
        << "ann:x:4242:4242:Ann:/nonexistent:/bin/sh\nbob:x:4243:4243:Bob:/nonexistent:/bin/sh\n";
    std::ofstream(work_ + "/etc/group", std::ios::app) << "ann:x:4242:\nbob:x:4243:\n";
    // Passwords unlike any the token makes; Secure later replaces the one of the account it is
    // given.
    SetShadow("ann", "ann's own password");
    SetShadow("bob", "bob's own password");

    // This and the shadow pointer below steer the record functions in the test process to the
    // copy, so that records stored here are the ones the module finds.
    setenv("NORVANE_REGISTRY_ROOT", (work_ + "/hiveroot").c_str(), 1);
    shadowPath_ = work_ + "/etc/shadow";
    // Holds no copy of the path: shadowPath_ has to stay unchanged until TearDown clears the
    // pointer.
    detail::g_shadowFileForTests = shadowPath_.c_str();

    // A sanitizer build of the module needs its runtimes first in the
    // host, and libcrypt loaded before them so that their crypt
    // interceptors find it.
    const std::vector<std::string> runtimes = test::CommandOutputLines(
        "ldd '" + std::string(NORVANE_PAM_MODULE) + "' | awk '/libasan|libubsan|libcrypt[.]so/ {print $3}'");
    for (const std::string& lib : runtimes) preload_ += (preload_.empty() ? "" : ":") + lib;
    // libcrypt or libubsan alone is no reason to preload; the list counts only when libasan is in
    // it.
    if (preload_.find("libasan") == std::string::npos) preload_.clear();

    sim_ = std::make_unique<SimulatedTokenOnReader>(test::RigReader(kReaders, 0), TokenProfile{.serial = kSerial});
    sim_->token().WithState([](TokenState& s) {
      TokenSim::HoldKey(s, test::IdOf(TokenProfile{.serial = kSerial}), KeyModel::RandomKey());
      test::SetReference(s, kRefUserPin, test::Secret(kPin));
      s.values["do.5fc507"] = {};  // both group lists, issued empty
      s.values["do.5fc508"] = {};
      test::SetObject(s, kTagDescription, test::Text("Ann's token"));
    });
    // Before Insert, so that the token already has its configuration and counter when it appears
    // in the reader.
    Configure(kVerifyPin);
    std::string error;
    ASSERT_TRUE(sim_->Insert(&error)) << error;
  }

  // Also called after a failed SetUp, when work_ may be empty and sim_ unset. The token goes
  // first, then the pointers into this fixture, then the directory they refer to.
  void TearDown() override {
    sim_.reset();
    detail::g_shadowFileForTests = nullptr;
    unsetenv("NORVANE_REGISTRY_ROOT");
    if (!work_.empty()) fs::remove_all(work_);
    EXPECT_TRUE(host_ == HostFiles()) << "the machine's own /etc/passwd, shadow, group or pam.d changed";
  }

  // system()'s raw result; compare it with 0 and nothing else.
  static int Shell(const std::string& command) { return system(command.c_str()); }

  // ann's entry (or bob's) in the copy's shadow, with that password.
  void SetShadow(const std::string& user, const std::string& password, long lastChange = 20000) {
    // Read to the end before the trunc below empties the same file; its owner and mode survive
    // because it is not replaced.
    std::ifstream in(work_ + "/etc/shadow");
    std::stringstream out;
    std::string line;
    // Drops the old entry by its exact name: "ann:" at the start of the line, so "anna:" stays.
    while (std::getline(in, line))
      if (line.rfind(user + ":", 0) != 0) out << line << "\n";
    // A lastChange of 0 forces a change at the next sign-in; the default is an ordinary day count
    // since 1970, with a 99999-day limit.
    out << user << ":" << Hash(password) << ":" << lastChange << ":0:99999:7:::\n";
    std::ofstream(work_ + "/etc/shadow", std::ios::trunc) << out.str();
  }

  // The token's configuration: verification flags, server, offline limits.
  void Configure(uint8_t typeCode, const std::string& server = {}, uint64_t offlineDeadline = 0, int32_t maxUses = 0) {
    // Calling this again in the middle of a test also returns the count of offline uses to 0.
    sim_->token().WithState([&](TokenState& s) {
      TokenConfig c;
      c.typeCode = typeCode;
      c.vaultServer = server;
      c.offlineDeadline = offlineDeadline;
      c.maxOfflineUses = maxUses;
      test::SetObject(s, kTagTokenConfig, EncodeTokenConfig(c));
      test::SetObject(s, kTagOfflineCounter, SealedCounter(0, test::IdOf(TokenProfile{.serial = kSerial})));
    });
  }

  // Secures ann's account with the token, as the secure road leaves it:
  // the record committed and shadow holding the token-made password.
  void Secure(const std::string& user = "ann") {
    // Goes through the reader like the module does, so the token must be inserted, and the PIN
    // must be verified before the key set is used.
    NrUsbToken token;
    ASSERT_EQ(kTokenOk, token.SelectToken(test::IdOf(TokenProfile{.serial = kSerial})));
    ASSERT_EQ(kTokenOk, token.VerifyPin(test::Secret(kPin)));
    TokenInfo info;
    token.GetTokenInfo(info, 0x153);
    ASSERT_TRUE(info.valid);
    AccountRecord record;
    record.description = info.statusText;
    // The ids move across names: masterId fills dupId, record83Id fills masterId, record82Id fills
    // grandId.
    record.dupId = info.masterId;
    record.masterId = info.record83Id;
    record.grandId = info.record82Id;
    ASSERT_EQ(kTokenOk, token.CreateKeySet(record.hiddenCred, nullptr));
    SecretBuffer password;
    ASSERT_EQ(kTokenOk, UnwrapAccountPassword(token, record.hiddenCred, password));
    token.Logout();
    // Before the record is committed, because a record is measured against the shadow entry and a
    // later change would make it stale.
    SetShadow(user, std::string(password.view()));
    ASSERT_EQ(kStoreOk, StorePendingKeySet(user, record, record.hiddenCred));
    ASSERT_EQ(kStoreOk, CommitPendingKeySet(user));
  }

  // A program in the namespace; `input` is what the user types.
  PamRun InNamespace(const std::string& program, const std::string& input, const std::string& env = {},
                     bool asUser = false) {
    // One line for each expected prompt, each ended by "\n"; further prompts get the end of the
    // file.
    std::ofstream(work_ + "/input") << input;
    // `env` must be NAME=value words: they land between env -i and the program, which sees these,
    // PATH, ASAN_OPTIONS and any preload. After 120 seconds timeout ends the run with a non-zero
    // status, so a hang counts as a failure.
    std::string command = "timeout 120 unshare --mount --propagation private '" + std::string(NORVANE_PAM_TESTDATA) +
                          "/in_namespace.sh' '" + work_ + "' -- env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin " +
                          "ASAN_OPTIONS=detect_leaks=0:verify_asan_link_order=0 " + env;
    if (!preload_.empty()) command += " LD_PRELOAD=" + preload_;
    if (asUser) command += " setpriv --reuid=4242 --regid=4242 --clear-groups";
    command += " " + program + " < '" + work_ + "/input' > '" + work_ + "/output' 2>&1";
    PamRun run;
    const int raw = system(command.c_str());
    // Anything but a normal exit leaves -1, which no test takes for success.
    run.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    run.output = Slurp(work_ + "/output");
    return run;
  }

  // Several operations in `ops` share one PAM handle; one with parentheses needs quotes inside the
  // string.
  PamRun Pam(const std::string& service, const std::string& user, const std::string& input,
             const std::string& ops = "authenticate", const std::string& env = {}, bool asUser = false) {
    return InNamespace("pamtester -v " + service + " " + user + " " + ops, input, env, asUser);
  }

  // The module's line in our profile gets these arguments.
  void Arguments(const std::string& args) {
    // Call it before the run it should affect, and once: the pattern wants the module's name at
    // the end of the line. `args` is pasted into a sed expression, so it may not hold a slash.
    ASSERT_EQ(0, Shell("sed -i 's/pam_norvane.so$/pam_norvane.so " + args + "/' '" + work_ +
                       "/pam-configs/norvane-signin'"));
  }

  std::string work_;
  std::string shadowPath_;
  // Colon-separated libraries for LD_PRELOAD; empty for a build without the address sanitizer.
  std::string preload_;
  std::map<std::string, std::string> host_;
  std::unique_ptr<SimulatedTokenOnReader> sim_;
};

}  // namespace Norvane::signin
