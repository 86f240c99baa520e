// pam_norvane.so as the system runs it: pamtester through Debian's own
// service files (login, sudo, polkit-1; gdm-password and lightdm from their
// packages' files in testdata), pam_unix checking the password, in a
// private mount namespace over a whole copy of /etc with fake accounts, the
// profiles enabled by pam-auth-update --package. The token is a simulated
// one in a rig reader. The machine's own /etc is checked untouched.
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
namespace {

namespace fs = std::filesystem;
using TokenSim::SimulatedTokenOnReader;
using TokenSim::TokenProfile;
using TokenSim::TokenState;

constexpr std::string_view kReaders[] = {"Norvane Rig 1 00 00"};
// Given to the simulated token and, through IdOf, to each place that selects the token or seals
// its counter; the two must agree.
constexpr uint32_t kSerial = 0x5190;
constexpr char kPin[] = "8642";
constexpr uid_t kAnn = 4242, kBob = 4243;

// A file that cannot be opened reads as empty text, with no error raised.
std::string Slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The machine's own account and PAM files, to prove them untouched.
std::map<std::string, std::string> HostFiles() {
  // Keyed by path, so a file added to or removed from pam.d shows up as a difference just as a
  // changed one does. Subdirectories are not entered.
  std::map<std::string, std::string> files;
  for (const char* f : {"/etc/passwd", "/etc/shadow", "/etc/group"}) files[f] = Slurp(f);
  for (const auto& e : fs::directory_iterator("/etc/pam.d")) files[e.path()] = Slurp(e.path());
  return files;
}

// The salt is fixed, so one password gives one hash. crypt_r's result may point into `work`, so it
// is copied into the returned string before `work` goes out of scope; a null result becomes empty
// text.
std::string Hash(const std::string& password) {
  struct crypt_data work {};
  const char* hash = crypt_r(password.c_str(), "$6$pamtest$", &work);
  return hash ? hash : "";
}

// Builds the 32-byte offline counter as the token stores it: the count in bytes 0-3, lowest byte
// first (0x0102 gives 02 01 00 00), the owner's id from byte 4, 0x5A in what remains, all
// encrypted with the key from the settings. The id has to fit in the 28 bytes after the count. The
// checks are EXPECT because ASSERT cannot be used in a function that returns a value.
test::Bytes SealedCounter(uint32_t count, const TokenId& owner) {
  SecretBuffer key;
  EXPECT_EQ(0u, settings::ReadBytes("token.offline_counter_key", 32, key));
  test::Bytes plain(32, 0x5A), sealed(32);
  for (int i = 0; i < 4; ++i) plain[i] = static_cast<uint8_t>(count >> (8 * i));
  std::copy(owner.begin(), owner.end(), plain.begin() + 4);
  EXPECT_EQ(0, AesEcbCrypt(1, key.data(), plain.data(), sealed.data(), 32));
  return sealed;
}

// The status stays -1 unless the command exited normally, so a run that was killed cannot pass for
// a success.
struct PamRun {
  int status = -1;
  std::string output;
  // Both halves are needed: with several operations in one run, an early one can print
  // "successfully" while a later one fails and sets the exit status.
  bool ok() const { return status == 0 && output.find("successfully") != std::string::npos; }
};

// Each test gets its own copy of the system files and its own token. The usual order is Configure
// for other flags, Secure while the token is inserted, Arguments for module options, then Pam or
// InNamespace. The child programs and this process work on the same hive and shadow file, so a
// test can read with AccountRecordLoad what the module has just done.
class PamNamespace : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(test::HaveRigReaders(kReaders));
    ASSERT_EQ(0, system("command -v pamtester unshare pam-auth-update setpriv >/dev/null"))
        << "needs pamtester, unshare, pam-auth-update and setpriv";
    // Taken before the first write, so that TearDown compares against the state from before the
    // test.
    host_ = HostFiles();
    // mkdtemp writes the final name into this array, so it cannot be a string literal.
    char pattern[] = "/tmp/norvane-pam-XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(pattern));
    work_ = pattern;
    // mkdtemp creates the directory with mode 0700; the runs under ann's uid have to get through
    // it.
    chmod(work_.c_str(), 0755);
    // One && chain, so the first failing step fails the assertion. cp -a keeps owners and modes,
    // which matter for shadow. Our profiles are copied over the system's set, and the directory of
    // PAM modules is found by searching for pam_unix.so because its path depends on the
    // architecture; our module is then installed beside the copied ones.
    ASSERT_EQ(0, Shell("cp -a /etc '" + work_ + "/etc' && cp -a /usr/share/pam-configs '" + work_ +
                       "/pam-configs' && cp '" + std::string(NORVANE_PAM_CONFIGS) + "'/* '" + work_ +
                       "/pam-configs/' && mkdir -p '" + work_ + "/varlib/norvane' '" + work_ +
                       "/hiveroot/machine' && cp -a /var/lib/pam '" + work_ + "/varlib/' && cp -a /var/cache/debconf '" +
                       work_ + "/debconf' && cp -a \"$(dirname \"$(find /usr/lib /lib -name pam_unix.so -path '*/security/*' -print -quit)\")\" '" +
                       work_ + "/security' && install -m 0644 '" + std::string(NORVANE_PAM_MODULE) + "' '" + work_ +
                       "/security/pam_norvane.so' && install -m 0644 '" + NORVANE_TEST_DATA_DIR +
                       "/gdm-password' '" + NORVANE_TEST_DATA_DIR + "/lightdm' '" + work_ + "/etc/pam.d/'"));
    chmod((work_ + "/hiveroot").c_str(), 0755);
    // The settings the module reads from their fixed place.
    ASSERT_EQ(0, Shell("mkdir -p '" + work_ + "/etc/norvane' && install -m 0644 '" + settings::SettingsPath() +
                       "' '" + work_ + "/etc/norvane/settings.conf'"));
    // Appended to the copy only. The accounts must exist here as well as in shadow, since pam_unix
    // looks up both.
    std::ofstream(work_ + "/etc/passwd", std::ios::app)
        << "ann:x:4242:4242:Ann:/nonexistent:/bin/sh\nbob:x:4243:4243:Bob:/nonexistent:/bin/sh\n";
    std::ofstream(work_ + "/etc/group", std::ios::app) << "ann:x:4242:\nbob:x:4243:\n";
    SetShadow("ann", "ann's own password");
    SetShadow("bob", "bob's own password");

    // For the record functions called in this process. The programs under test do not inherit it:
    // InNamespace starts them with env -i.
    setenv("NORVANE_REGISTRY_ROOT", (work_ + "/hiveroot").c_str(), 1);
    shadowPath_ = work_ + "/etc/shadow";
    // A bare pointer into shadowPath_, which therefore is a member and must not be reassigned
    // while the pointer is set.
    detail::g_shadowFileForTests = shadowPath_.c_str();

    // A sanitizer build of the module needs its runtimes first in the
    // host, and libcrypt loaded before them so that their crypt
    // interceptors find it.
    const std::vector<std::string> runtimes = test::CommandOutputLines(
        "ldd '" + std::string(NORVANE_PAM_MODULE) + "' | awk '/libasan|libubsan|libcrypt[.]so/ {print $3}'");
    for (const std::string& lib : runtimes) preload_ += (preload_.empty() ? "" : ":") + lib;
    // A plain build may still link libcrypt and so have a non-empty list here; without libasan in
    // it nothing is preloaded.
    if (preload_.find("libasan") == std::string::npos) preload_.clear();

    // The key, PIN, objects and configuration are all written before Insert, so whoever watches
    // the reader first meets a complete token. The key is random for each test.
    sim_ = std::make_unique<SimulatedTokenOnReader>(test::RigReader(kReaders, 0), TokenProfile{.serial = kSerial});
    sim_->token().WithState([](TokenState& s) {
      TokenSim::HoldKey(s, test::IdOf(TokenProfile{.serial = kSerial}), KeyModel::RandomKey());
      test::SetReference(s, kRefUserPin, test::Secret(kPin));
      s.values["do.5fc507"] = {};  // both group lists, issued empty
      s.values["do.5fc508"] = {};
      test::SetObject(s, kTagDescription, test::Text("Ann's token"));
    });
    Configure(kVerifyPin);
    std::string error;
    ASSERT_TRUE(sim_->Insert(&error)) << error;
  }

  // Runs even when SetUp stopped halfway, hence the test for an empty work_ before remove_all. The
  // shadow pointer is cleared while the string behind it still exists, and the host files are
  // compared last, after the clean-up has had its chance to touch them.
  void TearDown() override {
    sim_.reset();
    detail::g_shadowFileForTests = nullptr;
    unsetenv("NORVANE_REGISTRY_ROOT");
    if (!work_.empty()) fs::remove_all(work_);
    EXPECT_TRUE(host_ == HostFiles()) << "the machine's own /etc/passwd, shadow, group or pam.d changed";
  }

  // Returns the raw wait status, not an exit code; only the comparison with 0 is meaningful.
  static int Shell(const std::string& command) { return system(command.c_str()); }

  // ann's entry (or bob's) in the copy's shadow, with that password.
  void SetShadow(const std::string& user, const std::string& password, long lastChange = 20000) {
    // The whole file is read before it is reopened with trunc. Writing in place keeps the owner
    // and mode that cp -a gave it.
    std::ifstream in(work_ + "/etc/shadow");
    std::stringstream out;
    std::string line;
    // The colon and the match at position 0 keep other names: for "ann", neither "anna:" nor
    // "joann:" is dropped.
    while (std::getline(in, line))
      if (line.rfind(user + ":", 0) != 0) out << line << "\n";
    // The last change counts days since 1970; 0 there means that the password must be changed at
    // the next sign-in. The entry moves to the end of the file, which no lookup minds.
    out << user << ":" << Hash(password) << ":" << lastChange << ":0:99999:7:::\n";
    std::ofstream(work_ + "/etc/shadow", std::ios::trunc) << out.str();
  }

  // The token's configuration: verification flags, server, offline limits.
  void Configure(uint8_t typeCode, const std::string& server = {}, uint64_t offlineDeadline = 0, int32_t maxUses = 0) {
    // Every call also puts the offline counter back to 0, sealed for this token, so uses counted
    // under an earlier configuration do not carry over.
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
    // Needs the token inserted. The PIN is verified before the key set is made and unwrapped, as
    // the token refuses key set use without it.
    NrUsbToken token;
    ASSERT_EQ(kTokenOk, token.SelectToken(test::IdOf(TokenProfile{.serial = kSerial})));
    ASSERT_EQ(kTokenOk, token.VerifyPin(test::Secret(kPin)));
    TokenInfo info;
    token.GetTokenInfo(info, 0x153);
    ASSERT_TRUE(info.valid);
    AccountRecord record;
    record.description = info.statusText;
    // Do not pair these by name: the info's masterId goes into dupId, and the record's own
    // masterId comes from record83Id.
    record.dupId = info.masterId;
    record.masterId = info.record83Id;
    record.grandId = info.record82Id;
    // Fills hiddenCred, from which the next step derives the password and which is stored below as
    // the pending key set.
    ASSERT_EQ(kTokenOk, token.CreateKeySet(record.hiddenCred, nullptr));
    SecretBuffer password;
    ASSERT_EQ(kTokenOk, UnwrapAccountPassword(token, record.hiddenCred, password));
    token.Logout();
    // Shadow is changed before the record is committed: a password set after the commit leaves the
    // record stale, which AStaleRecordIsDeletedAfterARefusedPassword uses on purpose.
    SetShadow(user, std::string(password.view()));
    ASSERT_EQ(kStoreOk, StorePendingKeySet(user, record, record.hiddenCred));
    ASSERT_EQ(kStoreOk, CommitPendingKeySet(user));
  }

  // A program in the namespace; `input` is what the user types.
  PamRun InNamespace(const std::string& program, const std::string& input, const std::string& env = {},
                     bool asUser = false) {
    // Typed text goes through a file, so quotes and spaces in it need no escaping. Each answer
    // needs its own "\n"; a prompt beyond the last one meets the end of the file.
    std::ofstream(work_ + "/input") << input;
    // The layers nest from left to right: time limit, mount namespace, set-up script, emptied
    // environment, then the program. `env` holds NAME=value words that env itself reads, so they
    // and LD_PRELOAD must stand before setpriv and the program; the outer tools run without the
    // preload.
    std::string command = "timeout 120 unshare --mount --propagation private '" + std::string(NORVANE_TEST_DATA_DIR) +
                          "/in_namespace.sh' '" + work_ + "' -- env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin " +
                          "ASAN_OPTIONS=detect_leaks=0:verify_asan_link_order=0 " + env;
    if (!preload_.empty()) command += " LD_PRELOAD=" + preload_;
    // ann's uid and gid, with no supplementary groups.
    if (asUser) command += " setpriv --reuid=4242 --regid=4242 --clear-groups";
    // Both output streams go to one file, so tests can search prompts, PAM messages and errors
    // alike.
    command += " " + program + " < '" + work_ + "/input' > '" + work_ + "/output' 2>&1";
    PamRun run;
    const int raw = system(command.c_str());
    run.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    run.output = Slurp(work_ + "/output");
    return run;
  }

  // `ops` is pasted in unquoted: "authenticate authenticate" becomes two operations on one PAM
  // handle, while an operation with parentheses has to bring its own quotes.
  PamRun Pam(const std::string& service, const std::string& user, const std::string& input,
             const std::string& ops = "authenticate", const std::string& env = {}, bool asUser = false) {
    return InNamespace("pamtester -v " + service + " " + user + " " + ops, input, env, asUser);
  }

  // The module's line in our profile gets these arguments.
  void Arguments(const std::string& args) {
    // The $ limits the change to lines that end in the module's name, so a line that already has
    // arguments stays as it is and one call per test is the rule. A slash or & in `args` would be
    // read by sed. The edit is to the profile, so it shows from the next run on.
    ASSERT_EQ(0, Shell("sed -i 's/pam_norvane.so$/pam_norvane.so " + args + "/' '" + work_ +
                       "/pam-configs/norvane-signin'"));
  }

  // Root of the copy; empty until mkdtemp has succeeded.
  std::string work_;
  std::string shadowPath_;
  std::string preload_;
  std::map<std::string, std::string> host_;
  std::unique_ptr<SimulatedTokenOnReader> sim_;
};

TEST_F(PamNamespace, TheRightPinSignsInThroughEachService) {
  // An ASSERT inside Secure only leaves Secure; this wrapper makes the test stop as well.
  ASSERT_NO_FATAL_FAILURE(Secure());
  for (const char* service : {"sudo", "polkit-1", "login", "gdm-password", "lightdm"}) {
    SCOPED_TRACE(service);
    const PamRun run = Pam(service, "ann", std::string(kPin) + "\n");
    EXPECT_TRUE(run.ok()) << run.output;
    // Credential prompts of other programs leave "last logged on" alone.
    const bool prompt = std::string(service) == "sudo" || std::string(service) == "polkit-1";
    // Relies on the order of the list: sudo and polkit-1 run while nobody has been recorded yet.
    // Placed after login they would find "ann" there.
    EXPECT_EQ(prompt ? "" : "ann", LastLoggedOnUser());
    EXPECT_NE(std::string::npos, run.output.find("USB token PIN")) << run.output;
    EXPECT_EQ(std::string::npos, run.output.find("Password")) << "pam_unix took the token's password\n" << run.output;
    EXPECT_EQ(std::string::npos, run.output.find(kPin)) << run.output;
  }
  // Another user without a record keeps the plain password prompt.
  const PamRun bob = Pam("login", "bob", "bob's own password\n");
  EXPECT_TRUE(bob.ok()) << bob.output;
  EXPECT_EQ(std::string::npos, bob.output.find("USB token PIN")) << bob.output;
  // An environment naming other settings and another hive changes nothing.
  const PamRun env = Pam("sudo", "ann", std::string(kPin) + "\n", "authenticate",
                         "NORVANE_SETTINGS=/nonexistent NORVANE_REGISTRY_ROOT=/tmp/elsewhere XDG_CONFIG_HOME=/tmp");
  EXPECT_TRUE(env.ok()) << env.output;
  // The unprivileged road, as a screen locker runs it.
  const PamRun locker = Pam("login", "ann", std::string(kPin) + "\n", "authenticate", {}, true);
  EXPECT_TRUE(locker.ok()) << locker.output;
}

// Both halves count on the token's own retry counter, set directly so that no series of wrong PINs
// is needed.
TEST_F(PamNamespace, WrongAndBlockedPinsGiveTheirTexts) {
  ASSERT_NO_FATAL_FAILURE(Secure());
  sim_->token().WithState([](TokenState& s) { test::SetTries(s, kRefUserPin, 12); });
  PamRun run = Pam("login", "ann", "1111\n");
  EXPECT_FALSE(run.ok());
  EXPECT_NE(std::string::npos,
            run.output.find("The Norvane PIN you entered was incorrect. There are 9 tries remaining."))
      << run.output;
  sim_->token().WithState([](TokenState& s) { test::SetTries(s, kRefUserPin, 0); });
  // The right PIN, so the refusal can only come from the exhausted counter.
  run = Pam("login", "ann", std::string(kPin) + "\n");
  EXPECT_FALSE(run.ok());
  EXPECT_NE(std::string::npos,
            run.output.find("The Norvane PIN has been blocked because it was entered wrong too many times."))
      << run.output;
}

TEST_F(PamNamespace, ApprovalWithTheServerDownAndCountedOfflineUse) {
  ASSERT_NO_FATAL_FAILURE(Secure());
  // A port nobody listens on.
  Configure(0x09, "127.0.0.1:9");
  // The PIN is correct; what fails is the approval that has to come from the server.
  PamRun run = Pam("login", "ann", std::string(kPin) + "\n");
  EXPECT_FALSE(run.ok());
  EXPECT_NE(std::string::npos,
            run.output.find("There was an error while requesting remote approval from the server for this Norvane."))
      << run.output;

  // The deadline is a day ahead, and Configure sets the counter to 0 with one use allowed. The
  // first run takes the count to 1 and signs in; the second finds 1 of 1 used and needs the
  // server, which does not answer.
  Configure(0x10, "127.0.0.1:9", uint64_t(time(nullptr)) + 86400, 1);
  run = Pam("login", "ann", std::string(kPin) + "\n");
  EXPECT_TRUE(run.ok()) << "one offline use within the allowance\n" << run.output;
  run = Pam("login", "ann", std::string(kPin) + "\n");
  EXPECT_FALSE(run.ok()) << "the allowance is used up\n" << run.output;
  EXPECT_NE(std::string::npos, run.output.find("remote approval")) << run.output;
}

// Whether the module tried the token's key set before any PIN (the token
// refuses that without its PIN: 6982).
bool TriedWithoutPin(SimulatedTokenOnReader& sim) {
  // Looks through everything logged since the last ClearLog, so the log has to be cleared just
  // before the run in question.
  for (const TokenSim::CommandRecord& r : test::Commands(sim, 0xE6))
    if (r.sw == 0x6982) return true;
  return false;
}

TEST_F(PamNamespace, PinLessOnlyWhereTheArgumentNamesTheService) {
  Configure(0x00);
  ASSERT_NO_FATAL_FAILURE(Secure());
  // Flags without a PIN alone waive nothing.
  sim_->token().ClearLog();
  PamRun run = Pam("lightdm", "ann", std::string(kPin) + "\n");
  EXPECT_TRUE(run.ok()) << run.output;
  EXPECT_FALSE(TriedWithoutPin(*sim_));

  ASSERT_NO_FATAL_FAILURE(Arguments("pinless=lightdm"));
  sim_->token().ClearLog();
  // With the service named, the module first tries the key set without a PIN. This token answers
  // 6982, the PIN prompt follows, and the typed PIN is used: hence both a success and a recorded
  // attempt.
  run = Pam("lightdm", "ann", std::string(kPin) + "\n");
  EXPECT_TRUE(run.ok()) << "the token wants its PIN after all: the PIN follows\n" << run.output;
  EXPECT_TRUE(TriedWithoutPin(*sim_));
  sim_->token().ClearLog();
  // The argument from above is still in force; only the service differs.
  run = Pam("sudo", "ann", std::string(kPin) + "\n");
  EXPECT_TRUE(run.ok()) << run.output;
  EXPECT_FALSE(TriedWithoutPin(*sim_)) << "sudo is not named";
  // A token whose flags ask for the PIN is never tried without.
  Configure(kVerifyPin);
  sim_->token().ClearLog();
  run = Pam("lightdm", "ann", std::string(kPin) + "\n");
  EXPECT_TRUE(run.ok()) << run.output;
  EXPECT_FALSE(TriedWithoutPin(*sim_));
}

TEST_F(PamNamespace, ExpiredPasswordRotatesAndStaysSignable) {
  ASSERT_NO_FATAL_FAILURE(Secure());
  const std::string before = Slurp(shadowPath_);
  // A forced change: last change 0.
  ASSERT_EQ(0, Shell("sed -i 's/^\\(ann:[^:]*\\):20000:/\\1:0:/' '" + shadowPath_ + "'"));
  // Both operations run on one handle, so the change follows a sign-in with the old password. The
  // inner quotes keep the shell from reading the parentheses.
  const PamRun change = Pam("login", "ann", std::string(kPin) + "\n", "authenticate 'chauthtok(PAM_CHANGE_EXPIRED_AUTHTOK)'");
  EXPECT_TRUE(change.ok()) << change.output;
  EXPECT_NE(before, Slurp(shadowPath_)) << "the password changed";
  AccountRecord record;
  // Current means that the record fits the shadow entry just written, so the rotation reached both
  // sides.
  ASSERT_EQ(kRecordCurrent, AccountRecordLoad("ann", record));
  EXPECT_FALSE(record.hasPending) << "committed after pam_unix";
  const PamRun again = Pam("login", "ann", std::string(kPin) + "\n");
  EXPECT_TRUE(again.ok()) << again.output;
}

TEST_F(PamNamespace, AStaleRecordIsDeletedAfterARefusedPassword) {
  ASSERT_NO_FATAL_FAILURE(Secure());
  SetShadow("ann", "changed by the administrator");
  AccountRecord record;
  // Loading reports a stale record but leaves it in place; the deletion checked below is the
  // module's work.
  ASSERT_EQ(kRecordStale, AccountRecordLoad("ann", record));
  // Stale: no PIN asked, the password road; a wrong password ends it.
  PamRun run = Pam("login", "ann", "not it\n");
  // The refusal by pam_unix leads to the instance with the `refused` argument, which removes the
  // record. The next sign-in is then an ordinary password one.
  EXPECT_FALSE(run.ok());
  EXPECT_EQ(std::string::npos, run.output.find("USB token PIN")) << run.output;
  EXPECT_EQ(kRecordAbsent, AccountRecordLoad("ann", record));
  run = Pam("login", "ann", "changed by the administrator\n");
  EXPECT_TRUE(run.ok()) << run.output;
}

// Standing first in the password stack must not take the new password
// away from pam_unix (use_authtok) for everyone else.
TEST_F(PamNamespace, OtherPasswordChangesStillWork) {
  ASSERT_NO_FATAL_FAILURE(Secure());
  const std::string before = Slurp(shadowPath_);
  // Two lines, the new password and its repetition: pam_unix does not ask root for the current
  // one.
  PamRun run = Pam("passwd", "bob", "Fresh-pass-2026\nFresh-pass-2026\n", "chauthtok");
  EXPECT_TRUE(run.ok()) << run.output;
  EXPECT_NE(before, Slurp(shadowPath_));
  run = Pam("login", "bob", "Fresh-pass-2026\n");
  EXPECT_TRUE(run.ok()) << run.output;
}

// A handle that signs in again: the first round's token password does not
// make the second round's refusal look like the record's.
TEST_F(PamNamespace, ARefusedSecondRoundOfOneHandleKeepsTheRecord) {
  ASSERT_NO_FATAL_FAILURE(Secure());
  // One line of input for two rounds: the first takes the PIN, the second meets the end of the
  // file. The output therefore does contain "successfully", and ok() is false through the exit
  // status alone.
  const PamRun run = Pam("login", "ann", std::string(kPin) + "\n", "authenticate authenticate");
  EXPECT_NE(std::string::npos, run.output.find("successfully authenticated")) << run.output;
  EXPECT_FALSE(run.ok()) << "the second round has nothing to answer with\n" << run.output;
  AccountRecord record;
  EXPECT_EQ(kRecordCurrent, AccountRecordLoad("ann", record));
}

TEST_F(PamNamespace, WithoutATokenTheUserIsToldAndThePasswordRoadFollows) {
  ASSERT_NO_FATAL_FAILURE(Secure());
  // Only after Secure, which needs the token in the reader.
  ASSERT_TRUE(sim_->Remove());
  ASSERT_NO_FATAL_FAILURE(Arguments("token_wait=2"));
  const auto start = std::chrono::steady_clock::now();
  const PamRun run = Pam("sudo", "ann", "not the password\n");
  // A loose bound: the run includes setting up the namespace as well as the two-second wait.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(60));
  EXPECT_FALSE(run.ok());
  EXPECT_NE(std::string::npos, run.output.find("Please connect a Norvane Token.")) << run.output;
  EXPECT_EQ(std::string::npos, run.output.find("USB token PIN")) << run.output;
  // Without the first letter, so that "Password" and "password" both match.
  EXPECT_NE(std::string::npos, run.output.find("assword")) << "pam_unix asks\n" << run.output;
}

TEST_F(PamNamespace, NoThreadRemainsAfterPamEnd) {
  ASSERT_NO_FATAL_FAILURE(Secure());
  for (const char* service : {"sudo", "login"}) {
    // The thread count has to be taken inside the process that called pam_end, so a host program
    // of our own stands in for pamtester.
    const PamRun run = InNamespace(std::string(NORVANE_PAM_PROBE_HOST) + " " + service + " ann", std::string(kPin) + "\n");
    EXPECT_EQ(0, run.status) << run.output;
    EXPECT_NE(std::string::npos, run.output.find("authenticate ok")) << run.output;
    EXPECT_NE(std::string::npos, run.output.find("threads 1 1")) << run.output;
  }
}

}  // namespace
}  // namespace Norvane::signin
