/*
 * Runs the PIN dialog modally against a simulated token and checks what the holder sees, what ends
 * up on the token, which events are logged and what the caller's PIN buffer receives. A test
 * queues page steps and message-box answers on a DialogScript before it opens the dialog; a step
 * then types, presses OK and pumps events through Settle until the worker's run is over. Message
 * boxes take the queued answers in order and are recorded, so their texts are compared after the
 * dialog has returned. Registration requests land in the world's recording channel, except in the
 * tests that put the real client channel against a server simulator.
 */
#include "ui/personalize_pin_dialog/personalize_pin_dialog.h"

#include <gtest/gtest.h>
#include <wx/msgdlg.h>
#include <wx/textctrl.h>

#include <chrono>
#include <future>
#include <memory>
#include <thread>

#include "core/net/management_policy.h"
#include "core/net/nrv_connection.h"
#include "core/net/relay_test_support.h"
#include "core/token/programming/master_token_test_support.h"
#include "core/token/session/token_session_test_support.h"
#include "platform/utf8.h"
#include "platform/win32_errors.h"
#include "ui/texts/texts.h"
#include "testing/dialog-script/dialog_controls.h"
#include "testing/dialog-script/dialog_script.h"
#include "testing/server-sim/server_sim.h"
#include "ui/personalize_pin_dialog/personalize_pin_test_support.h"
#include "ui/policy/policy_events.h"
#include "ui/policy/policy_values.h"

namespace Norvane {
namespace {

using Dlg = CPersonalizePinDlg;
using testing::DialogScript;
using namespace testing::dialog_controls;

constexpr char kName[] = "Dana Reyes";
// Four characters, the shortest length the dialog takes. It has to differ from kOldPin, because a
// change to the same PIN is refused.
constexpr char kPin[] = "4821";
constexpr char kOldPin[] = "1357";
constexpr char kStandAlone[] =
    "You are about to personalize this @ in stand alone mode. If you continue, there will be no way to "
    "recover your credentials if you forget your PIN.\n\nAre you sure you would like to continue?";
constexpr char kRegisterOffer[] =
    "This @ has not been registered to a Master token for PIN recovery. If you have a Master, cancel this "
    "process and register to that Master first. If you have no Master, you should register online with "
    "Norvane.\n\nWould you like to register this token online with Norvane now?";
constexpr char kPolicyFailed[] =
    "There was an error while applying a management policy to this @. Please verify your network "
    "connection is up and try again later.";
constexpr char kTokenGone[] =
    "The security token can no longer be found. Please verify that your token is connected and installed then try "
    "again.";
// An upper bound for waiting, not a delay: pumping stops as soon as its condition holds. It must
// stay well above the slowest run, which retries for five seconds or more.
constexpr std::chrono::seconds kPatience{60};

// The reference cast throws std::bad_cast when the open dialog is of another class, so a step that
// meets the wrong dialog fails at once.
Dlg& Of(wxDialog& d) { return dynamic_cast<Dlg&>(d); }
void EnterPins(wxDialog& d, const std::string& pin, const std::string& confirmation) {
  Type(d, Dlg::kNewPinBox, pin);
  Type(d, Dlg::kConfirmPinBox, confirmation);
}
// Until the run has ended and its page shows (or the dialog has ended).
bool Settle(wxDialog& d) {
  // A stopped worker alone is not enough: the window thread notices it at its next poll and only
  // then reports the result and enables OK again. IsModal is tested first because a finished run
  // may have ended the dialog. Boxes reporting the outcome are shown and answered inside this
  // pumping.
  return DialogScript::PumpUntil(
      [&] { return !d.IsModal() || (!Of(d).WorkerRunning() && d.FindWindow(wxID_OK)->IsEnabled()); }, kPatience);
}
// The text with the token's kind as messages name it in place of '@'.
std::string Worded(std::string text, const std::string& label) {
  // Replaces the first '@' only. The text must contain one, since replace throws std::out_of_range
  // when find returns npos.
  text.replace(text.find('@'), 1, label);
  return text;
}
std::string Focused(wxDialog& d) {
  wxWindow* w = FocusedControl(d);
  return w ? std::to_string(w->GetId()) : "none";
}

class PersonalizePinTest : public ::testing::Test {
 protected:
  // At 96 DPI the layout is unscaled, so tests can compare plain pixel figures such as the row
  // pitch of 26. TearDown lifts the override for later tests.
  void SetUp() override { SetDpiForTesting(96); }
  void TearDown() override { SetDpiForTesting(std::nullopt); }

  std::string Label() { return WideToUtf8(TokenTypeWording(world_.Info().typeName)); }
  // The result tells whether the PIN was set, not which button ended the dialog: ERROR_SUCCESS
  // also comes back when the holder cancels after a successful PIN run, and
  // kCancelledReportNothing when the token was left without the change.
  uint32_t Run(SecretBuffer* pin, bool expired = false) {
    return world_.gui().RunPersonalizePinDialog(pin, expired, nullptr);
  }

  test::PinDialogWorld world_;
};

TEST_F(PersonalizePinTest, FirstPersonalisationStandAloneWithTheAccountPage) {
  SecretBuffer pin;
  DialogScript script(kPatience);
  script.Step([&](wxDialog& d) {
    EXPECT_EQ(d.GetTitle(), "Personalize " + world_.tokenIdText());
    EXPECT_FALSE(Shown(d, Dlg::kOldPinBox));
    EXPECT_TRUE(Shown(d, Dlg::kNameBox));
    EXPECT_FALSE(Shown(d, Dlg::kComplexityLink));
    EXPECT_EQ(Focused(d), std::to_string(Dlg::kNameBox));
    // The focused box's cue, hidden by GTK, shows above it.
    ASSERT_NE(FocusLabel(&d), nullptr);
    EXPECT_TRUE(FocusLabel(&d)->IsShown());
    EXPECT_EQ(FocusLabel(&d)->GetLabel(), static_cast<wxTextCtrl*>(Control(d, Dlg::kNameBox))->GetHint());
    EXPECT_LE(FocusLabel(&d)->GetRect().GetBottom(), Control(d, Dlg::kNameBox)->GetPosition().y);
    // Empty boxes only move the focus.
    Ok(d);
    EXPECT_EQ(Focused(d), std::to_string(Dlg::kNameBox));
    Type(d, Dlg::kNameBox, kName);
    Ok(d);
    EXPECT_EQ(Focused(d), std::to_string(Dlg::kNewPinBox));
    EnterPins(d, kPin, kPin);
    // Offered online registration: No, then stand-alone: Yes.
    Ok(d);
    ASSERT_TRUE(Settle(d));
    ASSERT_EQ(Of(d).Step(), Dlg::kStepAccount);
    EXPECT_TRUE(Shown(d, Dlg::kEmailBox));
    EXPECT_EQ(Value(d, Dlg::kCountryCodeBox), "+1");
    EXPECT_EQ(Focused(d), std::to_string(Dlg::kEmailBox));
    EXPECT_EQ(FocusLabel(&d)->GetLabel(), static_cast<wxTextCtrl*>(Control(d, Dlg::kEmailBox))->GetHint());
    ASSERT_TRUE(Shown(d, Dlg::kRecoveryLink));
    static_cast<TextControl*>(Control(d, Dlg::kRecoveryLink))->ActivateLink(0, false);

    Type(d, Dlg::kEmailBox, "dana@example.test");
    Type(d, Dlg::kVerifyEmailBox, "dana@example.tst");
    Ok(d);  // the addresses differ
    // A mismatch empties both address boxes, so both are typed again below. The dialog stays on
    // the account page and starts no run.
    EXPECT_EQ(Value(d, Dlg::kEmailBox), "");
    EXPECT_EQ(Value(d, Dlg::kVerifyEmailBox), "");
    Type(d, Dlg::kEmailBox, "dana@example.test");
    Type(d, Dlg::kVerifyEmailBox, "dana@example.test");
    // Typed without the plus sign; the number stored on the token is still expected as "+44 20
    // 7946 0000".
    Type(d, Dlg::kCountryCodeBox, "44");
    Type(d, Dlg::kPhoneBox, "20 7946 0000");
    Ok(d);
    ASSERT_TRUE(Settle(d));
    EXPECT_FALSE(d.IsModal());
  });
  // In order of appearance: No to online registration, Yes to going on stand-alone, then the
  // acknowledgement of the differing addresses.
  script.AnswerBox(wxID_NO).AnswerBox(wxID_YES).AnswerBox();
  ASSERT_EQ(Run(&pin), ERROR_SUCCESS);
  ASSERT_EQ(script.Boxes().size(), 3u);
  EXPECT_EQ(script.Boxes()[0].text, Worded(kRegisterOffer, Label()));
  EXPECT_EQ(script.Boxes()[0].icon, wxICON_INFORMATION);
  EXPECT_EQ(script.Boxes()[1].text, Worded(kStandAlone, Label()));
  EXPECT_EQ(script.Boxes()[1].icon, wxICON_WARNING);
  EXPECT_EQ(script.Boxes()[2].text, "The email addresses you entered are not the same. Please try again.");
  EXPECT_TRUE(world_.channel().policies.empty());
  EXPECT_EQ(world_.opened(), std::vector<std::string>{"https://portal.norvane.test/recover?id=" + world_.tokenIdText()});

  EXPECT_EQ(pin.view(), kPin);
  EXPECT_EQ(world_.Verify(kPin), kTokenOk);
  EXPECT_EQ(world_.Description(), kName);
  EXPECT_EQ(world_.ContactEmail(), "dana@example.test");
  EXPECT_EQ(world_.ContactPhone(), "+44 20 7946 0000");
  // Two runs succeeded, the PIN page's and the account page's, yet one event is expected: storing
  // the contact data logs nothing of its own.
  ASSERT_EQ(world_.events().size(), 1u);
  EXPECT_EQ(world_.events()[0].id, kEventTokenPersonalized);
  // The status text of the token as it now reads.
  EXPECT_EQ(world_.events()[0].strings,
            (std::vector<std::string>{world_.tokenIdText(), world_.Info().typeName + " - " + kName}));
}

TEST_F(PersonalizePinTest, PinChangeOnAPersonalisedToken) {
  world_.Personalise(kName, kOldPin);
  SecretBuffer pin;
  DialogScript script(kPatience);
  script.Step([&](wxDialog& d) {
    ASSERT_TRUE(Of(d).ChangeMode());
    EXPECT_TRUE(Shown(d, Dlg::kOldPinBox));
    // In change mode the name is shown for information and can't be edited, so focus starts on the
    // old PIN instead.
    EXPECT_EQ(Value(d, Dlg::kNameBox), kName);
    EXPECT_FALSE(static_cast<wxTextCtrl*>(Control(d, Dlg::kNameBox))->IsEditable());
    EXPECT_EQ(Focused(d), std::to_string(Dlg::kOldPinBox));
    // The row pitch is 26 with the old-PIN box.
    EXPECT_EQ(Control(d, Dlg::kNewPinBox)->GetPosition().y - Control(d, Dlg::kOldPinBox)->GetPosition().y, 26);
    Type(d, Dlg::kOldPinBox, kOldPin);
    EnterPins(d, kPin, kPin);
    Ok(d);
    ASSERT_TRUE(Settle(d));
    EXPECT_FALSE(d.IsModal());
  });
  ASSERT_EQ(Run(&pin), ERROR_SUCCESS);
  EXPECT_TRUE(script.Boxes().empty());
  EXPECT_EQ(pin.view(), kPin);
  EXPECT_EQ(world_.Verify(kPin), kTokenOk);
  EXPECT_EQ(world_.Description(), kName);  // no name was sent
  // This token has no Master either, but a PIN change skips the registration step: no question is
  // asked and no server contacted.
  EXPECT_TRUE(world_.channel().connects.empty());
  ASSERT_EQ(world_.events().size(), 1u);
  EXPECT_EQ(world_.events()[0].id, kEventPinChanged);
  EXPECT_EQ(world_.events()[0].strings, std::vector<std::string>{world_.tokenIdText()});
}

TEST_F(PersonalizePinTest, ExpiredPinNoticeFirstThenTheSamePinIsRefused) {
  world_.Personalise(kName, kOldPin);
  SecretBuffer pin;
  DialogScript script(kPatience);
  // Queued ahead of the step because the expiry notice appears before the page can be used.
  script.AnswerBox();
  script.Step([&](wxDialog& d) {
    Type(d, Dlg::kOldPinBox, kOldPin);
    EnterPins(d, kOldPin, kOldPin);
    Ok(d);
    // The equal PINs are caught on the window thread before a worker starts, so the refusal costs
    // no PIN try on the token.
    EXPECT_FALSE(Of(d).WorkerRunning());
    EXPECT_EQ(Value(d, Dlg::kNewPinBox), "");
    EXPECT_EQ(Value(d, Dlg::kConfirmPinBox), "");
    EXPECT_EQ(Focused(d), std::to_string(Dlg::kNewPinBox));
    // Only the new PIN is typed again. The old-PIN box kept its text, otherwise the following run
    // would fail.
    EnterPins(d, kPin, kPin);
    Ok(d);
    ASSERT_TRUE(Settle(d));
  });
  script.AnswerBox();
  ASSERT_EQ(Run(&pin, true), ERROR_SUCCESS);
  ASSERT_EQ(script.Boxes().size(), 2u);
  EXPECT_EQ(script.Boxes()[0].text,
            "The PIN on this token has expired and must be changed in order to continue. The system administrator "
            "requires that your PIN be changed every 182 days.");
  EXPECT_EQ(script.Boxes()[0].icon, wxICON_WARNING);
  EXPECT_EQ(script.Boxes()[1].text,
            "The new PIN you entered is the same as your old PIN. Please use a different PIN in order to continue. ");
  EXPECT_EQ(world_.Verify(kPin), kTokenOk);
  EXPECT_EQ(pin.view(), kPin);
}

TEST_F(PersonalizePinTest, PolicyChecksComeBeforeTheToken) {
  // The policy allows 12 characters but the token takes 8, and the smaller limit has to win: the
  // nine-character PIN below passes the policy's maximum and is still refused.
  world_.SetPolicyNumber(kPolicyPinMaxLength, 12);
  world_.SetPolicyText(kPolicyPinComplexityMessage, u"Use 6 to 8 characters.\\nMix letters and digits.");
  // Switches the registration step off, so the recorded boxes come from the PIN checks alone.
  world_.SetPolicyNumber(kPolicyMasterTokenManagement, 0);
  DialogScript script(kPatience);
  script.Step([&](wxDialog& d) {
    // The token's limit is told where the PIN is chosen.
    ASSERT_TRUE(Shown(d, Dlg::kPinLimitNotice));
    EXPECT_EQ(Control(d, Dlg::kPinLimitNotice)->GetLabel(),
              "A USB token takes a PIN of at most 8 characters, even where the PIN rules allow more.");
    ASSERT_TRUE(Shown(d, Dlg::kComplexityLink));
    EXPECT_FALSE(Shown(d, Dlg::kComplexityText));
    const int height = d.GetClientSize().y;
    static_cast<TextControl*>(Control(d, Dlg::kComplexityLink))->ActivateLink(0, false);
    EXPECT_TRUE(Shown(d, Dlg::kComplexityText));
    EXPECT_GE(Control(d, Dlg::kComplexityText)->GetSize().y, 28);  // two lines at least
    // The dialog grows by exactly the height of the unfolded text and, after the second click,
    // returns to its first height, so repeated clicks don't make the size drift.
    EXPECT_EQ(d.GetClientSize().y, height + Control(d, Dlg::kComplexityText)->GetSize().y);
    EXPECT_EQ(Control(d, Dlg::kComplexityLink)->GetLabel(), "<a>Click here to hide PIN complexity requirements</a>");
    static_cast<TextControl*>(Control(d, Dlg::kComplexityLink))->ActivateLink(0, false);
    EXPECT_FALSE(Shown(d, Dlg::kComplexityText));
    EXPECT_EQ(d.GetClientSize().y, height);

    Type(d, Dlg::kNameBox, kName);
    // Each pair fails one check: "123" is below the minimum of 4, nine digits are above 8, and
    // "4821" against "4822" has a valid length but differs. Both boxes are typed anew every time
    // because a refusal empties them.
    for (auto [pin, confirmation] : {std::pair{"123", "123"}, std::pair{"123456789", "123456789"},
                                     std::pair{"4821", "4822"}}) {
      EnterPins(d, pin, confirmation);
      Ok(d);
      EXPECT_FALSE(Of(d).WorkerRunning());
      EXPECT_EQ(Value(d, Dlg::kNewPinBox), "");
    }
    Cancel(d);
  });
  script.AnswerBox().AnswerBox().AnswerBox();
  SecretBuffer pin;
  EXPECT_EQ(Run(&pin), kCancelledReportNothing);
  ASSERT_EQ(script.Boxes().size(), 3u);
  EXPECT_EQ(script.Boxes()[0].text, "The new PIN you entered is too short. It must be at least 4 characters long.");
  EXPECT_EQ(script.Boxes()[1].text, "The new PIN you entered is too long. It must be no more than 8 characters long.");
  EXPECT_EQ(script.Boxes()[2].text, "The new PINs you entered are not the same. Please try again.");
  // A cancelled dialog must leave the caller's buffer empty, although PINs were typed and refused.
  EXPECT_TRUE(pin.empty());
  EXPECT_TRUE(world_.events().empty());
  EXPECT_FALSE(world_.Info().personalized);
}

TEST_F(PersonalizePinTest, RegistrationPolicyIsAskedForBeforeThePinWithoutAQuestion) {
  world_.SetPolicyText(kPolicyRegistrationPolicy, u"0A-00-00-00-07-01");
  world_.SetPolicyText(kPolicyManagementServer, u"manage.example.test");
  world_.SetPolicyNumber(kPolicyManagementServerPort, 8443);
  // With the recovery setup skipped, the dialog ends after the PIN run, so one OK completes the
  // test.
  world_.SetPolicyNumber(kPolicySkipRecoverySetup, 1);
  SecretBuffer pin;
  DialogScript script(kPatience);
  script.Step([&](wxDialog& d) {
    Type(d, Dlg::kNameBox, kName);
    EnterPins(d, kPin, kPin);
    Ok(d);
    ASSERT_TRUE(Settle(d));
    EXPECT_FALSE(d.IsModal());  // SkipRecoverySetup: no account page
  });
  ASSERT_EQ(Run(&pin), ERROR_SUCCESS);
  EXPECT_TRUE(script.Boxes().empty());
  EXPECT_EQ(world_.channel().connects, std::vector<std::string>{"manage.example.test:8443"});
  EXPECT_EQ(world_.channel().policies, std::vector<std::string>{"0A-00-00-00-07-01"});
  // The channel notes at the moment of the request whether the token still lacks a PIN. This
  // proves the order, which the final state of the token could not show.
  EXPECT_EQ(world_.channel().pinUnsetAtRequest, std::vector<bool>{true});
  EXPECT_EQ(world_.Verify(kPin), kTokenOk);
  ASSERT_EQ(world_.events().size(), 1u);
  EXPECT_EQ(world_.events()[0].id, kEventTokenPersonalized);
}

TEST_F(PersonalizePinTest, OnlineRegistrationRetriesWhileTheServerIsNotReadyThenFails) {
  world_.SetPolicyNumber(kPolicySkipRecoverySetup, 1);
  // Five "not ready" answers use up all attempts of the first run. The sixth answer is left for
  // the second OK.
  for (int i = 0; i < 5; ++i) world_.channel().answers.push_back({kPolicyNotReady, 0});
  world_.channel().answers.push_back({ERROR_SUCCESS, 0});
  SecretBuffer pin;
  DialogScript script(kPatience);
  script.Step([&](wxDialog& d) {
    Type(d, Dlg::kNameBox, kName);
    EnterPins(d, kPin, kPin);
    const auto started = std::chrono::steady_clock::now();
    Ok(d);  // Yes: register online
    ASSERT_TRUE(Settle(d));
    // Five attempts have four pauses of a second between them, hence at least 4 seconds. The
    // test's channel itself answers without a wait.
    EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::seconds(4));
    ASSERT_TRUE(d.IsModal());
    EXPECT_EQ(Of(d).Step(), Dlg::kStepPin);
    EXPECT_EQ(Value(d, Dlg::kNewPinBox), kPin);  // typed values stay
    Ok(d);  // asked again; the server answers now
    ASSERT_TRUE(Settle(d));
    EXPECT_FALSE(d.IsModal());
  });
  // The offer is made again on the second OK, since the failed run left the token unregistered:
  // Yes, acknowledgement of the failure, Yes.
  script.AnswerBox(wxID_YES).AnswerBox().AnswerBox(wxID_YES);
  ASSERT_EQ(Run(&pin), ERROR_SUCCESS);
  ASSERT_EQ(script.Boxes().size(), 3u);
  EXPECT_EQ(script.Boxes()[1].text, Worded(kPolicyFailed, Label()));
  EXPECT_EQ(script.Boxes()[1].icon, wxICON_WARNING);
  EXPECT_EQ(world_.channel().policies, std::vector<std::string>(6, "0A-00-00-00-00-01"));
  // Six requests but two connections: a run connects once and repeats its request over that
  // connection.
  EXPECT_EQ(world_.channel().connects.size(), 2u);
  EXPECT_EQ(world_.channel().connects[0], "manage.norvane.test:443");
  EXPECT_EQ(world_.Verify(kPin), kTokenOk);
}

TEST_F(PersonalizePinTest, AnUnappliedPolicyLeavesThePinUnset) {
  world_.SetPolicyText(kPolicyRegistrationPolicy, u"0A-00-00-00-07-01");
  // The request itself succeeds, but the second value is not zero and so counts as a failed
  // registration. The run must stop there, before it sets the PIN.
  world_.channel().answers.push_back({ERROR_SUCCESS, 3});
  DialogScript script(kPatience);
  script.Step([&](wxDialog& d) {
    Type(d, Dlg::kNameBox, kName);
    EnterPins(d, kPin, kPin);
    Ok(d);
    ASSERT_TRUE(Settle(d));
    EXPECT_EQ(Of(d).Step(), Dlg::kStepPin);
    Cancel(d);
  });
  script.AnswerBox();
  SecretBuffer pin;
  EXPECT_EQ(Run(&pin), kCancelledReportNothing);
  ASSERT_EQ(script.Boxes().size(), 1u);
  EXPECT_EQ(script.Boxes()[0].text, Worded(kPolicyFailed, Label()));
  EXPECT_FALSE(world_.Info().personalized);
  EXPECT_TRUE(world_.events().empty());
}

TEST_F(PersonalizePinTest, AnotherServerAsksTheStandAloneQuestionOnly) {
  // Naming another management server without a registration policy removes the online offer. What
  // remains is the stand-alone question, and No keeps the holder on the PIN page with no run
  // started.
  world_.SetPolicyText(kPolicyManagementServer, u"manage.example.test");
  DialogScript script(kPatience);
  script.Step([&](wxDialog& d) {
    Type(d, Dlg::kNameBox, kName);
    EnterPins(d, kPin, kPin);
    Ok(d);  // No: stays
    EXPECT_FALSE(Of(d).WorkerRunning());
    EXPECT_EQ(Of(d).Step(), Dlg::kStepPin);
    Cancel(d);
  });
  script.AnswerBox(wxID_NO);
  EXPECT_EQ(Run(nullptr), kCancelledReportNothing);
  ASSERT_EQ(script.Boxes().size(), 1u);
  EXPECT_EQ(script.Boxes()[0].text, Worded(kStandAlone, Label()));
  EXPECT_FALSE(world_.Info().personalized);
}

TEST_F(PersonalizePinTest, WrongOldPinCountsDownTheTries) {
  world_.Personalise(kName, kOldPin);
  // Three wrong entries walk the counter down 3, 2, 1, 0, which yields the texts for "2 tries", "1
  // try" and the blocked PIN.
  world_.SetPinTries(3);
  DialogScript script(kPatience);
  script.Step([&](wxDialog& d) {
    for (int i = 0; i < 3; ++i) {
      Type(d, Dlg::kOldPinBox, "9999");
      EnterPins(d, kPin, kPin);
      Ok(d);
      ASSERT_TRUE(Settle(d));
      // Only the rejected old PIN is cleared. The new PIN stays, so the holder has one box to fill
      // again.
      EXPECT_EQ(Value(d, Dlg::kOldPinBox), "");
      EXPECT_EQ(Value(d, Dlg::kNewPinBox), kPin);
    }
    // The right PIN is now refused too, because the token is blocked. This gives the fourth box,
    // whose text differs from the one shown when the last try was used up.
    Type(d, Dlg::kOldPinBox, kOldPin);
    Ok(d);
    ASSERT_TRUE(Settle(d));
    Cancel(d);
  });
  script.AnswerBox().AnswerBox().AnswerBox().AnswerBox();
  EXPECT_EQ(Run(nullptr), kCancelledReportNothing);
  ASSERT_EQ(script.Boxes().size(), 4u);
  EXPECT_EQ(script.Boxes()[0].text, "The specified PIN was incorrect. There are 2 tries remaining.");
  EXPECT_EQ(script.Boxes()[1].text, "The specified PIN was incorrect. There is 1 try remaining.");
  EXPECT_EQ(script.Boxes()[2].text,
            "The specified PIN was incorrect. The PIN is now blocked because it was entered wrong too many times.");
  EXPECT_EQ(script.Boxes()[3].text, "The PIN on this token has been blocked and cannot be used.");
}

TEST_F(PersonalizePinTest, CancelDuringASuccessfulRunKeepsThePin) {
  world_.SetPolicyText(kPolicyRegistrationPolicy, u"0A-00-00-00-07-01");
  // The "not ready" answer makes the run pause before its next attempt, which leaves time to press
  // Cancel while the worker is still busy.
  world_.channel().answers.push_back({kPolicyNotReady, 0});  // a second of retrying
  SecretBuffer pin;
  DialogScript script(kPatience);
  script.Step([&](wxDialog& d) {
    Type(d, Dlg::kNameBox, kName);
    EnterPins(d, kPin, kPin);
    Ok(d);
    ASSERT_TRUE(Of(d).WorkerRunning());
    EXPECT_FALSE(d.FindWindow(wxID_OK)->IsEnabled());
    Cancel(d);
    // Cancel can't interrupt token work. It is recorded and its button disabled, while the dialog
    // stays modal until the run has ended.
    EXPECT_FALSE(d.FindWindow(wxID_CANCEL)->IsEnabled());
    EXPECT_TRUE(d.IsModal());
    // No further click is made: the dialog closes by itself once the run is over, and skips the
    // account page that would otherwise follow.
    ASSERT_TRUE(DialogScript::PumpUntil([&] { return !d.IsModal(); }, kPatience));
  });
  // The PIN was set before the dialog closed, so the caller must be told of success and given the
  // PIN; a reported cancel would leave it unaware of the change.
  ASSERT_EQ(Run(&pin), ERROR_SUCCESS);
  EXPECT_TRUE(script.Boxes().empty());
  EXPECT_EQ(pin.view(), kPin);
  ASSERT_EQ(world_.events().size(), 1u);
  EXPECT_EQ(world_.events()[0].id, kEventTokenPersonalized);
}

TEST_F(PersonalizePinTest, NoRegistrationStepWhereNoneBelongs) {
  world_.SetPolicyText(kPolicyRegistrationPolicy, u"0A-00-00-00-07-01");
  // Takes precedence over the registration policy set above: with Master management at 0, neither
  // a question nor a connection is expected, even though a policy id is present.
  world_.SetPolicyNumber(kPolicyMasterTokenManagement, 0);
  world_.SetPolicyNumber(kPolicySkipRecoverySetup, 1);
  DialogScript script(kPatience);
  script.Step([&](wxDialog& d) {
    Type(d, Dlg::kNameBox, kName);
    EnterPins(d, kPin, kPin);
    Ok(d);
    ASSERT_TRUE(Settle(d));
  });
  EXPECT_EQ(Run(nullptr), ERROR_SUCCESS);
  EXPECT_TRUE(script.Boxes().empty());
  EXPECT_TRUE(world_.channel().connects.empty());
}

TEST_F(PersonalizePinTest, NoTokenNoDialog) {
  world_.RemoveToken();
  DialogScript script(kPatience);
  // No page step is queued, because the missing token is reported in a box and the call returns
  // without a dialog to work in.
  script.AnswerBox();
  EXPECT_EQ(Run(nullptr), 2u);
  ASSERT_EQ(script.Boxes().size(), 1u);
  EXPECT_EQ(script.Boxes()[0].text, kTokenGone);
}

TEST_F(PersonalizePinTest, TokenGoneDuringTheDialog) {
  world_.SetPolicyNumber(kPolicyMasterTokenManagement, 0);
  DialogScript script(kPatience);
  script.Step([&](wxDialog& d) {
    // Removed after the dialog opened and before OK, so the loss is met by the worker and not by
    // the check made before opening. The dialog reports it and stays on the PIN page.
    world_.RemoveToken();
    Type(d, Dlg::kNameBox, kName);
    EnterPins(d, kPin, kPin);
    Ok(d);
    ASSERT_TRUE(Settle(d));
    EXPECT_EQ(Of(d).Step(), Dlg::kStepPin);
    Cancel(d);
  });
  script.AnswerBox();
  EXPECT_EQ(Run(nullptr), kCancelledReportNothing);
  ASSERT_EQ(script.Boxes().size(), 1u);
  EXPECT_EQ(script.Boxes()[0].text, kTokenGone);
}

TEST_F(PersonalizePinTest, LeavingTheAccountPageKeepsThePin) {
  SecretBuffer pin;
  DialogScript script(kPatience);
  script.Step([&](wxDialog& d) {
    Type(d, Dlg::kNameBox, kName);
    EnterPins(d, kPin, kPin);
    Ok(d);
    ASSERT_TRUE(Settle(d));
    ASSERT_EQ(Of(d).Step(), Dlg::kStepAccount);
    // Cancelling here gives up only the contact data. The PIN from the first run stands, so the
    // result is success, the buffer is filled and the event is logged.
    Cancel(d);
  });
  script.AnswerBox(wxID_NO).AnswerBox(wxID_YES);
  ASSERT_EQ(Run(&pin), ERROR_SUCCESS);
  EXPECT_EQ(pin.view(), kPin);
  EXPECT_EQ(world_.Verify(kPin), kTokenOk);
  EXPECT_EQ(world_.ContactEmail(), "");
  ASSERT_EQ(world_.events().size(), 1u);
  EXPECT_EQ(world_.events()[0].id, kEventTokenPersonalized);
}

// The server client's channel, against the server simulator.
TEST(RegistrationChannel, ReachesTheManagementServer) {
  // Keeps proxy settings of the environment from diverting the requests meant for the local
  // simulator.
  testing::ScopedNoProxy noProxy;
  auto server = std::make_unique<testing::ServerSim>();
  // Read while the server lives, because the second request goes to the same port after the server
  // is gone.
  const uint16_t port = server->port();
  ASSERT_NE(port, 0);
  NrUsbToken token;
  // The exchange runs to its end: the server holds no such policy.
  EXPECT_EQ(RequestRegistrationPolicy(token, "0A-00-00-00-07-01", "127.0.0.1", port), kPolicyNotApplied);
  // Destroying the simulator closes its listening port. The request after it may fail with
  // whatever network error the system gives, so the test only rules out success.
  server.reset();
  EXPECT_NE(RequestRegistrationPolicy(token, "0A-00-00-00-07-01", "127.0.0.1", port), ERROR_SUCCESS)
      << "nothing listens there any more";
}

// Online registration against the server simulator: a Master on a second
// session applies the policy through the relay while the dialog waits.
class OnlineRegistrationTest : public PersonalizePinTest {
 protected:
  static constexpr char kMasterReader[] = "Norvane Rig 3 00 01";
  static constexpr char kMasterPin[] = "9753";

  void SetUp() override {
    PersonalizePinTest::SetUp();
    ASSERT_NE(server_.port(), 0);
    // The Master must be in place and its PIN verified before the policy is sealed with it. A
    // failed ASSERT inside the helper returns from the helper alone; this wrapper makes SetUp stop
    // as well.
    ASSERT_NO_FATAL_FAILURE(InsertMaster());
    // A registration policy the Master sealed, stored on the server.
    ManagementPolicy policy;
    policy.name = "Onboarding";
    policy.request.operation = kProgramRegister;
    std::vector<uint8_t> sealed;
    ASSERT_EQ(SealManagementPolicy(masterToken_, policy, sealed), ERROR_SUCCESS);
    {
      // The server's own threads use these items too, so the policy is stored under their mutex.
      std::lock_guard lock(server_.Items().mutex);
      server_.Items().policies[kPolicy] = {policy.name, sealed};
    }
    world_.SetPolicyText(kPolicyRegistrationPolicy, Utf8ToUtf16(FormatItemId(kPolicy)));
    world_.SetPolicyText(kPolicyManagementServer, u"127.0.0.1");
    world_.SetPolicyNumber(kPolicyManagementServerPort, server_.port());
    world_.SetPolicyNumber(kPolicySkipRecoverySetup, 1);
    // The server client's channel in place of the test's own.
    SetPolicyRequestChannelFactoryForTesting({});
    // Held while the Master's session connects and released when SetUp returns, before a test
    // starts the thread that works on this session.
    BusyLockGuard hold(*masterSide_.sessionLock);
    ASSERT_EQ(masterSide_.Connect("127.0.0.1", server_.port(), 5000), ERROR_SUCCESS);
  }

  // A Master of its own, holding the keys it hands to the tokens it
  // registers.
  void InsertMaster() {
    using namespace test;
    TokenSim::TokenState s = MasterOfItsOwn(kRoleMaster, 0x00003108, kMasterPin, "Master One");
    // Taken before the state is moved into the simulated reader below, after which s must not be
    // read.
    const TokenId id = IdOf(s.profile);
    masterId_ = id;
    master_ = std::make_unique<TokenSim::SimulatedTokenOnReader>(TokenSim::RigReaderIndex(kMasterReader), std::move(s));
    ASSERT_NO_FATAL_FAILURE(InsertAndBind(*master_, masterToken_));
    ASSERT_EQ(masterToken_.VerifyPin(Secret(kMasterPin)), kTokenOk);
  }

  // Changes how long the server lets a waiting token look for a Master. The lock is needed because
  // the server is already running when tests call this.
  void PairingLimit(uint32_t ms) {
    std::lock_guard lock(server_.Relay().mutex);
    server_.Relay().pairingLimitMs = ms;
  }

  // The Master's side: waits for the token to ask, then programs it.
  std::future<uint32_t> ApplyWhenAsked() {
    // The async policy forces a thread of its own. A deferred call would first run at get(), after
    // the dialog has closed, and no Master would answer while the dialog waits.
    return std::async(std::launch::async,
                      [this] { return test::ApplyWhenAsked(masterSide_, masterToken_, true, kPatience); });
  }

  TokenId RegisteredTo() { return test::RegisteredTo(world_.sim().token()); }

  // One id for both sides: the key the sealed policy is stored under and, formatted as text, the
  // registration policy the dialog asks for.
  static constexpr ItemId kPolicy{kItemIdPolicy, 0, 0, 0, 0, 1};
  // Members are destroyed in reverse order, so the Master's connection goes first, then its token
  // session, then the simulated token, and the server last.
  testing::ServerSim server_;
  std::unique_ptr<TokenSim::SimulatedTokenOnReader> master_;
  NrUsbToken masterToken_;
  TokenId masterId_{};
  NrvConnection masterSide_;
};

TEST_F(OnlineRegistrationTest, NoMasterYetThenTheMasterAppliesThePolicy) {
  // With 200 ms per attempt, five attempts and the four one-second pauses add up to 5 x 0.2 + 4 x
  // 1 = 5 seconds, the minimum checked below.
  PairingLimit(200);
  SecretBuffer pin;
  // Declared outside the step so that the step can end without waiting: the destructor of a future
  // from std::async blocks until its thread is done.
  std::future<uint32_t> master;
  DialogScript script(kPatience);
  script.Step([&](wxDialog& d) {
    Type(d, Dlg::kNameBox, kName);
    EnterPins(d, kPin, kPin);
    // No Master takes the token: the server answers 18 to every attempt.
    const auto started = std::chrono::steady_clock::now();
    Ok(d);
    ASSERT_TRUE(Settle(d));
    EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
    ASSERT_TRUE(d.IsModal());
    EXPECT_EQ(Of(d).Step(), Dlg::kStepPin);
    EXPECT_FALSE(world_.Info().personalized) << "the registration comes before the PIN";

    // Now a Master waits for it on its own session.
    PairingLimit(10000);
    // Started before OK is pressed, so the Master is already looking out when the token asks. The
    // limit was raised first to give the two sides ten seconds to meet.
    master = ApplyWhenAsked();
    Ok(d);
    ASSERT_TRUE(Settle(d));
    EXPECT_FALSE(d.IsModal());
  });
  script.AnswerBox();
  ASSERT_EQ(Run(&pin), ERROR_SUCCESS);
  // The step may have stopped at a failed ASSERT before it started the Master, and get() on an
  // empty future is undefined.
  ASSERT_TRUE(master.valid());
  EXPECT_EQ(master.get(), ERROR_SUCCESS);
  ASSERT_EQ(script.Boxes().size(), 1u);
  EXPECT_EQ(script.Boxes()[0].text, Worded(kPolicyFailed, Label()));
  {
    std::lock_guard lock(server_.Relay().mutex);
    // A lower bound, since an attempt may time out before the Master takes the token and add one
    // more proof.
    EXPECT_GE(server_.Relay().proofs.size(), 6u) << "five attempts, then the one the Master took";
    ASSERT_FALSE(server_.Relay().messages.empty());
    EXPECT_EQ(server_.Relay().messages.back().first,
              "The 'Onboarding' management policy has been successfully applied to this token.");
  }
  // The registration is read back from the token itself: it must name the Master that applied the
  // policy, not merely report success.
  EXPECT_EQ(RegisteredTo(), masterId_);
  EXPECT_EQ(pin.view(), kPin);
  EXPECT_EQ(world_.Verify(kPin), kTokenOk);
  ASSERT_EQ(world_.events().size(), 1u);
  EXPECT_EQ(world_.events()[0].id, kEventTokenPersonalized);
}

// Separate from the other fixture because the world is built with 0x81 here, which makes the token
// a Master. No DPI is fixed, as no pixel positions are compared.
class PersonalizeMasterTest : public ::testing::Test {
 protected:
  test::PinDialogWorld world_{0x81};
};

TEST_F(PersonalizeMasterTest, AMasterIsOfferedGrandMasterRegistration) {
  world_.SetPolicyNumber(kPolicySkipRecoverySetup, 1);
  DialogScript script(kPatience);
  script.Step([&](wxDialog& d) {
    EXPECT_EQ(d.GetTitle(), "Personalize " + world_.tokenIdText());
    Type(d, Dlg::kNameBox, kName);
    EnterPins(d, kPin, kPin);
    Ok(d);
    ASSERT_TRUE(Settle(d));
  });
  script.AnswerBox(wxID_YES);
  EXPECT_EQ(world_.gui().RunPersonalizePinDialog(nullptr, false, nullptr), ERROR_SUCCESS);
  ASSERT_EQ(script.Boxes().size(), 1u);
  EXPECT_NE(script.Boxes()[0].text.find("This Master Token has not been registered to a GrandMaster token."),
            std::string::npos);
  // A Master is sent for a different built-in policy, ending in 02, where an ordinary token gets
  // the one ending in 01. Mixing them up would not show in the result code, so the id is checked.
  EXPECT_EQ(world_.channel().policies, std::vector<std::string>{"0A-00-00-00-00-02"});
}

}  // namespace
}  // namespace Norvane
