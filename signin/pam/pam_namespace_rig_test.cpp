// pam_norvane.so as the system runs it: pamtester through Debian's own
// service files (login, sudo, polkit-1; gdm-password and lightdm from their
// packages' files in testdata), pam_unix checking the password, in a
// private mount namespace over a whole copy of /etc with fake accounts, the
// profiles enabled by pam-auth-update --package. The token is a simulated
// one in a rig reader. The machine's own /etc is checked untouched.
#include <gtest/gtest.h>

#include "signin/pam/pam_namespace_test_support.h"

namespace Norvane::signin {
namespace {

TEST_F(PamNamespace, TheRightPinSignsInThroughEachService) {
  ASSERT_NO_FATAL_FAILURE(Secure());
  for (const char* service : {"sudo", "polkit-1", "login", "gdm-password", "lightdm"}) {
    SCOPED_TRACE(service);
    const PamRun run = Pam(service, "ann", std::string(kPin) + "\n");
    EXPECT_TRUE(run.ok()) << run.output;
    // Credential prompts of other programs leave "last logged on" alone.
    const bool prompt = std::string(service) == "sudo" || std::string(service) == "polkit-1";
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

TEST_F(PamNamespace, WrongAndBlockedPinsGiveTheirTexts) {
  ASSERT_NO_FATAL_FAILURE(Secure());
  sim_->token().WithState([](TokenState& s) { test::SetTries(s, kRefUserPin, 12); });
  PamRun run = Pam("login", "ann", "1111\n");
  EXPECT_FALSE(run.ok());
  EXPECT_NE(std::string::npos,
            run.output.find("The Norvane PIN you entered was incorrect. There are 9 tries remaining."))
      << run.output;
  sim_->token().WithState([](TokenState& s) { test::SetTries(s, kRefUserPin, 0); });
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
  PamRun run = Pam("login", "ann", std::string(kPin) + "\n");
  EXPECT_FALSE(run.ok());
  EXPECT_NE(std::string::npos,
            run.output.find("There was an error while requesting remote approval from the server for this Norvane."))
      << run.output;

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
  run = Pam("lightdm", "ann", std::string(kPin) + "\n");
  EXPECT_TRUE(run.ok()) << "the token wants its PIN after all: the PIN follows\n" << run.output;
  EXPECT_TRUE(TriedWithoutPin(*sim_));
  sim_->token().ClearLog();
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
  const PamRun change = Pam("login", "ann", std::string(kPin) + "\n", "authenticate 'chauthtok(PAM_CHANGE_EXPIRED_AUTHTOK)'");
  EXPECT_TRUE(change.ok()) << change.output;
  EXPECT_NE(before, Slurp(shadowPath_)) << "the password changed";
  AccountRecord record;
  ASSERT_EQ(kRecordCurrent, AccountRecordLoad("ann", record));
  EXPECT_FALSE(record.hasPending) << "committed after pam_unix";
  const PamRun again = Pam("login", "ann", std::string(kPin) + "\n");
  EXPECT_TRUE(again.ok()) << again.output;
}

TEST_F(PamNamespace, AStaleRecordIsDeletedAfterARefusedPassword) {
  ASSERT_NO_FATAL_FAILURE(Secure());
  SetShadow("ann", "changed by the administrator");
  AccountRecord record;
  ASSERT_EQ(kRecordStale, AccountRecordLoad("ann", record));
  // Stale: no PIN asked, the password road; a wrong password ends it.
  PamRun run = Pam("login", "ann", "not it\n");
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
  const PamRun run = Pam("login", "ann", std::string(kPin) + "\n", "authenticate authenticate");
  EXPECT_NE(std::string::npos, run.output.find("successfully authenticated")) << run.output;
  EXPECT_FALSE(run.ok()) << "the second round has nothing to answer with\n" << run.output;
  AccountRecord record;
  EXPECT_EQ(kRecordCurrent, AccountRecordLoad("ann", record));
}

TEST_F(PamNamespace, WithoutATokenTheUserIsToldAndThePasswordRoadFollows) {
  ASSERT_NO_FATAL_FAILURE(Secure());
  ASSERT_TRUE(sim_->Remove());
  ASSERT_NO_FATAL_FAILURE(Arguments("token_wait=2"));
  const auto start = std::chrono::steady_clock::now();
  const PamRun run = Pam("sudo", "ann", "not the password\n");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(60));
  EXPECT_FALSE(run.ok());
  EXPECT_NE(std::string::npos, run.output.find("Please connect a Norvane Token.")) << run.output;
  EXPECT_EQ(std::string::npos, run.output.find("USB token PIN")) << run.output;
  EXPECT_NE(std::string::npos, run.output.find("assword")) << "pam_unix asks\n" << run.output;
}

TEST_F(PamNamespace, NoThreadRemainsAfterPamEnd) {
  ASSERT_NO_FATAL_FAILURE(Secure());
  for (const char* service : {"sudo", "login"}) {
    const PamRun run = InNamespace(std::string(NORVANE_PAM_PROBE_HOST) + " " + service + " ann", std::string(kPin) + "\n");
    EXPECT_EQ(0, run.status) << run.output;
    EXPECT_NE(std::string::npos, run.output.find("authenticate ok")) << run.output;
    EXPECT_NE(std::string::npos, run.output.find("threads 1 1")) << run.output;
  }
}

}  // namespace
}  // namespace Norvane::signin
