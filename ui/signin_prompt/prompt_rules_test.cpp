/*
 * Checks the prompt's rules, and the failure texts of verification_failure.h, by comparing results
 * with fixed expectations; no window or token is needed. Wider rules run through tables of cases
 * whose messages name the failing input. ApplyTokenWording takes no wording as an argument, so
 * tests that expect product words set them first with SetTokenWording.
 */
#include "ui/signin_prompt/prompt_rules.h"

#include <gtest/gtest.h>

#include "core/token/card/token_result.h"
#include "core/token/codec/text.h"
#include "ui/signin_prompt/verification_failure.h"

namespace Norvane {
namespace {

TEST(PromptRules, OnlyPinAnswerApprovalAndAnUnrestrictedOfflineUnlockAreSupported) {
  // 0x1D sets all four supported bits, while 0x02, 0x21 and 0x80 each carry one outside them. No
  // bits at all is accepted. The last three rows show that a restriction above zero stops only the
  // offline unlock, and that -1 counts as unrestricted.
  struct Case {
    uint8_t flags;
    int32_t restriction;
    bool supported;
  } cases[] = {
      {0x00, 0, true}, {0x01, 0, true},  {0x05, 0, true},  {0x1D, 0, true}, {0x02, 0, false},
      {0x21, 0, false}, {0x80, 0, false}, {0x10, 1, false}, {0x10, -1, true}, {0x08, 5, true},
  };
  // The flags are cast to int because a stream prints a uint8_t as a character.
  for (const Case& c : cases)
    EXPECT_EQ(VerificationSupported(c.flags, c.restriction), c.supported)
        << int(c.flags) << " restriction " << c.restriction;
}

TEST(PromptRules, NoTokenStatusNamesWhatToConnect) {
  // With this wording "USB token" becomes "Norvane" and "USB security token" becomes "Norvane
  // Token", so the expected texts differ from the literals in NoTokenStatus.
  ASSERT_TRUE(SetTokenWording("Norvane", "Norvane Token"));
  // Filter 3 alone would ask for a Master; the expected token overrides it.
  EXPECT_EQ(NoTokenStatus(true, 3), "Reconnect the expected Norvane in order to continue.");
  EXPECT_EQ(NoTokenStatus(false, 1), "Connect a Master or GrandMaster to continue.");
  EXPECT_EQ(NoTokenStatus(false, 2), "Please connect a GrandMaster to continue.");
  EXPECT_EQ(NoTokenStatus(false, 3), "Please connect a Master to continue.");
  EXPECT_EQ(NoTokenStatus(false, 5), "Please connect a user Norvane to continue.");
  EXPECT_EQ(NoTokenStatus(false, 0), "Please connect a Norvane Token to continue.");
  // 4 matches no case of the switch and gets the general request, just as 0 does.
  EXPECT_EQ(NoTokenStatus(false, 4), "Please connect a Norvane Token to continue.");
  EXPECT_EQ(StepStatus(PromptStep::ConnectLink, "vault.example.test"), "Connecting to server vault.example.test ...");
  // Only ConnectLink uses the host, so "x" must not show up.
  EXPECT_EQ(StepStatus(PromptStep::PendingChanges, "x"), "Please wait ...");
}

TEST(PromptRules, BlockBeatsWrongValueAndTheFewestTriesAreReported) {
  // The second row mixes its sources: the code comes from the blocked answer, the 3 tries from the
  // PIN. In the fifth neither side is blocked or wrong, so the PIN's code stands; in the sixth the
  // PIN passed with 0 and the answer's code comes through.
  struct Case {
    int32_t pin, pinTries, answer, answerTries;
    uint8_t flags;
    VerificationReport expected;
  } cases[] = {
      {kTokenVerifyFailed, 3, 0, 10, 0x01, {kTokenVerifyFailed, 3, "PIN"}},
      {kTokenVerifyFailed, 3, kTokenMethodBlocked, 10, 0x05, {kTokenMethodBlocked, 3, "PIN"}},
      {0, 10, kTokenVerifyFailed, 2, 0x05, {kTokenVerifyFailed, 2, "PIN"}},
      {0, 10, kTokenVerifyFailed, 1, 0x04, {kTokenVerifyFailed, 1, "password"}},
      {kTokenWrongData, 10, kTokenNotFound, 10, 0x05, {kTokenWrongData, 10, "PIN"}},
      {0, 10, kTokenDataNotFound, 10, 0x04, {kTokenDataNotFound, 10, "password"}},
  };
  for (const Case& c : cases) {
    const VerificationReport r = CombineVerification(c.pin, c.pinTries, c.answer, c.answerTries, c.flags);
    EXPECT_EQ(r.code, c.expected.code) << c.pin << "/" << c.answer;
    EXPECT_EQ(r.triesLeft, c.expected.triesLeft) << c.pin << "/" << c.answer;
    EXPECT_EQ(r.word, c.expected.word);
  }
}

TEST(PromptRules, OkNeedsThePinWhenAskedAndAnAnswerWhenShown) {
  // Fields left out keep their defaults, so answerShown is false here and the empty answer has no
  // effect.
  EXPECT_FALSE(OkButtonEnabled({.pinEmpty = true, .flagsToVerify = 0x01, .inputsActive = true}));
  EXPECT_TRUE(OkButtonEnabled({.pinEmpty = false, .flagsToVerify = 0x01, .inputsActive = true}));
  EXPECT_FALSE(OkButtonEnabled({.pinEmpty = false, .flagsToVerify = 0x01, .inputsActive = false}));
  // Approval only: OK without a PIN.
  EXPECT_TRUE(OkButtonEnabled({.pinEmpty = true, .flagsToVerify = 0x08, .inputsActive = true}));
  // A passing set of inputs; each copy below spoils one field, so a failure points to the
  // condition at fault.
  const OkButtonInputs answer{.pinEmpty = false, .flagsToVerify = 0x05, .answerShown = true, .inputsActive = true,
                              .answerEmpty = false, .questionSelected = true};
  EXPECT_TRUE(OkButtonEnabled(answer));
  OkButtonInputs noAnswer = answer;
  noAnswer.answerEmpty = true;
  EXPECT_FALSE(OkButtonEnabled(noAnswer));
  OkButtonInputs noQuestion = answer;
  noQuestion.questionSelected = false;
  EXPECT_FALSE(OkButtonEnabled(noQuestion));
}

TEST(PromptRules, ApprovalServerTakesOnlyAHostAndADecimalPort) {
  auto a = ApprovalServer("vault.example.test");
  // ASSERT rather than EXPECT, since reading through an empty optional is undefined.
  ASSERT_TRUE(a);
  EXPECT_EQ(a->host, "vault.example.test");
  EXPECT_EQ(a->port, 443);
  a = ApprovalServer("127.0.0.1:8443");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->port, 8443);
  // In order: nothing at all, no host, port zero, letters after the digits, a path after the port,
  // and a space in the host.
  for (const char* bad : {"", ":443", "host:0", "host:12ab", "host:443/path", "a b"})
    EXPECT_FALSE(ApprovalServer(bad)) << bad;
}

TEST(VerificationFailure, TextsByResultAndTries) {
  // Result 0 is success and gives no text, whatever the tries.
  EXPECT_EQ(VerificationFailureText(0, 3, "PIN"), "");
  EXPECT_EQ(VerificationFailureText(kTokenVerifyFailed, 3, "PIN"),
            "The PIN you specified was incorrect. There are 3 tries remaining.");
  EXPECT_EQ(VerificationFailureText(kTokenVerifyFailed, 1, "PIN"),
            "The PIN you specified was incorrect. There is 1 try remaining.");
  // The same result code reads differently by tries: 3 is plural, 1 singular, and 0 reports the
  // block instead of a count.
  EXPECT_EQ(VerificationFailureText(kTokenVerifyFailed, 0, "password"),
            "The password you specified was incorrect. The password is now blocked because it was entered wrong "
            "too many times.");
  EXPECT_EQ(VerificationFailureText(kTokenMethodBlocked, 0, "PIN"),
            "The PIN could not be verified because it is blocked.");
  ASSERT_TRUE(SetTokenWording("Norvane", "Norvane Token"));
  // A result that is neither a wrong value nor a block is told as a communication error, without
  // the word or the 10 tries.
  EXPECT_EQ(VerificationFailureText(kTokenWrongData, 10, "PIN"),
            "There was an error while communicating with the Norvane. Please try again.");
}

}  // namespace
}  // namespace Norvane
