// The holder's token dialogs driven by the dialog script: the PIN change on
// a simulated token, the three personalisation steps, the registration
// prompt and the Master menu.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/token/card/data_objects.h"
#include "core/token/card/groups.h"
#include "core/token/codec/text.h"
#include "core/token/session/token_session_test_support.h"
#include "testing/dialog-script/dialog_controls.h"
#include "testing/dialog-script/dialog_script.h"
#include "testing/token-sim/rig.h"
#include "ui/token_dialogs/change_pin.h"
#include "ui/token_dialogs/master_menu.h"
#include "ui/token_dialogs/personalize_steps.h"
#include "ui/token_dialogs/pin_rules.h"
#include "ui/token_dialogs/registration_prompt.h"

namespace Norvane {
namespace {

using testing::DialogScript;
using testing::dialog_controls::FocusedControl;
using TokenSim::SimulatedTokenOnReader;

constexpr uint32_t kSerial = 0x41550001;
// The PIN and its try counter are set up under this reference, and TokenHoldsPin looks the PIN up
// by the same number in hex, as "pin.80.value", so the two must change together.
constexpr uint8_t kUserPin = 0x80;

// Hands the event straight to the button's handlers, so they have run by the time it returns and
// the next line can check the dialog. A disabled button would run them too, hence the separate
// IsEnabled checks.
void Click(wxButton* button) {
  wxCommandEvent click(wxEVT_BUTTON, button->GetId());
  click.SetEventObject(button);
  button->ProcessWindowEvent(click);
}

// SetValue replaces the whole text and, unlike ChangeValue, sends a text event, so the dialog
// judges the field as it would after real typing. The text is UTF-8, which lets the cases use
// letters such as "ä".
void Type(wxTextEntry* field, const std::string& text) { field->SetValue(wxString::FromUTF8(text)); }

std::string Label(wxWindow* control) { return control->GetLabel().utf8_string(); }
// A label the dialog wraps, as one line.
std::string Unwrapped(wxWindow* control) {
  // Where a line breaks depends on the font, so each break becomes a space again and the tests can
  // compare whole sentences.
  wxString text = control->GetLabel();
  text.Replace("\n", " ");
  return text.utf8_string();
}

// Counts matches that do not overlap, since the search goes on behind each match: "aa" is found
// twice in "aaaa". Matches inside longer words count too. The word must not be empty, or the
// search would stand still.
size_t Count(const std::string& text, const std::string& word) {
  size_t n = 0;
  for (size_t at = text.find(word); at != std::string::npos; at = text.find(word, at + word.size())) ++n;
  return n;
}

// An issued user token; personalised: described as "Dana Reyes" with PIN
// "1357" and five tries.
TokenSim::TokenState UserToken(bool personalised) {
  TokenSim::TokenState state;
  state.profile = TokenSim::TokenProfile{.role = 0x01, .serial = kSerial};
  // Both kinds of token carry a default configuration and two empty group lists, so a missing
  // description and PIN are what sets the unpersonalised one apart.
  test::SetObject(state, kTagTokenConfig, EncodeTokenConfig(TokenConfig{}));
  test::SetObject(state, kTagGroupList1, EncodeGroupList(GroupList{}));
  test::SetObject(state, kTagGroupList2, EncodeGroupList(GroupList{}));
  if (personalised) {
    test::SetObject(state, kTagDescription, test::Text("Dana Reyes"));
    test::SetReference(state, kUserPin, test::Secret("1357"));
  }
  // Either kind starts with five tries; one wrong PIN then leaves the 4 that the failure message
  // is expected to name.
  test::SetTries(state, kUserPin, 5);
  return state;
}

class TokenDialogs : public ::testing::Test {
 protected:
  // The wording must be in place before a dialog is built, since the tests compare titles and
  // messages that contain it. ChangePinTest inherits this function, so it runs once for that suite
  // as well.
  static void SetUpTestSuite() { ASSERT_TRUE(SetTokenWording("Norvane", "Norvane Token")); }
  // The beep hooks capture a counter on the test's stack by reference, so the hook has to go
  // before the next test begins.
  void TearDown() override { SetSystemBeepForTesting({}); }
};

// A simulated token in a reader with the controller's session bound to it.
class ChangePinTest : public TokenDialogs {
 protected:
  // Has to run before the dialog is made, because the dialog gets a pointer to session_ and its
  // status text is checked right after construction.
  void Plug(bool personalised) {
    sim_ = std::make_unique<SimulatedTokenOnReader>(0, UserToken(personalised));
    test::InsertAndBind(*sim_, session_);
  }
  // The token keeps a PIN as eight bytes filled up with 0xFF: "2468" is compared as 32 34 36 38 FF
  // FF FF FF. The lookup with at() throws when no PIN is stored, so this is for personalised
  // tokens.
  bool TokenHoldsPin(const std::string& pin) {
    SecretBuffer padded = test::Secret(pin);
    padded.Resize(8);
    for (size_t i = pin.size(); i < 8; ++i) padded[i] = 0xFF;
    return sim_->token().WithState(
        [&](TokenSim::TokenState& s) { return s.secrets.at("pin.80.value").Equals(padded.span()); });
  }
  // The session logs out while the simulated reader still exists, and the reader goes after that.
  // The base TearDown has to be called by name, since this override replaces it and the beep hook
  // would otherwise stay set.
  void TearDown() override {
    session_.Logout();
    sim_.reset();
    TokenDialogs::TearDown();
  }
  std::unique_ptr<SimulatedTokenOnReader> sim_;
  NrUsbToken session_;
};

TEST_F(ChangePinTest, JudgesTheNewPinInOrder) {
  Plug(true);
  wxChangePin dialog(nullptr, &session_);
  EXPECT_EQ(dialog.GetTitle(), "Change Norvane PIN");
  EXPECT_EQ(Unwrapped(dialog.tokenStatus_), "Norvane - Dana Reyes");
  EXPECT_EQ(Label(dialog.pinStatus_), "A PIN must be specified to continue.");
  EXPECT_FALSE(dialog.ok_->IsEnabled());
  for (wxTextCtrl* field : {dialog.currentPin_, dialog.newPin_, dialog.verifyPin_})
    EXPECT_TRUE(field->HasFlag(wxTE_PASSWORD));

  // The rows show which rule wins. Length comes before the match: "12345678" with "123456789" is
  // too long, not unequal. "pässwrd" has seven characters, so no length rule hides the Unicode
  // message. The status judges the new PIN alone, while OK also needs a current PIN, of which one
  // character is enough.
  const struct {
    const char* current;
    const char* newPin;
    const char* verify;
    const char* status;
    bool ok;
  } cases[] = {
      {"1357", "abc", "abc", "The PIN must be at least four characters long.", false},
      {"1357", "123456789", "123456789", "The PIN cannot be longer than eight characters.", false},
      {"1357", "12345678", "123456789", "The PIN cannot be longer than eight characters.", false},
      {"1357", "12345678", "12345670", "The PINs do not match.", false},
      {"1357", "abcd", "abce", "The PINs do not match.", false},
      {"1357", "pässwrd", "pässwrd", "The PIN cannot contain Unicode characters.", false},
      {"", "abcd", "abcd", "The PINs match and are valid.", false},
      {"1", "abcd", "abcd", "The PINs match and are valid.", true},
      {"1357", "", "", "A PIN must be specified to continue.", false},
  };
  // One dialog serves the whole table, so each row also proves that the state left by the row
  // before it is replaced.
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.newPin) + "/" + c.verify + " current " + c.current);
    Type(dialog.newPin_, c.newPin);
    Type(dialog.verifyPin_, c.verify);
    Type(dialog.currentPin_, c.current);
    EXPECT_EQ(Label(dialog.pinStatus_), c.status);
    EXPECT_EQ(dialog.ok_->IsEnabled(), c.ok);
  }
}

TEST_F(ChangePinTest, A65thCharacterIsRefusedWithTheBeep) {
  Plug(true);
  int beeps = 0;
  // The hook is set before the dialog is built and counts instead of sounding. Filling a field to
  // exactly 64 characters must not beep; the one after that must, once per field, which makes 2.
  SetSystemBeepForTesting([&] { ++beeps; });
  wxChangePin dialog(nullptr, &session_);
  for (wxTextCtrl* field : {dialog.newPin_, dialog.verifyPin_}) {
    // Both fields go back to a valid pair first, so the "too long" text in the second round comes
    // from that round's own field and not from the first.
    Type(dialog.newPin_, "abcd");
    Type(dialog.verifyPin_, "abcd");
    Type(field, std::string(64, 'x'));
    field->AppendText("y");
    // wxString takes the character first and the count second, the reverse of std::string a few
    // lines up.
    EXPECT_EQ(field->GetValue(), wxString('x', 64));
    EXPECT_EQ(Label(dialog.pinStatus_), "The PIN cannot be longer than eight characters.");
  }
  EXPECT_EQ(beeps, 2);
}

TEST_F(ChangePinTest, AWrongCurrentPinIsReportedAndOnlyItIsEmptied) {
  Plug(true);
  DialogScript script;
  // ShowModal blocks until the dialog ends, so what the user does is queued beforehand and runs
  // inside its event loop.
  script.Step([](wxDialog& d) {
    auto& dialog = dynamic_cast<wxChangePin&>(d);
    Type(dialog.currentPin_, "9999");
    Type(dialog.newPin_, "2468");
    Type(dialog.verifyPin_, "2468");
    ASSERT_TRUE(dialog.ok_->IsEnabled());
    Click(dialog.ok_);
    // The refusal leaves the dialog open. The emptied current PIN is also what disables OK, since
    // the new pair is still there and still valid.
    EXPECT_TRUE(dialog.IsModal());
    EXPECT_TRUE(dialog.currentPin_->IsEmpty());
    EXPECT_EQ(FocusedControl(dialog), dialog.currentPin_);
    EXPECT_EQ(dialog.newPin_->GetValue(), "2468");
    EXPECT_EQ(dialog.verifyPin_->GetValue(), "2468");
    EXPECT_FALSE(dialog.ok_->IsEnabled());
    Click(dialog.cancel_);
  });
  // The box opens while the step above is still inside Click(ok_), so its answer has to be queued
  // before ShowModal starts.
  script.AnswerBox();
  wxChangePin dialog(nullptr, &session_);
  EXPECT_EQ(dialog.ShowModal(), kEndCancel);
  // ASSERT stops the test here if no box came up, because the next lines index the first one.
  ASSERT_EQ(script.Boxes().size(), 1u);
  EXPECT_EQ(script.Boxes()[0].caption, "Verification Failed");
  EXPECT_EQ(script.Boxes()[0].text, "The PIN you specified was incorrect. There are 4 tries remaining.");
  EXPECT_TRUE(TokenHoldsPin("1357"));
}

// The counterpart of the wrong-PIN test: the step has no Cancel click, so ShowModal returns
// because the change itself ends the dialog once its box is answered.
TEST_F(ChangePinTest, TheRightCurrentPinChangesIt) {
  Plug(true);
  DialogScript script;
  script.Step([](wxDialog& d) {
    auto& dialog = dynamic_cast<wxChangePin&>(d);
    Type(dialog.currentPin_, "1357");
    Type(dialog.newPin_, "2468");
    Type(dialog.verifyPin_, "2468");
    Click(dialog.ok_);
  });
  script.AnswerBox();
  wxChangePin dialog(nullptr, &session_);
  EXPECT_EQ(dialog.ShowModal(), kEndOk);
  ASSERT_EQ(script.Boxes().size(), 1u);
  EXPECT_EQ(script.Boxes()[0].caption, "PIN Changed");
  EXPECT_EQ(script.Boxes()[0].text, "The Norvane PIN was successfully changed.");
  EXPECT_EQ(script.Boxes()[0].icon, wxICON_INFORMATION);
  EXPECT_TRUE(TokenHoldsPin("2468"));
  // The dialog object outlives ShowModal, so its controls can still be read here; none of the
  // three may go on holding a PIN after success.
  for (wxTextCtrl* field : {dialog.currentPin_, dialog.newPin_, dialog.verifyPin_}) EXPECT_TRUE(field->IsEmpty());
}

// Two conditions meet in OK: the typed PINs and the state of the token. Here the first is met, as
// the status line says, and the second alone keeps the button disabled.
TEST_F(ChangePinTest, ATokenNotPersonalisedKeepsOkDisabled) {
  Plug(false);
  wxChangePin dialog(nullptr, &session_);
  EXPECT_EQ(Unwrapped(dialog.tokenStatus_), "This Norvane must first be personalized.");
  Type(dialog.currentPin_, "1357");
  Type(dialog.newPin_, "2468");
  Type(dialog.verifyPin_, "2468");
  EXPECT_EQ(Label(dialog.pinStatus_), "The PINs match and are valid.");
  EXPECT_FALSE(dialog.ok_->IsEnabled());
}

TEST_F(ChangePinTest, UnpluggingAndPluggingSeenThroughPcscd) {
  Plug(true);
  wxChangePin dialog(nullptr, &session_);
  Type(dialog.currentPin_, "1357");
  Type(dialog.newPin_, "2468");
  Type(dialog.verifyPin_, "2468");
  ASSERT_TRUE(dialog.ok_->IsEnabled());
  std::string error;
  ASSERT_TRUE(sim_->Remove(&error)) << error;
  // Notify is called by hand after each change at the reader, so the dialog looks at the token now
  // and the test needs no waiting.
  dialog.Notify();
  EXPECT_EQ(Unwrapped(dialog.tokenStatus_), "Reconnect the expected Norvane in order to continue.");
  EXPECT_FALSE(dialog.ok_->IsEnabled());
  // A text event makes the dialog work out the state of OK again, and that must still take the
  // absent token into account.
  Type(dialog.currentPin_, "13579");
  EXPECT_FALSE(dialog.ok_->IsEnabled()) << "typing does not bring OK back without the token";
  ASSERT_TRUE(sim_->Insert(&error)) << error;
  dialog.Notify();
  EXPECT_EQ(Unwrapped(dialog.tokenStatus_), "Norvane - Dana Reyes");
  // The typed PINs survive the unplugging: "13579" and the pair "2468" are still in the fields, so
  // OK comes back without new input.
  EXPECT_TRUE(dialog.ok_->IsEnabled());
}

// --- The personalisation steps ---

TEST_F(TokenDialogs, PinStepJudgesAndLetsNextRefuseALongPin) {
  int beeps = 0;
  SetSystemBeepForTesting([&] { ++beeps; });
  wxPersonalizePin step(nullptr);
  EXPECT_EQ(step.GetTitle(), "Personalize Norvane (Step 1 of 3)");
  EXPECT_FALSE(step.next_->IsEnabled());
  // Unlike the PIN change, this step leaves Next enabled for a matching pair that is too long,
  // such as "123456789" twice, and refuses it on the click. A long pair that does not match shows
  // the same message but disables Next. Too short and non-ASCII PINs disable it even when they
  // match.
  const struct {
    const char* pin;
    const char* verify;
    const char* status;
    bool next;
  } cases[] = {
      {"abc", "abc", "The PIN must be at least four characters long.", false},
      {"abcd", "abce", "The PINs do not match.", false},
      {"abcd", "abcd", "The PINs match and are valid.", true},
      {"äbcd", "äbcd", "The PIN cannot contain Unicode characters.", false},
      {"123456789", "123456789", "The PIN cannot be longer than eight characters.", true},
      {"123456789", "12345678", "The PIN cannot be longer than eight characters.", false},
      {"", "", "A PIN must be specified to continue.", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.pin) + "/" + c.verify);
    Type(step.enterPin_, c.pin);
    Type(step.verifyPin_, c.verify);
    EXPECT_EQ(Label(step.pinStatus_), c.status);
    EXPECT_EQ(step.next_->IsEnabled(), c.next);
  }

  // The field is full at 64 characters, so the added "y" is dropped. In contrast to the PIN change
  // dialog there is no beep, and the status line stays as it was.
  Type(step.enterPin_, std::string(64, 'x'));
  const std::string before = Label(step.pinStatus_);
  step.enterPin_->AppendText("y");
  EXPECT_EQ(step.enterPin_->GetValue().length(), 64u);
  EXPECT_EQ(Label(step.pinStatus_), before) << "the maximum-length event shows nothing";
  EXPECT_EQ(beeps, 0);

  DialogScript script;
  script.Step([](wxDialog& d) {
    auto& step = dynamic_cast<wxPersonalizePin&>(d);
    Type(step.enterPin_, "123456789");
    Type(step.verifyPin_, "123456789");
    Click(step.next_);
    EXPECT_TRUE(step.IsModal());
    // Starting from -1 makes the checks fail if the selection is not written. The range 0 to 9
    // covers the whole of "123456789", so new typing replaces it.
    long from = -1, to = -1;
    step.enterPin_->GetSelection(&from, &to);
    EXPECT_EQ(from, 0);
    EXPECT_EQ(to, 9);
    EXPECT_EQ(FocusedControl(step), step.enterPin_);
    Type(step.enterPin_, "12345678");
    Type(step.verifyPin_, "12345678");
    Click(step.next_);
  });
  // One answer is enough for two clicks on Next, since the second click, with eight characters, is
  // accepted without a box.
  script.AnswerBox();
  EXPECT_EQ(step.ShowModal(), kEndForward);
  ASSERT_EQ(script.Boxes().size(), 1u);
  EXPECT_EQ(script.Boxes()[0].caption, "PIN Too Long");
  EXPECT_EQ(script.Boxes()[0].text, "The PIN cannot be longer than eight characters.");
  EXPECT_EQ(script.Boxes()[0].icon, wxICON_WARNING);
}

// The steps are parented to one another and each is shown several times. A dialog object keeps its
// contents between ShowModal calls, so later cases build on what earlier ones typed.
TEST_F(TokenDialogs, StepsEndWithTheirCodes) {
  wxPersonalizePin pin(nullptr);
  wxPersonalizePq questions(&pin);
  wxPersonalizeDesc desc(&questions);
  const std::vector<std::pair<std::function<void(wxDialog&)>, int>> pinCases = {
      {[&](wxDialog&) { Click(pin.cancel_); }, kEndCancel},
      {[](wxDialog& d) { d.Close(); }, kEndCancel},
  };
  for (const auto& [act, code] : pinCases) {
    // Each run gets a script of its own, so a step left over from one case cannot act on the next.
    DialogScript script;
    script.Step(act);
    EXPECT_EQ(pin.ShowModal(), code);
  }
  wxCommandEvent none;
  // Puts Next into its "Skip >" state. No question is chosen in these runs, so the click on Next
  // can end the step without an answer.
  questions.OnAnswerText(none);
  const std::vector<std::pair<std::function<void(wxDialog&)>, int>> pqCases = {
      {[&](wxDialog&) { Click(questions.back_); }, kEndBackward},
      {[&](wxDialog&) { Click(questions.next_); }, kEndForward},
      {[](wxDialog& d) { d.Close(); }, kEndCancel},
  };
  for (const auto& [act, code] : pqCases) {
    DialogScript script;
    script.Step(act);
    EXPECT_EQ(questions.ShowModal(), code);
  }
  const std::vector<std::pair<std::function<void(wxDialog&)>, int>> descCases = {
      {[&](wxDialog&) { Click(desc.back_); }, kEndBackward},
      {[&](wxDialog&) {
         // Finish stays disabled without a full name, so the name is typed in the same step that
         // clicks it.
         Type(desc.fullName_, "Dana Reyes");
         Click(desc.finish_);
       },
       kEndForward},
      {[](wxDialog& d) { d.Close(); }, kEndCancel},
  };
  for (const auto& [act, code] : descCases) {
    DialogScript script;
    script.Step(act);
    EXPECT_EQ(desc.ShowModal(), code);
  }
}

TEST_F(TokenDialogs, QuestionsEnableAndClearTheirAnswers) {
  wxPersonalizePq step(nullptr);
  EXPECT_EQ(step.GetTitle(), "Personalize Norvane (Step 2 of 3)");
  // Each list holds the "no question" entry first and then eight questions, which is why entry 8
  // of the list is number 7 of the set.
  for (int n = 0; n < 3; ++n) {
    EXPECT_EQ(step.questions_[n]->GetValue(), kNoQuestion);
    EXPECT_EQ(step.questions_[n]->GetCount(), 9u);
    EXPECT_EQ(step.questions_[n]->GetString(8), QuestionSet(n)[7]);
    EXPECT_TRUE(step.answers_[n]->HasFlag(wxTE_PASSWORD));
  }
  wxCommandEvent none;
  step.OnAnswerText(none);  // as the flow does after filling the questions
  EXPECT_EQ(Label(step.next_), "Skip >");
  EXPECT_TRUE(step.next_->IsEnabled());
  for (wxTextCtrl* answer : step.answers_) EXPECT_FALSE(answer->IsEnabled());

  // Setting the value sends a text event, as picking or typing would. The first chosen question
  // turns "Skip >" into "Next >" and makes its answer compulsory, while the other two rows are
  // untouched.
  step.questions_[0]->SetValue(QuestionSet(0)[2]);
  EXPECT_TRUE(step.answers_[0]->IsEnabled());
  EXPECT_FALSE(step.answers_[1]->IsEnabled());
  EXPECT_EQ(Label(step.next_), "Next >");
  EXPECT_FALSE(step.next_->IsEnabled()) << "until answer 1 has a character";
  // One character enables Next; the minimum of four is checked on the click, further down.
  Type(step.answers_[0], "B");
  EXPECT_TRUE(step.next_->IsEnabled());

  // Going back to "no question" must drop the answer from both of its controls, the masked one and
  // the readable twin, so that "Lisbon" is not carried along with a question nobody chose.
  step.questions_[1]->SetValue("My own question?");
  Type(step.answers_[1], "Lisbon");
  step.questions_[1]->SetValue(kNoQuestion);
  EXPECT_TRUE(step.answers_[1]->IsEmpty());
  EXPECT_FALSE(step.answers_[1]->IsEnabled());
  EXPECT_TRUE(step.shownAnswers_[1]->IsEmpty());

  DialogScript script;
  script.Step([](wxDialog& d) {
    auto& step = dynamic_cast<wxPersonalizePq&>(d);
    // "Bob" has three characters and is refused on the click. Next then stays disabled until the
    // answer is typed again; "Bobby" has five and passes.
    Type(step.answers_[0], "Bob");
    Click(step.next_);
    EXPECT_TRUE(step.IsModal());
    EXPECT_FALSE(step.next_->IsEnabled());
    EXPECT_EQ(FocusedControl(step), step.answers_[0]);
    Type(step.answers_[0], "Bobby");
    Click(step.next_);
  });
  script.AnswerBox();
  EXPECT_EQ(step.ShowModal(), kEndForward);
  ASSERT_EQ(script.Boxes().size(), 1u);
  EXPECT_EQ(script.Boxes()[0].caption, "Answer is Too Short");
  EXPECT_EQ(script.Boxes()[0].text, "Personal question answers must be at least four characters long.");
}

TEST_F(TokenDialogs, AnAccentedAnswerIsRefusedAtOnce) {
  wxPersonalizePq step(nullptr);
  step.questions_[2]->SetValue(QuestionSet(2)[0]);
  DialogScript script;
  // Two answers are queued because the check runs on each text event: once for the typed text and
  // once for the added "s", when the "é" is still in the field. The boxes open inside Type and
  // AppendText, without a ShowModal.
  script.AnswerBox().AnswerBox();
  Type(step.answers_[2], "Café Lume");
  EXPECT_FALSE(step.next_->IsEnabled());
  step.answers_[2]->AppendText("s");  // it comes back while the answer stays
  ASSERT_EQ(script.Boxes().size(), 2u);
  EXPECT_EQ(script.Boxes()[0].caption, "Invalid Answer");
  EXPECT_EQ(script.Boxes()[0].text, "The answer cannot contain Unicode characters. Please try again.");
  EXPECT_EQ(script.Boxes()[0].icon, wxICON_WARNING);
  Type(step.answers_[2], "Cafe Lume");
  EXPECT_TRUE(step.next_->IsEnabled());
}

TEST_F(TokenDialogs, QuestionsOfOnesOwnStopAt128Characters) {
  wxPersonalizePq step(nullptr);
  wxComboBox* question = step.questions_[0];
  const std::string full(128, 'q');
  question->SetValue(full);
  question->SetInsertionPoint(10);
  question->WriteText("x");  // the 129th character, typed at 10
  // The cut may come after the text event has returned, so the event loop is run until the length
  // is back at 128.
  ASSERT_TRUE(DialogScript::PumpUntil([&] { return question->GetValue().length() == 128; }));
  // The character just typed is the one that goes. Cutting the end instead would leave "x" at
  // position 10 and lose a "q" that was there before; the caret returns to 10 for the same reason.
  EXPECT_EQ(question->GetValue().utf8_string(), full);
  EXPECT_EQ(question->GetInsertionPoint(), 10);

  question->SetValue("");
  // The paste is 72 characters over the limit, so the 50 "b" and the last 22 "a" go, and the caret
  // ends behind the remaining 128.
  question->WriteText(wxString(std::string(150, 'a') + std::string(50, 'b')));  // a paste of 200
  ASSERT_TRUE(DialogScript::PumpUntil([&] { return question->GetValue().length() == 128; }));
  EXPECT_EQ(question->GetValue().utf8_string(), std::string(128, 'a'));
  EXPECT_EQ(question->GetInsertionPoint(), 128);
  EXPECT_TRUE(step.answers_[0]->IsEnabled()) << "a question of one's own counts";

  // Exactly 128 characters need no correction, which is reported as an empty optional. The next
  // call has 129 characters but 130 bytes in UTF-8, and just one character is cut.
  EXPECT_FALSE(LimitQuestion(wxString('q', 128), 5).has_value());
  const auto typed = LimitQuestion(wxString('q', 128) + wxString::FromUTF8("é"), 129);  // lengths count characters
  ASSERT_TRUE(typed.has_value());
  EXPECT_EQ(typed->text, wxString('q', 128));
  EXPECT_EQ(typed->insertionPoint, 128);
}

// Each answer has two controls, a masked one and a readable one, of which one is visible at a
// time. The text has to stay the same in both, whichever of them the user types into.
TEST_F(TokenDialogs, ShowAnswersRevealsAndHidesThem) {
  wxPersonalizePq step(nullptr);
  step.Show();
  step.questions_[0]->SetValue(QuestionSet(0)[0]);
  Type(step.answers_[0], "Acme");
  EXPECT_FALSE(step.showAnswers_->IsChecked());
  EXPECT_FALSE(step.shownAnswers_[0]->IsShown());

  step.showAnswers_->SetValue(true);
  // SetValue on a check box sends no event, so it is sent by hand. The event carries no checked
  // state and is used again for hiding, so the handler has to ask the check box itself.
  wxCommandEvent toggled(wxEVT_CHECKBOX, step.showAnswers_->GetId());
  toggled.SetEventObject(step.showAnswers_);
  step.showAnswers_->ProcessWindowEvent(toggled);
  EXPECT_TRUE(step.shownAnswers_[0]->IsShown());
  EXPECT_FALSE(step.answers_[0]->IsShown());
  EXPECT_EQ(step.shownAnswers_[0]->GetValue(), "Acme");
  EXPECT_TRUE(step.shownAnswers_[0]->IsEnabled());
  EXPECT_FALSE(step.shownAnswers_[1]->IsEnabled());

  Type(step.shownAnswers_[0], "Acme Ltd");
  EXPECT_EQ(step.answers_[0]->GetValue(), "Acme Ltd") << "the answer the flow reads";

  step.showAnswers_->SetValue(false);
  step.showAnswers_->ProcessWindowEvent(toggled);
  EXPECT_FALSE(step.shownAnswers_[0]->IsShown());
  EXPECT_TRUE(step.answers_[0]->IsShown());
  step.Hide();
}

// The e-mail address alone does not enable Finish and is not needed for it; one character of the
// name does, and emptying the name disables it again.
TEST_F(TokenDialogs, FinishNeedsTheFullNameAlone) {
  wxPersonalizeDesc step(nullptr);
  EXPECT_EQ(step.GetTitle(), "Personalize Norvane (Step 3 of 3)");
  EXPECT_FALSE(step.finish_->IsEnabled());
  Type(step.email_, "dana@example.test");
  EXPECT_FALSE(step.finish_->IsEnabled());
  Type(step.fullName_, "D");
  EXPECT_TRUE(step.finish_->IsEnabled());
  Type(step.fullName_, "");
  EXPECT_FALSE(step.finish_->IsEnabled());
}

// --- The registration prompt ---

TEST_F(TokenDialogs, RegistrationNamesTheKindInAllFourPlaces) {
  {
    // For a Master the explanation speaks of the GrandMaster four times and of the token's own
    // label three times. The inner block ends this prompt before the user's is made.
    wxAskForRegistration prompt(nullptr, kTokenTypeMaster, "Norvane Master");
    EXPECT_EQ(prompt.GetTitle(), "Norvane Registration Needed");
    const std::string text = Label(prompt.explanation_);
    EXPECT_EQ(Count(text, "GrandMaster"), 4u);
    EXPECT_EQ(Count(text, "Norvane Master"), 3u);
  }
  wxAskForRegistration prompt(nullptr, kTokenTypeUser, "Norvane");
  const std::string text = Label(prompt.explanation_);
  EXPECT_EQ(Count(text, "GrandMaster"), 0u);
  // The leading space counts "Master" as a word of its own and would pass over "GrandMaster",
  // where no space stands before it.
  EXPECT_EQ(Count(text, " Master"), 4u);
  EXPECT_EQ(prompt.GetDefaultItem(), prompt.registerOnline_) << "Enter presses Register Online";
}

TEST_F(TokenDialogs, RegistrationButtonsGiveTheirCodes) {
  // Pointers to members let the table name the buttons before a prompt exists; each is applied to
  // the open dialog inside the script step.
  const std::vector<std::pair<wxButton* AskForRegistration::*, int>> cases = {
      {&AskForRegistration::registerOnline_, kEndRegisterOnline},
      {&AskForRegistration::haveMaster_, kEndHaveMaster},
      {&AskForRegistration::noMaster_, kEndNoMaster},
      {&AskForRegistration::askLater_, kEndCancel},
  };
  for (const auto& [button, code] : cases) {
    DialogScript script;
    script.Step([button](wxDialog& d) { Click(dynamic_cast<AskForRegistration&>(d).*button); });
    wxAskForRegistration prompt(nullptr, kTokenTypeUser, "Norvane");
    EXPECT_EQ(prompt.ShowModal(), code);
  }
  DialogScript script;
  // The close box has to give the same code as the "ask later" button, so closing the prompt never
  // counts as a choice.
  script.Step([](wxDialog& d) { d.Close(); });
  wxAskForRegistration prompt(nullptr, kTokenTypeUser, "Norvane");
  EXPECT_EQ(prompt.ShowModal(), kEndCancel) << "the close box";
}

// --- The Master menu ---

TEST_F(TokenDialogs, EachMenuButtonChoosesItsAction) {
  // The action number serves as index of the button and as the expected choice, so this fails if
  // the buttons and the action constants get out of order.
  for (int action = 0; action < kMasterActions; ++action) {
    DialogScript script;
    script.Step([action](wxDialog& d) { Click(dynamic_cast<wxMasterMenu&>(d).actionButtons_[action]); });
    wxMasterMenu menu(nullptr);
    EXPECT_EQ(menu.ChosenAction(), kActionNone);
    EXPECT_EQ(menu.ShowModal(), kEndOk);
    EXPECT_EQ(menu.ChosenAction(), action);
  }
  // Both ways out without a choice, the close box and the Close button, must leave the action at
  // none, not just return the cancel code.
  for (bool closeBox : {true, false}) {
    DialogScript script;
    script.Step([closeBox](wxDialog& d) {
      if (closeBox) d.Close();
      else Click(dynamic_cast<wxMasterMenu&>(d).close_);
    });
    wxMasterMenu menu(nullptr);
    EXPECT_EQ(menu.ShowModal(), kEndCancel);
    EXPECT_EQ(menu.ChosenAction(), kActionNone);
  }
  wxMasterMenu menu(nullptr);
  EXPECT_EQ(menu.GetTitle(), "Norvane Management Menu");
  EXPECT_EQ(Label(menu.captions_[kActionRegister]), "Register Norvanes");
  EXPECT_EQ(Label(menu.captions_[kActionCreateGroups]), "Create Groups");
  EXPECT_EQ(menu.GetDefaultItem(), menu.actionButtons_[kActionRegister]);
}

// The samples carry data that a wrong order of checks would show. The missing token is flagged as
// registered and named, yet gives "None"; the GrandMaster is flagged too, yet gives "Not
// registered". An empty Master name still gets its brackets, and a name without the flag is
// ignored.
TEST_F(TokenDialogs, RegistrationStatusText) {
  TokenInfo missing;
  missing.valid = false;
  missing.connected = false;
  missing.type = kTokenTypeUser;
  missing.registered = true;
  missing.masterName = "Finance Master";
  TokenInfo grand;
  grand.valid = true;
  grand.connected = true;
  grand.type = kTokenTypeGrandMaster;
  grand.registered = true;
  grand.masterName = "Head Office";
  TokenInfo registered;
  registered.valid = true;
  registered.connected = true;
  registered.type = kTokenTypeUser;
  registered.registered = true;
  registered.masterName = "Finance Master";
  TokenInfo unnamed = registered;
  unnamed.masterName.clear();
  TokenInfo loose = registered;
  loose.registered = false;
  const std::pair<TokenInfo, std::string> cases[] = {
      {missing, "None"},
      {grand, "Not registered"},
      {registered, "Currently registered (Finance Master)"},
      {unnamed, "Currently registered ()"},
      {loose, "Not yet registered"},
  };
  for (const auto& [info, text] : cases) EXPECT_EQ(RegistrationStatusText(info), text);
}

}  // namespace
}  // namespace Norvane
