// Pictures of the holder's token dialogs: the PIN change on a simulated
// token, the three personalisation steps, the registration prompt and the
// Master menu.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

#include "core/token/card/data_objects.h"
#include "core/token/card/groups.h"
#include "core/token/codec/text.h"
#include "core/token/session/token_session_test_support.h"
#include "testing/dialog-script/dialog_script.h"
#include "testing/dialog-script/shots.h"
#include "testing/token-sim/rig.h"
#include "ui/token_dialogs/change_pin.h"
#include "ui/token_dialogs/master_menu.h"
#include "ui/token_dialogs/personalize_steps.h"
#include "ui/token_dialogs/registration_prompt.h"

namespace Norvane {
namespace {

using testing::DialogScript;

// Shows the dialog modally, lets prepare fill it, has the picture taken and closes it. Returns
// only after the dialog has ended.
void Shoot(wxDialog& dialog, const std::string& name, const std::string& step,
           std::function<void(wxDialog&)> prepare = {}) {
  DialogScript script;
  // The step is handed over before ShowModal, which blocks until EndModal. name, step and prepare
  // are captured by value, so the step holds its own copies.
  script.Step([&, name, step, prepare](wxDialog& d) {
    if (prepare) prepare(d);
    // The dialog is ended from the callback, so it stays open until the picture is done.
    testing::ShootLater(&d, name, step, [&d] { d.EndModal(wxID_CANCEL); });
  });
  dialog.ShowModal();
}

class TokenDialogShots : public ::testing::Test {
 protected:
  // Runs once before the first test of the suite, and so again in each process when every shot has
  // its own.
  static void SetUpTestSuite() { ASSERT_TRUE(SetTokenWording("Norvane", "Norvane Token")); }
};

// Puts a simulated token on a reader and binds the session to it. The caller must keep the
// returned simulator for as long as the dialog uses the token. The tests declare session,
// simulator and dialog in that order, so they are destroyed in reverse: the dialog first, the
// session last.
std::unique_ptr<TokenSim::SimulatedTokenOnReader> PlugToken(NrUsbToken& session, const std::string& description) {
  TokenSim::TokenState state;
  state.profile = TokenSim::TokenProfile{.role = 0x01, .serial = 0x41550002};
  test::SetObject(state, kTagTokenConfig, EncodeTokenConfig(TokenConfig{}));
  test::SetObject(state, kTagGroupList1, EncodeGroupList(GroupList{}));
  test::SetObject(state, kTagGroupList2, EncodeGroupList(GroupList{}));
  // An empty description stores no object at all, which is not the same as storing an empty one;
  // ChangePinNotPersonalised relies on this.
  if (!description.empty()) test::SetObject(state, kTagDescription, test::Text(description));
  // The state is moved into the simulator, so every object must be set before this line.
  auto sim = std::make_unique<TokenSim::SimulatedTokenOnReader>(0, std::move(state));
  test::InsertAndBind(*sim, session);
  return sim;
}

// One shot per test: ./build.sh shots runs each in a process of its own.

TEST_F(TokenDialogShots, ChangePinEmpty) {
  NrUsbToken session;
  auto sim = PlugToken(session, "Dana Reyes-Okonkwo, Finance and Procurement, Lisbon office (second floor)");
  wxChangePin dialog(nullptr, &session);
  Shoot(dialog, "change-pin", "01-empty");
}

TEST_F(TokenDialogShots, ChangePinValid) {
  NrUsbToken session;
  auto sim = PlugToken(session, "Dana Reyes");
  wxChangePin dialog(nullptr, &session);
  // Both new PINs are "2468": four characters, equal and ASCII, for which ChangePinVerdict returns
  // Valid.
  Shoot(dialog, "change-pin", "02-valid", [&](wxDialog&) {
    dialog.currentPin_->SetValue("1357");
    dialog.newPin_->SetValue("2468");
    dialog.verifyPin_->SetValue("2468");
  });
}

TEST_F(TokenDialogShots, ChangePinMismatch) {
  NrUsbToken session;
  auto sim = PlugToken(session, "Dana Reyes");
  wxChangePin dialog(nullptr, &session);
  Shoot(dialog, "change-pin", "03-mismatch", [&](wxDialog&) {
    // Both have four characters and pass the length checks; only the last digit differs, so the
    // verdict is Mismatch.
    dialog.newPin_->SetValue("2468");
    dialog.verifyPin_->SetValue("2469");
  });
}

TEST_F(TokenDialogShots, ChangePinReconnect) {
  NrUsbToken session;
  auto sim = PlugToken(session, "Dana Reyes");
  wxChangePin dialog(nullptr, &session);
  // The token goes only after the dialog was built with it present, so the picture shows a removal
  // during use and not a start without a token.
  sim->Remove();
  dialog.RefreshTokenState();  // as the poll does on the removal
  Shoot(dialog, "change-pin", "04-reconnect", [&](wxDialog&) {
    dialog.newPin_->SetValue("2468");
    dialog.verifyPin_->SetValue("2468");
  });
}

TEST_F(TokenDialogShots, ChangePinNotPersonalised) {
  NrUsbToken session;
  auto sim = PlugToken(session, "");
  wxChangePin dialog(nullptr, &session);
  Shoot(dialog, "change-pin", "05-not-personalised");
}

TEST_F(TokenDialogShots, PersonalizePinTooLong) {
  wxPersonalizePin pin(nullptr);
  // Nine characters, one over kPinMaxCharacters: PinTooLong is true, while PersonalizePinVerdict
  // alone would say Valid.
  Shoot(pin, "personalize", "01-pin-too-long", [&](wxDialog&) {
    pin.enterPin_->SetValue("123456789");
    pin.verifyPin_->SetValue("123456789");
  });
}

TEST_F(TokenDialogShots, PersonalizePinValid) {
  wxPersonalizePin pin(nullptr);
  Shoot(pin, "personalize", "02-pin-valid", [&](wxDialog&) {
    pin.enterPin_->SetValue("2468");
    pin.verifyPin_->SetValue("2468");
  });
}

TEST_F(TokenDialogShots, PersonalizeNoQuestion) {
  wxPersonalizePq questions(nullptr);
  wxCommandEvent none;
  // Nothing is typed in this test, so no text event would come; the handler is called by hand to
  // bring the step to the state it takes after one.
  questions.OnAnswerText(none);
  Shoot(questions, "personalize", "03-questions-none");
}

// Fills two of the three questions and leaves the third untouched, so the picture shows used and
// unused rows together.
void FillQuestions(wxPersonalizePq& questions) {
  // Index 7 is the last of the eight offered questions.
  questions.questions_[0]->SetValue(QuestionSet(0)[7]);
  questions.answers_[0]->SetValue("Harbour Road");
  // A question of one's own with 125 characters, just under the limit of 128, so LimitQuestion
  // leaves it whole.
  questions.questions_[1]->SetValue(
      "What was the name of the little bookshop on the corner where we used to meet every Saturday morning "
      "before the market opened?");
  questions.answers_[1]->SetValue("Pages");
}

TEST_F(TokenDialogShots, PersonalizeQuestions) {
  wxPersonalizePq questions(nullptr);
  Shoot(questions, "personalize", "04-questions", [&](wxDialog&) { FillQuestions(questions); });
}

TEST_F(TokenDialogShots, PersonalizeAnswersShown) {
  wxPersonalizePq questions(nullptr);
  Shoot(questions, "personalize", "05-answers-shown", [&](wxDialog&) {
    FillQuestions(questions);
    questions.showAnswers_->SetValue(true);
    // SetValue on a checkbox sends no event, so the toggle is built and processed by hand; without
    // it OnShowAnswers would not run and the answers would stay hidden.
    wxCommandEvent toggled(wxEVT_CHECKBOX, questions.showAnswers_->GetId());
    toggled.SetEventObject(questions.showAnswers_);
    questions.showAnswers_->ProcessWindowEvent(toggled);
  });
}

TEST_F(TokenDialogShots, PersonalizeDescription) {
  wxPersonalizeDesc desc(nullptr);
  Shoot(desc, "personalize", "06-description", [&](wxDialog&) {
    desc.fullName_->SetValue("Dana Reyes");
    desc.email_->SetValue("dana.reyes@example.test");
  });
}

TEST_F(TokenDialogShots, RegistrationUserToken) {
  // For this type RegistrationKind gives "Master", so the text asks for registration to a Master.
  wxAskForRegistration user(nullptr, kTokenTypeUser, "Norvane");
  Shoot(user, "registration", "01-user-token");
}

TEST_F(TokenDialogShots, RegistrationMaster) {
  // Here the kind is "GrandMaster", and the longer names also test how the explanation wraps.
  wxAskForRegistration master(nullptr, kTokenTypeMaster, "Norvane Master");
  Shoot(master, "registration", "02-master");
}

TEST_F(TokenDialogShots, MasterMenu) {
  wxMasterMenu menu(nullptr);
  Shoot(menu, "master-menu", "01-menu");
}

}  // namespace
}  // namespace Norvane
