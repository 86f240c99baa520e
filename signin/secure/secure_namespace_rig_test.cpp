// norvane-signin secure and release as a user runs them from a terminal.
#include <gtest/gtest.h>

#include "signin/secure/secure_namespace_test_support.h"

namespace Norvane::signin {
namespace {

TEST_F(SigninProgram, SecureThenSignInWithThePinThenRelease) {
  // Each line of input answers one prompt, in the order FrontEnd asks: the old password, then the
  // PIN.
  PamRun run = Run("secure", std::string(kOwn) + "\n" + kPin + "\n");
  EXPECT_EQ(0, run.status) << run.output;
  EXPECT_TRUE(Says(run, kSecured)) << run.output;
  EXPECT_TRUE(Says(run, "Old password")) << run.output;
  EXPECT_FALSE(Holds(kOwn)) << "shadow holds the token-made password now";
  AccountRecord record;
  ASSERT_EQ(kRecordCurrent, AccountRecordLoad("ann", record));
  // A key set still pending would mean that the commit after the password change did not happen.
  EXPECT_FALSE(record.hasPending);
  for (const char* service : {"login", "sudo"}) {
    const PamRun signIn = Pam(service, "ann", std::string(kPin) + "\n");
    EXPECT_TRUE(signIn.ok()) << service << "\n" << signIn.output;
  }

  // Release asks in another order: the PIN, the new password, then its confirmation.
  run = Run("release", std::string(kPin) + "\nFresh-pass-2026\nFresh-pass-2026\n");
  EXPECT_EQ(0, run.status) << run.output;
  EXPECT_TRUE(Says(run, kReleased)) << run.output;
  EXPECT_EQ(kRecordAbsent, Record());
  EXPECT_TRUE(Holds("Fresh-pass-2026"));
  EXPECT_TRUE(Pam("login", "ann", "Fresh-pass-2026\n").ok());
}

TEST_F(SigninProgram, AWrongOldPasswordOrPinLeavesTheOldPasswordAndAsksAgain) {
  // The wrong old password: the record goes, and the next answer is taken.
  PamRun run = Run("secure", std::string("not it\n") + kPin + "\n");
  // The input ends when the old password is asked for again, so the program gives up with status
  // 1.
  EXPECT_NE(0, run.status);
  EXPECT_TRUE(Says(run, "The Windows password you entered was incorrect. Please try again.")) << run.output;
  EXPECT_EQ(kRecordAbsent, Record());
  EXPECT_TRUE(Holds(kOwn));

  run = Run("secure", std::string(kOwn) + "\n1111\n");
  EXPECT_NE(0, run.status);
  EXPECT_TRUE(Says(run, "PIN you entered was incorrect.")) << run.output;
  // A wrong PIN stops SecureAccount before it stores a key set, so there is no record to delete.
  EXPECT_EQ(kRecordAbsent, Record());
  EXPECT_TRUE(Holds(kOwn));

  // The third line answers the repeated question for the old password; the PIN is not asked again.
  run = Run("secure", std::string("not it\n") + kPin + "\n" + kOwn + "\n");
  EXPECT_EQ(0, run.status) << run.output;
  EXPECT_TRUE(Says(run, kSecured)) << run.output;
  EXPECT_EQ(kRecordCurrent, Record());
}

TEST_F(SigninProgram, ReleaseRefusals) {
  // A fatal failure inside Secure() returns only from that function; this wrapper stops the test
  // as well.
  ASSERT_NO_FATAL_FAILURE(Secure());
  const std::string shadow = Slurp(shadowPath_);
  // Different confirmations: nothing reaches the token or the account.
  sim_->token().ClearLog();
  // The log was cleared because securing the account sent a PIN too, which would spoil the check
  // for none below.
  PamRun run = Run("release", std::string(kPin) + "\nNew-pass-1\nNew-pass-2\n");
  EXPECT_NE(0, run.status);
  EXPECT_TRUE(Says(run, "The new Windows passwords you entered do not match. Please try again.")) << run.output;
  EXPECT_EQ(shadow, Slurp(shadowPath_));
  EXPECT_EQ(kRecordCurrent, Record());
  EXPECT_TRUE(test::Commands(*sim_, 0x20).empty()) << "no PIN was sent";

  // The password changed behind the token's back: the record goes.
  SetShadow("ann", "set by the administrator");
  // The two new passwords agree this time, so the request gets as far as the comparison with the
  // account.
  run = Run("release", std::string(kPin) + "\nNew-pass-1\nNew-pass-1\n");
  EXPECT_NE(0, run.status);
  EXPECT_TRUE(Says(run, "already has a password other than what the")) << run.output;
  EXPECT_EQ(kRecordAbsent, Record());
  EXPECT_TRUE(Holds("set by the administrator"));
}

TEST_F(SigninProgram, TheHelperActsOnlyForTheNamedLocalUser) {
  // No account of the local files has this uid.
  NameUser(4299);
  PamRun run = Run("secure", std::string(kOwn) + "\n" + kPin + "\n");
  // CallingUser finds no entry for the uid, so the helper's prepared error reply goes out without
  // the request being run.
  EXPECT_NE(0, run.status);
  EXPECT_TRUE(Says(run, "There was an error while getting information about this account.")) << run.output;
  EXPECT_EQ(kRecordAbsent, Record());
  // Not root: the helper refuses before reading anything.
  run = InNamespace(NORVANE_SIGNIN_HELPER, "", {}, true);
  // Helper() returns 2 only from its root check; a refusal sent as a reply would end with 0.
  EXPECT_EQ(2, run.status) << run.output;
}

TEST_F(SigninProgram, SecureWarnsWhenSshTakesPasswords) {
  // The file holds only an Include line and no PasswordAuthentication, so the search falls through
  // to the default of yes.
  ASSERT_EQ(0, Shell("mkdir -p '" + work_ + "/etc/ssh/sshd_config.d' && printf 'Include /etc/ssh/sshd_config.d/*.conf\\n' > '" +
                     work_ + "/etc/ssh/sshd_config'"));
  // One line is enough: the warning is printed before the first prompt, and the missing PIN ends
  // the run before the helper starts.
  PamRun run = Run("secure", "not it\n");
  EXPECT_TRUE(Says(run, "accepts passwords over SSH")) << run.output;
  // The temporary stream is destroyed at the end of this statement, so the file is written out
  // before the next run reads it.
  std::ofstream(work_ + "/etc/ssh/sshd_config.d/10-keys.conf") << "PasswordAuthentication no\n";
  run = Run("secure", "not it\n");
  EXPECT_FALSE(Says(run, "accepts passwords over SSH")) << run.output;
}

}  // namespace
}  // namespace Norvane::signin
