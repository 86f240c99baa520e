// The account secret and password the token makes from a record's key set,
// on simulated tokens in rig readers (in process, and on the rig's pcscd).
#include <gtest/gtest.h>

#include <memory>
#include <string_view>

#include "core/token/card/key_references.h"
#include "core/token/session/token_session_test_support.h"
#include "signin/records/account_password.h"
#include "testing/key-model/key_model.h"
#include "testing/token-sim/key_store.h"

namespace Norvane::signin {
namespace {

using TokenSim::SimulatedTokenOnReader;
using TokenSim::TokenProfile;
using TokenSim::TokenState;

constexpr std::string_view kReaders[] = {"Norvane Rig 3 00 00", "Norvane Rig 3 00 01"};
constexpr char kPin[] = "2468";

// A personalised user token holding its own key, in reader i.
std::unique_ptr<SimulatedTokenOnReader> UserToken(size_t reader, uint32_t serial) {
  auto sim = std::make_unique<SimulatedTokenOnReader>(test::RigReader(kReaders, reader), TokenProfile{.serial = serial});
  sim->token().WithState([&](TokenState& s) {
    TokenSim::HoldKey(s, test::IdOf(TokenProfile{.serial = serial}), KeyModel::RandomKey());
    test::SetReference(s, kRefUserPin, test::Secret(kPin));
  });
  return sim;
}

struct TokenPassword : ::testing::Test {
  void SetUp() override {
    ASSERT_TRUE(test::HaveRigReaders(kReaders));
    sim = UserToken(0, 0x5160);
    ASSERT_NO_FATAL_FAILURE(test::InsertAndBind(*sim, token));
    ASSERT_EQ(kTokenOk, token.VerifyPin(test::Secret(kPin)));
    ASSERT_EQ(kTokenOk, token.CreateKeySet(keySet, nullptr));
  }
  void TearDown() override { token.Logout(); }

  std::unique_ptr<SimulatedTokenOnReader> sim;
  NrUsbToken token;
  KeySet keySet{};
};

TEST_F(TokenPassword, TheTokenMakesTheSamePasswordEveryTimeAndANewOneForNewRandom) {
  SecretBuffer secret, again;
  ASSERT_EQ(kTokenOk, UnwrapAccountSecret(token, keySet, secret));
  ASSERT_EQ(kAccountSecretSize, secret.size());
  ASSERT_EQ(kTokenOk, UnwrapAccountSecret(token, keySet, again));
  EXPECT_TRUE(secret.Equals(again.span()));

  SecretBuffer password, expected;
  ASSERT_EQ(kTokenOk, UnwrapAccountPassword(token, keySet, password));
  TokenSecretToPassword(secret, expected);
  EXPECT_TRUE(password.Equals(expected.span()));

  // The key set's protected value is what the secret comes from.
  KeySet rotated = keySet;
  ASSERT_EQ(kTokenOk, token.GetRandom(std::span<uint8_t>(rotated.data() + kKeySetSecretOffset, kKeySetSecretSize)));
  SecretBuffer other;
  ASSERT_EQ(kTokenOk, UnwrapAccountSecret(token, rotated, other));
  EXPECT_FALSE(secret.Equals(other.span()));

  // The stored form (trailing zeros cut, read back zero-padded) makes the same.
  AccountRecord record;
  record.hiddenCred = keySet;
  ASSERT_EQ(kTokenOk, UnwrapAccountPassword(token, record.hiddenCred, again));
  EXPECT_TRUE(again.Equals(password.span()));
}

TEST_F(TokenPassword, AnotherTokenOrABrokenKeySetMakesNone) {
  auto stranger = UserToken(1, 0x5161);
  NrUsbToken other;
  ASSERT_NO_FATAL_FAILURE(test::InsertAndBind(*stranger, other));
  ASSERT_EQ(kTokenOk, other.VerifyPin(test::Secret(kPin)));
  SecretBuffer secret;
  EXPECT_NE(kTokenOk, UnwrapAccountSecret(other, keySet, secret));
  EXPECT_TRUE(secret.empty());
  other.Logout();

  KeySet broken = keySet;
  broken[2] ^= 0x40;  // the magic word (little-endian: its family byte)
  EXPECT_EQ(kTokenBadKeySetMagic, UnwrapAccountSecret(token, broken, secret));
  EXPECT_TRUE(secret.empty());
}

}  // namespace
}  // namespace Norvane::signin
