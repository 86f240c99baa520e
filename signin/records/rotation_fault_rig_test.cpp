// Rotation of the token-made password with a failure at every step: PC/SC
// call N failing for every N, a refused change, a change that lands and
// then reports failure, and a commit the hive cannot take. After each run
// the account must still be signable: the password the record gives for
// sign-in is the one shadow holds.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <memory>
#include <string>
#include <string_view>

#include "core/token/card/key_references.h"
#include "core/token/session/token_session_test_support.h"
#include "signin/records/account_password.h"
#include "signin/records/rotation.h"
#include "signin/records/shadow_state.h"
#include "signin/records/test_hive.h"
#include "testing/key-model/key_model.h"
#include "testing/token-sim/inproc_rig.h"
#include "testing/token-sim/key_store.h"

namespace Norvane::signin {
namespace {

using TokenSim::SimulatedTokenOnReader;
using TokenSim::TokenProfile;
using TokenSim::TokenState;

constexpr std::string_view kReaders[] = {"Norvane Rig 3 00 00"};
constexpr char kPin[] = "2468";
constexpr uint32_t kSerial = 0x5170;

std::string Text(const SecretBuffer& b) { return std::string(b.view()); }

struct Rotation : ::testing::Test {
  void SetUp() override {
    ASSERT_TRUE(test::HaveRigReaders(kReaders));
    sim = std::make_unique<SimulatedTokenOnReader>(test::RigReader(kReaders, 0), TokenProfile{.serial = kSerial});
    sim->token().WithState([](TokenState& s) {
      TokenSim::HoldKey(s, test::IdOf(TokenProfile{.serial = kSerial}), KeyModel::RandomKey());
      test::SetReference(s, kRefUserPin, test::Secret(kPin));
    });
    ASSERT_NO_FATAL_FAILURE(test::InsertAndBind(*sim, token));
    ASSERT_EQ(kTokenOk, token.VerifyPin(test::Secret(kPin)));
    ASSERT_EQ(kTokenOk, token.CreateKeySet(first.hiddenCred, nullptr));
    first.description = "USB token - rotation";
    first.dupId = test::IdOf(TokenProfile{.serial = kSerial});
  }
  void TearDown() override {
    TokenSim::InprocRig().ResetCalls();
    token.Logout();
  }

  // A secured account as the secure road leaves it: record committed with
  // its fingerprint, shadow holding the token-made password.
  void Secure(SecretBuffer& password) {
    ASSERT_EQ(kAccountOk, OpenRecordPassword(token, "ann", first, password));
    hive.SetShadow("ann", Text(password));
    ASSERT_EQ(kStoreOk, StorePendingKeySet("ann", first, first.hiddenCred));
    ASSERT_EQ(kStoreOk, CommitPendingKeySet("ann"));
  }

  // The change a password stack makes: shadow gets the new password.
  PasswordChange Landing() {
    return [this](const SecretBuffer&, const SecretBuffer& next) {
      hive.SetShadow("ann", Text(next));
      return true;
    };
  }

  // Signable: the record is current and gives the password shadow holds.
  void ExpectSignable() {
    ASSERT_EQ(kTokenOk, token.VerifyPin(test::Secret(kPin)));
    AccountRecord record;
    ASSERT_EQ(kRecordCurrent, AccountRecordLoad("ann", record));
    SecretBuffer password;
    ASSERT_EQ(kAccountOk, OpenRecordPassword(token, "ann", record, password));
    EXPECT_EQ(ShadowAnswer::Yes, ShadowPasswordMatches("ann", password));
    // As root the sign-in settles an open rotation.
    ASSERT_EQ(kRecordCurrent, AccountRecordLoad("ann", record));
    EXPECT_FALSE(record.hasPending);
  }

  test::TestHive hive;
  std::unique_ptr<SimulatedTokenOnReader> sim;
  NrUsbToken token;
  AccountRecord first;
};

TEST_F(Rotation, EveryFailingPcscCallLeavesTheAccountSignable) {
  TokenSim::InprocPcsc& pcsc = TokenSim::InprocRig();
  int succeeded = 0;
  for (uint64_t n = 1;; ++n) {
    SCOPED_TRACE("failing call " + std::to_string(n));
    SecretBuffer password;
    ASSERT_NO_FATAL_FAILURE(Secure(password));
    const SecretBuffer before = password.Clone();
    AccountRecord record;
    ASSERT_EQ(kRecordCurrent, AccountRecordLoad("ann", record));

    pcsc.ResetCalls();
    pcsc.FailCall(n, SCARD_E_COMM_DATA_LOST);
    const AccountResult r = RotateAccountPassword(token, "ann", record, password, Landing());
    const bool faulted = pcsc.Calls() >= n;
    pcsc.ResetCalls();

    if (r == kAccountOk) {
      ++succeeded;
      EXPECT_FALSE(password.Equals(before.span()));
      EXPECT_EQ(ShadowAnswer::Yes, ShadowPasswordMatches("ann", password));
    } else {
      EXPECT_TRUE(r == kAccountFailure || r == kAccountNoPermission) << r;
      EXPECT_TRUE(password.Equals(before.span())) << "the old password stays the caller's";
    }
    ASSERT_NO_FATAL_FAILURE(ExpectSignable());
    if (!faulted) break;
  }
  EXPECT_GT(succeeded, 0) << "the run without a fault succeeds";
}

TEST_F(Rotation, FailuresOfTheChangeAndTheCommit) {
  struct Case {
    const char* what;
    bool lands;          // shadow gets the new password
    bool reports;        // the change reports success
    bool lockHive;       // the commit cannot write
    AccountResult result;
    bool newPassword;    // the caller's password afterwards is the new one
  };
  const Case cases[] = {
      {"refused before it lands", false, false, false, kAccountNoPermission, false},
      {"lands, then reports failure", true, false, false, kAccountNoPermission, false},
      {"lands, commit not written", true, true, true, kAccountFailure, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SecretBuffer password;
    ASSERT_NO_FATAL_FAILURE(Secure(password));
    const SecretBuffer before = password.Clone();
    AccountRecord record;
    ASSERT_EQ(kRecordCurrent, AccountRecordLoad("ann", record));

    sqlite3* lock = nullptr;
    const PasswordChange change = [&](const SecretBuffer&, const SecretBuffer& next) {
      if (c.lands) hive.SetShadow("ann", Text(next));
      if (c.lockHive) {
        // Another writer holds the hive past the store's wait.
        EXPECT_EQ(SQLITE_OK, sqlite3_open((hive.machine() + "/registry.db").c_str(), &lock));
        EXPECT_EQ(SQLITE_OK, sqlite3_exec(lock, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr));
      }
      return c.reports;
    };
    EXPECT_EQ(c.result, RotateAccountPassword(token, "ann", record, password, change));
    if (lock) {
      sqlite3_exec(lock, "ROLLBACK", nullptr, nullptr, nullptr);
      sqlite3_close(lock);
    }
    EXPECT_EQ(c.newPassword, !password.Equals(before.span()));
    ASSERT_NO_FATAL_FAILURE(ExpectSignable());
  }
}

}  // namespace
}  // namespace Norvane::signin
