// The personalisation flow end to end on simulated tokens: what the holder
// is asked, what reaches the token, the follow-up Master operations and
// online registration with the web addresses recorded.
#include "ui/admin_flows/personalize_flow.h"

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>

#include "core/token/card/data_objects.h"
#include "core/token/card/key_references.h"
#include "platform/program_start.h"
#include "platform/url_protocol.h"
#include "testing/dialog-script/dialog_world.h"
#include "testing/support/private_desktop.h"
#include "ui/admin_flows/admin_flows_test_support.h"
#include "ui/admin_flows/master_flow.h"
#include "ui/admin_frame/admin_layout.h"
#include "ui/signin_prompt/prompt_test_support.h"
#include "ui/token_dialogs/change_pin.h"
#include "ui/token_dialogs/personalize_steps.h"
#include "ui/token_dialogs/registration_prompt.h"

namespace Norvane {
namespace {

using testing::DialogScript;
using A = PromptTestAccess;

// A token prepared by Personalised carries kPin and kAnswer, while the wizard writes kNewPin and
// kNewAnswer. The pairs differ, so a check made with the new values cannot pass on what the token
// held before.
constexpr char kPin[] = "2468";
constexpr char kAnswer[] = "Rexx";
constexpr char kNewPin[] = "Ab3$wxyz";
constexpr char kNewAnswer[] = "blue sky";
constexpr uint32_t kUserSerial = 0x50460001;
constexpr uint32_t kMasterSerial = 0x50460002;

// The explanation is broken into lines to fit the dialog. Turning each line break into a space
// lets a search for " Master " succeed even where the word starts or ends a line.
std::string Unwrapped(wxWindow* control) {
  wxString text = control->GetLabel();
  text.Replace("\n", " ");
  return text.utf8_string();
}

// A token from the factory of the role; registered to a Master when asked.
TokenSim::TokenState Fresh(uint8_t role, uint32_t serial, bool registered = false) {
  TokenSim::TokenState s = test::FactoryToken(role, serial);
  TokenConfig config;
  if (registered) {
    // A token counts as registered when the third key record of its configuration holds a Master's
    // id. The id is made up here, so no such Master has to be plugged.
    TokenId master;
    MakeTokenId(master, 0x0BADCAFE, kRoleMaster);
    std::copy(master.begin(), master.end(), config.keyRecord3.begin());
  }
  // The configuration is written in both cases. An unregistered token therefore has the object
  // with its default key record, rather than no object at all.
  test::SetObject(s, kTagTokenConfig, EncodeTokenConfig(config));
  return s;
}

// A user token personalised as "Dana Reyes" with PIN kPin, and the
// question "First pet?" answered kAnswer when asked.
TokenSim::TokenState Personalised(bool withQuestion) {
  // Starting from a registered token keeps the registration question out of the way, so tests
  // using this state go straight to the PIN change or the sign-in prompt.
  TokenSim::TokenState s = Fresh(0x01, kUserSerial, true);
  test::SetReference(s, kRefUserPin, test::Secret(kPin));
  test::SetObject(s, kTagDescription, test::Text("Dana Reyes"));
  if (withQuestion) {
    test::SetObject(s, kTagQuestion1, test::Text("First pet?"));
    // The reference that holds the answer depends on the firmware, so it is looked up from the
    // profile. The 1 pairs it with the first question's object.
    test::SetReference(s, AnswerReference(s.profile.firmware, 1), test::Secret(kAnswer));
  }
  return s;
}

// Reads the simulated token's stored state directly, without a session or a sign-in. Objects are
// keyed by "do." and the tag in six hex digits. An object that was not stored gives nullopt, which
// callers can tell from one stored empty.
std::optional<test::Bytes> Object(TokenSim::SimulatedTokenOnReader& sim, uint32_t tag) {
  return sim.token().WithState([&](TokenSim::TokenState& s) -> std::optional<test::Bytes> {
    auto it = s.values.find("do." + test::HexNumber(tag, 6));
    if (it == s.values.end()) return std::nullopt;
    return it->second;
  });
}

// Looks through the recorded VERIFY commands (instruction 0x20) for one that carries data for the
// user PIN. A VERIFY without data asks for the state and costs no try, so it does not count as
// presenting a PIN. The answer covers what was sent since Bound cleared the log.
bool PresentedPin(TokenSim::SimulatedTokenOnReader& sim) {
  for (const auto& r : TokenSim::Commands(sim, 0x20))
    if (r.command.p2 == kRefUserPin && !r.command.data.empty()) return true;
  return false;
}

template <typename Step>
Step& As(wxDialog& d) {
  // The cast is to a reference, so if the flow opens some other dialog it throws std::bad_cast
  // here instead of handing the step a wrong object.
  return dynamic_cast<Step&>(d);
}

// The window to press in is taken from the button itself, so a wizard step can be driven with
// nothing but its member.
void Press(wxButton* button) { DialogScript::Press(button->GetParent(), button->GetId()); }

// The sign-in prompt: PIN (and answer), then OK.
void AnswerPrompt(wxDialog& d, const char* pin, const char* answer = nullptr) {
  // Typing has to wait until the PIN field is shown and enabled. If that does not happen, the
  // dialog is ended with 0, since otherwise its modal loop would keep the test waiting.
  if (!DialogScript::PumpUntil([&] { return A::Pin(d)->IsShown() && A::Pin(d)->IsEnabled(); })) return d.EndModal(0);
  test::TypePin(d, pin);
  // Without an answer the field is left alone, for prompts that ask for the PIN by itself.
  if (answer != nullptr) A::Answer(d)->SetValue(answer);
  DialogScript::Press(&d, PortalPinPrompt::kOkId);
}

// The three steps walked through: the new PIN, one question with its
// answer, the name.
void WalkWizard(DialogScript& script, const std::string& question = "In what city were you born?") {
  // Steps are queued here and run later, one for each modal dialog in the order they open, because
  // Personalize blocks while a dialog is up. WalkWizard must therefore be called before
  // Personalize.
  script.Step([](wxDialog& d) {
    auto& step = As<wxPersonalizePin>(d);
    step.enterPin_->SetValue(kNewPin);
    step.verifyPin_->SetValue(kNewPin);
    Press(step.next_);
  });
  // The question is captured by value. This step runs after WalkWizard has returned, when a
  // temporary made from the default argument is already gone.
  script.Step([question](wxDialog& d) {
    auto& step = As<wxPersonalizePq>(d);
    // FromUTF8 matters for questions beyond ASCII, such as the one ending in a two-byte character.
    // Only the first question row is filled; the others keep the placeholder.
    step.questions_[0]->SetValue(wxString::FromUTF8(question));
    step.answers_[0]->SetValue(kNewAnswer);
    Press(step.next_);
  });
  script.Step([](wxDialog& d) {
    auto& step = As<wxPersonalizeDesc>(d);
    step.fullName_->SetValue("Dana Reyes");
    Press(step.finish_);
  });
}

class PersonalizeFlow : public AdminFlowsFixture {
 protected:
  // The token in reader 0, the controller bound to it.
  TokenSim::SimulatedTokenOnReader& Bound(TokenSim::TokenState state) {
    auto& sim = Plug(0, std::move(state));
    // The token is selected by its id, so the flow works on this token rather than on whichever it
    // might find first.
    EXPECT_EQ(gui_.Token().SelectToken(test::IdOf(sim.token().Profile())), kTokenOk);
    // Binding sends commands of its own. Clearing the log afterwards leaves just those of the flow
    // under test, which PresentedPin relies on.
    sim.token().ClearLog();
    return sim;
  }
  // The controller reaches its flows through a table, and this entry makes gui_.Personalize() run
  // RunPersonalizeFlow. Tests that add a Master menu set a further entry on top and still depend
  // on this one.
  test::ScopedControllerFlows flows_{[](ControllerFlows& f) { f.personalize = &RunPersonalizeFlow; }};
};

// Nothing is plugged, so the flow must end after a single box. Its result -2 is distinct from the
// 16 that a cancelled run gives and from the 0 of success.
TEST_F(PersonalizeFlow, NoTokenIsSaidAndGivesMinusTwo) {
  DialogScript script;
  script.AnswerBox();
  EXPECT_EQ(gui_.Personalize(), -2);
  ASSERT_EQ(script.Boxes().size(), 1u);
  EXPECT_EQ(script.Boxes()[0].caption, "Norvane Not Found");
  EXPECT_EQ(script.Boxes()[0].text,
            "No Norvane was found to be personalized. Please make sure your Norvane is connected to a USB port and "
            "try again.");
  EXPECT_EQ(script.Boxes()[0].icon, wxICON_WARNING);
}

// A token with a PIN but no stored question leads to the change PIN dialog instead of the
// three-step wizard. The cancelled first run must leave the PIN as it was, because the second run
// enters kPin as the current one.
TEST_F(PersonalizeFlow, WithoutQuestionsOnlyThePinIsChanged) {
  Bound(Personalised(false));
  {
    DialogScript script;
    script.Step([](wxDialog& d) { DialogScript::Press(&d, As<wxChangePin>(d).cancel_->GetId()); });
    EXPECT_EQ(gui_.Personalize(), 16);
  }
  DialogScript script;
  script.Step([](wxDialog& d) {
    auto& change = As<wxChangePin>(d);
    change.currentPin_->SetValue(kPin);
    change.newPin_->SetValue("1357");
    change.verifyPin_->SetValue("1357");
    Press(change.ok_);
  });
  script.AnswerBox();  // "PIN Changed"
  EXPECT_EQ(gui_.Personalize(), 0);
  // Done confirms that each queued step was used. Without it, a flow that returned early with the
  // expected code would pass.
  EXPECT_TRUE(script.Done());
}

TEST_F(PersonalizeFlow, WithQuestionsThePromptAsksBothAndTheWizardOpensFilled) {
  Bound(Personalised(true));
  DialogScript script;
  script.Step([](wxDialog& d) {
    // AnswerPrompt waits for the PIN field alone, so the answer field is awaited first. Otherwise
    // the answer could be typed before its field is shown.
    if (!DialogScript::PumpUntil([&] { return A::Answer(d)->IsShown(); })) return d.EndModal(0);
    AnswerPrompt(d, kPin, kAnswer);
  });
  script.Step([](wxDialog& d) {
    auto& pin = As<wxPersonalizePin>(d);
    // The later steps already exist while the first is on screen, each as a child window of the
    // one before it: PIN, then questions, then description. Walking down the children lets one
    // script step inspect all three without pressing Next.
    wxPersonalizePq* questions = nullptr;
    for (wxWindow* child : pin.GetChildren())
      if (auto* q = dynamic_cast<wxPersonalizePq*>(child)) questions = q;
    ASSERT_NE(questions, nullptr);
    wxPersonalizeDesc* description = nullptr;
    for (wxWindow* child : questions->GetChildren())
      if (auto* s = dynamic_cast<wxPersonalizeDesc*>(child)) description = s;
    ASSERT_NE(description, nullptr);
    EXPECT_EQ(questions->questions_[0]->GetValue(), "First pet?");
    EXPECT_EQ(questions->questions_[1]->GetValue(), kNoQuestion);
    // The stored question is read back into the wizard but its answer is not, so the holder has to
    // type it again before Next becomes available.
    EXPECT_TRUE(questions->answers_[0]->IsEmpty());
    EXPECT_FALSE(questions->next_->IsEnabled()) << "the question waits for its answer";
    EXPECT_EQ(description->fullName_->GetValue(), "Dana Reyes");
    EXPECT_TRUE(description->finish_->IsEnabled());
    d.Close();
  });
  EXPECT_EQ(gui_.Personalize(), 16);
  EXPECT_TRUE(script.Done());
  // The prompt has signed in to the token by now, so closing the wizard has to undo that as well
  // as return 16.
  EXPECT_TRUE(LoggedOut());
}

TEST_F(PersonalizeFlow, TheRegistrationQuestionNamesTheKindOfRegistrar) {
  const struct {
    const char* name;
    // A function builds the state for each case when it is needed. Lambdas without captures
    // convert to this plain pointer type.
    TokenSim::TokenState (*token)();
    const char* kind;  // nullptr: not asked
  } cases[] = {
      {"user token", [] { return Fresh(0x01, kUserSerial); }, "Master"},
      {"Master", [] { return Fresh(kRoleMaster, kMasterSerial); }, "GrandMaster"},
      {"GrandMaster", [] { return Fresh(kRoleGrandMaster, kMasterSerial + 1); }, nullptr},
      {"registered user token", [] { return Fresh(0x01, kUserSerial + 1, true); }, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto& sim = Bound(c.token());
    DialogScript script;
    if (c.kind != nullptr) {
      script.Step([&](wxDialog& d) {
        const std::string text = Unwrapped(As<wxAskForRegistration>(d).explanation_);
        // The spaces around the kind make it a whole word. " Master " is not found inside
        // "GrandMaster", where a "d" comes before the "M".
        EXPECT_NE(text.find(std::string(" ") + c.kind + " "), std::string::npos) << text;
        if (std::string(c.kind) == "Master") {
          EXPECT_EQ(text.find("GrandMaster"), std::string::npos);
        }
        d.Close();
      });
    } else {
      // When no question is due, the wizard's PIN step must be the first dialog. A pointer cast
      // gives null for another type instead of throwing, so a mismatch is reported and the dialog
      // is still closed.
      script.Step([](wxDialog& d) {
        EXPECT_NE(dynamic_cast<wxPersonalizePin*>(&d), nullptr);
        d.Close();
      });
    }
    EXPECT_EQ(gui_.Personalize(), 16);
    EXPECT_TRUE(script.Done());
    // Reader 0 has to be free before the next case plugs its token there. The sim reference is
    // dead once tokens_ is cleared. The separation also matters because kUserSerial + 1 and
    // kMasterSerial are the same number, 0x50460002.
    Unplug(sim);
    tokens_.clear();
  }
}

TEST_F(PersonalizeFlow, NoMasterAsksToConfirm) {
  Bound(Fresh(0x01, kUserSerial));
  DialogScript script;
  // This answer is queued twice. The run goes question, No, question again, Yes, PIN step, so the
  // two recorded boxes show that No led back to the question rather than out of the flow.
  auto noMaster = [](wxDialog& d) { DialogScript::Press(&d, As<wxAskForRegistration>(d).noMaster_->GetId()); };
  script.Step(noMaster).AnswerBox(wxID_NO);           // the flow starts over
  script.Step(noMaster).AnswerBox(wxID_YES);          // goes on
  script.Step([](wxDialog& d) { As<wxPersonalizePin>(d).Close(); });
  EXPECT_EQ(gui_.Personalize(), 16);
  EXPECT_TRUE(script.Done());
  ASSERT_EQ(script.Boxes().size(), 2u);
  EXPECT_EQ(script.Boxes()[0].caption, "Norvane Not Registered");
  EXPECT_EQ(script.Boxes()[0].text,
            "You are about to personalize this Norvane in stand alone mode. If you continue, data protected by this "
            "Norvane will become inaccessible if the Norvane is ever lost or stolen. Are you sure you would like to "
            "continue?");
  EXPECT_EQ(script.Boxes()[0].icon, wxICON_WARNING);
}

TEST_F(PersonalizeFlow, IHaveAMasterRegistersThroughTheMasterFlowAndStartsOver) {
  auto& user = Bound(Fresh(0x01, kUserSerial));
  std::vector<int32_t> actions;
  test::ScopedControllerFlows registrar([&](ControllerFlows& f) {
    // Takes the place of the Master menu: it notes the action, logs out and changes the token to a
    // registered one. Role and serial stay the same, so the controller remains bound to the same
    // token when the flow starts over.
    f.runMasterMenu = [&](NorvaneGui& gui, int32_t action) {
      actions.push_back(action);
      gui.Token().Logout();
      // As the registration dialog leaves it.
      user.token().WithState([](TokenSim::TokenState& s) { s = Fresh(0x01, kUserSerial, true); });
    };
  });
  DialogScript script;
  script.Step([](wxDialog& d) { DialogScript::Press(&d, As<wxAskForRegistration>(d).haveMaster_->GetId()); });
  script.AnswerBox();
  script.Step([](wxDialog& d) { As<wxPersonalizePin>(d).Close(); });  // the restart: no question now
  EXPECT_EQ(gui_.Personalize(), 16);
  EXPECT_TRUE(script.Done());
  // Comparing the whole list also shows that the menu was opened exactly once. A second
  // registration after the restart would add an entry.
  EXPECT_EQ(actions, std::vector<int32_t>{kActionRegister});
  ASSERT_EQ(script.Boxes().size(), 1u);
  EXPECT_EQ(script.Boxes()[0].caption, "Norvane Ready to Personalize");
  EXPECT_EQ(script.Boxes()[0].text,
            "The Norvane is now registered and ready to be personalized. Please personalize the Norvane now.");
  EXPECT_EQ(script.Boxes()[0].icon, wxICON_INFORMATION);
}

// The factory PIN is tried only while it cannot cost the last tries.
TEST_F(PersonalizeFlow, TheFactoryPinIsTriedOnlyWithAllItsTries) {
  // The cases separate "refused" from "not tried", which look alike on screen because both end at
  // the prompt. With the full number of tries the factory PIN is presented, and a token whose PIN
  // is "9753" refuses it. With one try already gone it is not presented, although it would have
  // been accepted.
  const struct {
    const char* name;
    const char* pin;  // nullptr: the factory PIN
    uint8_t tries;
    bool prompt;
    bool tried;
  } cases[] = {
      {"factory PIN accepted", nullptr, kPinTryLimit, false, true},
      {"factory PIN refused", "9753", kPinTryLimit, true, true},
      {"a try used already", nullptr, kPinTryLimit - 1, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TokenSim::TokenState s = Fresh(0x01, kUserSerial, true);
    if (c.pin != nullptr) test::SetReference(s, kRefUserPin, test::Secret(c.pin));
    // The tries are set after the PIN, so the count of the case is the one the flow finds.
    test::SetTries(s, kRefUserPin, c.tries);
    auto& sim = Bound(std::move(s));
    DialogScript script;
    if (c.prompt) script.Step([](wxDialog& d) { DialogScript::Press(&d, PortalPinPrompt::kCancelId); });
    else script.Step([](wxDialog& d) { As<wxPersonalizePin>(d).Close(); });
    EXPECT_EQ(gui_.Personalize(), 16);
    EXPECT_TRUE(script.Done());
    // The command log settles whether a try was spent, which the dialogs alone cannot show.
    EXPECT_EQ(PresentedPin(sim), c.tried);
    Unplug(sim);
    tokens_.clear();
  }
}

TEST_F(PersonalizeFlow, BackKeepsThePinAndClosingAStepCancelsLoggedOut) {
  Bound(Fresh(0x01, kUserSerial, true));
  DialogScript script;
  script.Step([](wxDialog& d) {
    auto& step = As<wxPersonalizePin>(d);
    step.enterPin_->SetValue(kNewPin);
    step.verifyPin_->SetValue(kNewPin);
    Press(step.next_);
  });
  // Back opens the PIN step again as a new entry in the script, so the sequence is PIN, questions,
  // PIN, questions, description.
  script.Step([](wxDialog& d) { Press(As<wxPersonalizePq>(d).back_); });
  script.Step([](wxDialog& d) {
    auto& step = As<wxPersonalizePin>(d);
    EXPECT_EQ(step.enterPin_->GetValue(), kNewPin);
    EXPECT_EQ(step.verifyPin_->GetValue(), kNewPin);
    Press(step.next_);
  });
  // No question is chosen here, and Next must still lead on: a token may be personalised without
  // any question.
  script.Step([](wxDialog& d) { Press(As<wxPersonalizePq>(d).next_); });
  script.Step([](wxDialog& d) { d.Close(); });
  EXPECT_EQ(gui_.Personalize(), 16);
  EXPECT_TRUE(script.Done());
  EXPECT_TRUE(LoggedOut());
}

TEST_F(PersonalizeFlow, TheRequestReachesTheToken) {
  auto& sim = Bound(Fresh(0x01, kUserSerial, true));
  // 127 bytes and a two-byte character: 128 characters, 129 bytes.
  const std::string question = std::string(127, 'q') + "\xC3\xA9";
  DialogScript script;
  WalkWizard(script, question);
  script.AnswerBox();
  EXPECT_EQ(gui_.Personalize(), 0);
  EXPECT_TRUE(script.Done());
  ASSERT_EQ(script.Boxes().size(), 1u);
  EXPECT_EQ(script.Boxes()[0].caption, "Personalization Complete");
  EXPECT_EQ(script.Boxes()[0].text, "Norvane personalization completed successfully.");
  EXPECT_EQ(script.Boxes()[0].icon, wxICON_INFORMATION);
  // This has to be checked before the verifications further down, because those sign in again.
  EXPECT_TRUE(LoggedOut());

  // The first byte of the last character is byte 128 and its second is byte 129. Keeping 128 bytes
  // would leave half a character, so the stored text ends after the 127 letters.
  EXPECT_EQ(Object(sim, kTagQuestion1), test::Text(std::string(127, 'q'))) << "cut before the character";
  // The second question's object has the next tag. It may be missing or empty, but it must not
  // hold the placeholder's text.
  const auto second = Object(sim, kTagQuestion1 + 1);
  EXPECT_TRUE(!second || second->empty()) << "the placeholder stored as no question";
  EXPECT_EQ(Object(sim, kTagDescription), test::Text("Dana Reyes"));
  // Secrets cannot be compared as objects, so they are proved by presenting them to the token. The
  // 1 stands for the first question.
  EXPECT_EQ(gui_.Token().VerifyPin(test::Secret(kNewPin)), kTokenOk);
  EXPECT_EQ(gui_.Token().VerifySecurityAnswer(test::Secret(kNewAnswer), 1), kTokenOk);
}

TEST_F(PersonalizeFlow, AFailedWriteIsSaidAndGivesTheTokensResult) {
  auto& sim = Bound(Fresh(0x01, kUserSerial, true));
  // PUT DATA commands (instruction 0xDB) are answered with 0x6A84. The flow must hand this back as
  // kTokenNoMemory, not as the 16 of a cancelled run, and must log out after the failure too.
  sim.token().InjectCommandFault({.ins = 0xDB, .statusWord = 0x6A84});
  DialogScript script;
  WalkWizard(script);
  script.AnswerBox();
  EXPECT_EQ(gui_.Personalize(), kTokenNoMemory);
  ASSERT_EQ(script.Boxes().size(), 1u);
  EXPECT_EQ(script.Boxes()[0].caption, "Personalization Failed");
  EXPECT_EQ(script.Boxes()[0].text,
            "There was an error while writing to the Norvane. Please make sure the same Norvane is connected and try "
            "again.");
  EXPECT_EQ(script.Boxes()[0].icon, wxICON_ERROR);
  EXPECT_TRUE(LoggedOut());
}

// Both follow-ups accepted: the group list, then the registration, each
// through the Master flow asking the new PIN.
TEST_F(PersonalizeFlow, AMastersFirstPersonalisationOffersGroupsAndRegistration) {
  // The Master is itself registered, so the registration question is skipped and the script can
  // begin with the wizard.
  Bound(Fresh(kRoleMaster, kMasterSerial, true));
  std::vector<int> opened;
  MasterFlowParts parts = ProductMasterFlowParts();
  // The Master flow keeps its own sign-in and order, but its dialogs are replaced by functions
  // that note their action and cancel. Each function copies its action, because the loop variable
  // is gone when it runs.
  for (int action = 0; action < kMasterActions; ++action)
    parts.dialogs[action] = [&opened, action](wxWindow*, NrUsbToken*) {
      opened.push_back(action);
      return static_cast<int>(kEndCancel);
    };
  test::ScopedControllerFlows master([&](ControllerFlows& f) {
    // The parts are captured by reference. They are declared before the flow entry that uses them,
    // so they outlive it.
    f.runMasterMenu = [&parts](NorvaneGui& gui, int32_t action) { RunMasterFlow(gui, action, parts); };
  });
  DialogScript script;
  WalkWizard(script);
  script.AnswerBox(wxID_YES);
  // The first follow-up asks for the PIN and the answer the wizard has just set, the second for
  // the PIN alone.
  script.Step([](wxDialog& d) { AnswerPrompt(d, kNewPin, kNewAnswer); });
  script.AnswerBox(wxID_YES);
  script.Step([](wxDialog& d) { AnswerPrompt(d, kNewPin); });
  EXPECT_EQ(gui_.Personalize(), 0);
  EXPECT_TRUE(script.Done());
  EXPECT_EQ(opened, (std::vector<int>{kActionCreateGroups, kActionRegister}));
  ASSERT_EQ(script.Boxes().size(), 2u);
  EXPECT_EQ(script.Boxes()[0].caption, "Personalization Complete");
  EXPECT_EQ(script.Boxes()[0].text,
            "Master personalization completed successfully.\n\nWould you like to create groups on this Master now?");
  EXPECT_EQ(script.Boxes()[0].icon, wxICON_INFORMATION);
  EXPECT_EQ(script.Boxes()[1].caption, "Master Ready For Use");
  EXPECT_EQ(script.Boxes()[1].text, "Would you like to register a Norvane to this Master now?");
  EXPECT_EQ(script.Boxes()[1].icon, wxICON_QUESTION);
  EXPECT_TRUE(LoggedOut());
}

// Private XDG folders in which our entry handles nrv links, or nothing does.
class ScopedDesktop {
 public:
  // The private folders are set up in both cases, as members are built before this body runs. With
  // false they stay empty, so a handler installed on the test machine is not found.
  explicit ScopedDesktop(bool nrvIsOurs) {
    if (!nrvIsOurs) return;
    // The entry both declares that it handles nrv links and is made the default for them.
    desktop_.Entry(std::string(kNrvDesktopEntry), "x-scheme-handler/nrv;");
    desktop_.Default("x-scheme-handler/nrv", std::string(kNrvDesktopEntry));
  }

 private:
  test::PrivateDesktop desktop_{"flow-xdg"};
};

class RegisterOnline : public PersonalizeFlow {
 protected:
  void SetUp() override {
    std::ostringstream out;
    // The previous settings are kept and the hosts added after them, so the expected addresses
    // depend on these lines and not on the machine.
    out << settings_.PreviousText() << "\n"
        << "ui.portal_host = portal.norvane.test\n"
        << "ui.maker_download_host = www.norvane.test\n"
        << "ui.support_download_host = support.brand.test\n";
    settings_.Write(out.str());
    // A Master: its duplicate id is its own.
    TokenSim::TokenState s = Fresh(kRoleMaster, 0x00A1B2C3);
    Bound(std::move(s));
  }
  void ChooseOnline(DialogScript& script) {
    script.Step([](wxDialog& d) { DialogScript::Press(&d, As<wxAskForRegistration>(d).registerOnline_->GetId()); });
  }
  testing::ScopedSettingsFile settings_{"norvane-flow"};
};

TEST_F(RegisterOnline, OpensTheRegistrationPageWithTheDuplicateId) {
  ScopedDesktop desktop(true);
  testing::RecordedWebAddresses recorded;
  DialogScript script;
  ChooseOnline(script);
  EXPECT_EQ(gui_.Personalize(), 16);
  EXPECT_TRUE(script.Done());
  // The part after the question mark is the role byte 81 followed by the serial 0x00A1B2C3 in
  // eight digits, leading zeros included.
  EXPECT_EQ(recorded.opened(), std::vector<std::string>{"https://portal.norvane.test/register-token.php?8100A1B2C3"});
}

TEST_F(RegisterOnline, WithoutTheProtocolTheDownloadPageIsOffered) {
  ScopedDesktop desktop(false);
  {
    // Each answer gets its own recorder and script, so the refused offer is checked for opening
    // nothing before the accepted one opens the download page.
    testing::RecordedWebAddresses recorded;
    DialogScript script;
    ChooseOnline(script);
    script.AnswerBox(wxID_NO);
    EXPECT_EQ(gui_.Personalize(), 16);
    EXPECT_TRUE(recorded.opened().empty());
  }
  testing::RecordedWebAddresses recorded;
  DialogScript script;
  ChooseOnline(script);
  script.AnswerBox(wxID_YES);
  EXPECT_EQ(gui_.Personalize(), 16);
  ASSERT_EQ(script.Boxes().size(), 1u);
  EXPECT_EQ(script.Boxes()[0].caption, "Norvane Software Not Installed");
  EXPECT_EQ(script.Boxes()[0].text,
            "The latest Norvane software must be installed on this computer before you can register this Master "
            "online. Would you like to download and install the software now?");
  EXPECT_EQ(script.Boxes()[0].icon, wxICON_WARNING);
  EXPECT_EQ(recorded.opened(), std::vector<std::string>{"https://www.norvane.test/downloads"});
}

TEST_F(RegisterOnline, TheLaterBrandDownloadsFromItsSupportPage) {
  // The wording decides both host and path of the download page. The first address is fetched
  // under the other brand and the usual wording is put back before anything is compared, since the
  // wording is shared by the whole program.
  ASSERT_TRUE(SetTokenWording("Halverin", "Halverin Key"));
  const std::string address = DownloadPageAddress();
  ASSERT_TRUE(SetTokenWording("Norvane", "Norvane Token"));
  EXPECT_EQ(address, "https://support.brand.test/support/downloads.php");
  EXPECT_EQ(DownloadPageAddress(), "https://www.norvane.test/downloads");
}

TEST_F(RegisterOnline, ABrowserThatDoesNotStartIsTriedAgainUntilCancel) {
  ScopedDesktop desktop(true);
  int starts = 0;
  // Resets the program starter on leaving the test, even when an ASSERT returns early. It is
  // declared after starts and so destroyed first, which removes the starter before the counter it
  // refers to ends.
  struct StarterBack {
    ~StarterBack() { SetProgramStarterForTesting({}); }
  } back;
  // Starts 1 and 2 fail with ENOENT and start 3 succeeds, which makes two error boxes, each
  // answered OK to try again.
  SetProgramStarterForTesting([&](const std::vector<std::string>&) { return ++starts < 3 ? ENOENT : 0; });
  {
    DialogScript script;
    ChooseOnline(script);
    script.AnswerBox(wxID_OK).AnswerBox(wxID_OK);
    EXPECT_EQ(gui_.Personalize(), 16);
    EXPECT_EQ(starts, 3) << "opened on the third start";
    ASSERT_EQ(script.Boxes().size(), 2u);
    EXPECT_EQ(script.Boxes()[0].caption, "Error Opening Website");
    EXPECT_EQ(script.Boxes()[0].text,
              "There was an issue while attempting to open your default web browser. Please make sure you are "
              "connected to the Internet and try again.");
    EXPECT_EQ(script.Boxes()[0].icon, wxICON_WARNING);
  }

  // From -100 the count stays below 3, so the starter keeps failing. Ending at -99 shows that
  // Cancel stopped the flow after exactly one start.
  starts = -100;
  DialogScript cancelled;
  ChooseOnline(cancelled);
  cancelled.AnswerBox(wxID_CANCEL);
  EXPECT_EQ(gui_.Personalize(), 16);
  EXPECT_EQ(starts, -99);
}

}  // namespace
}  // namespace Norvane
