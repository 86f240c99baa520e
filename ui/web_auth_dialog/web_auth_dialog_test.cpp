// The sign-in dialog against the server simulator, the portal fake and
// simulated tokens, driven by the dialog script.
#include "ui/web_auth_dialog/web_auth_dialog.h"

#include <gtest/gtest.h>
#include <wx/listctrl.h>
#include <wx/textctrl.h>
#include <wx/timer.h>

#include <ctime>

#include "core/net/server_messages.h"
#include "core/token/card/data_objects.h"
#include "core/token/session/token_session_test_support.h"
#include "testing/dialog-script/dialog_script.h"
#include "platform/win32_errors.h"
#include "ui/personalize_pin_dialog/personalize_pin_dialog.h"
#include "ui/policy/policy_values.h"
#include "ui/portal/portal_client.h"
#include "ui/soft_token_chooser/soft_token_chooser.h"
#include "ui/soft_token_dialog/soft_token_dialog.h"
#include "ui/usb_token_dialog/usb_token_dialog.h"
#include "ui/web_auth_dialog/web_auth_dialog_test_support.h"

namespace Norvane {
namespace {

using Dlg = CWebAuthDlg;
using testing::DialogScript;
using namespace std::chrono_literals;

// An upper bound and not a delay: each wait ends as soon as its condition holds.
constexpr auto kPatience = 60s;
// The text expected in the box when a malformed session code is refused.
constexpr char kAuthFailedSoft[] =
    "Network authentication has failed. Your Norvane is unable to authenticate at this time.";

// False both for a control that does not exist and for one that is hidden, so a test cannot tell
// the two apart through this.
bool Shown(wxDialog& d, int id) {
  wxWindow* w = d.FindWindow(id);
  return w && w->IsShown();
}
// FindWindow gives a wxWindow, and wxTextEntry is a separate base class of the text control, so
// the cast has to be dynamic. SetValue replaces what was typed before; it does not append.
void TypePin(wxDialog& d, const std::string& pin) {
  dynamic_cast<wxTextEntry*>(d.FindWindow(Dlg::kPinBox))->SetValue(wxString::FromUTF8(pin));
}
// A reference cast throws if the script hands over some other dialog, so a wrong order of steps
// shows up here.
Dlg& Web(wxDialog& d) { return dynamic_cast<Dlg&>(d); }

// The dialog rests on `step` (no screen change pending).
bool Settled(wxDialog& d, int step) {
  // Right after OK is pressed both steps still hold the old screen until the next tick. Without
  // the SubmitPending test, a wait for the same step, such as after a wrong PIN, would succeed
  // before anything had happened.
  return Web(d).ShownStep() == step && Web(d).Step() == step && !Web(d).SubmitPending();
}

// Until the dialog rests on `step`.
bool WaitForStep(wxDialog& d, int step) {
  // A dialog that has closed stops the wait at once instead of using up the full 60 seconds; the
  // second IsModal then turns that case into a failure.
  const bool reached =
      DialogScript::PumpUntil([&] { return !d.IsModal() || Settled(d, step); }, kPatience) && d.IsModal();
  // ADD_FAILURE records the failure but does not leave the test, so callers must act on the false
  // result. They end the dialog themselves, since RunModal would otherwise not return.
  if (!reached) ADD_FAILURE() << "step " << Web(d).Step() << " instead of " << step << " showing " << Web(d).ShownStep();
  return reached;
}
// Runs `action` once `condition` holds, looking every 50 ms.
class WhenTrue : public wxTimer {
 public:
  WhenTrue(std::function<bool()> condition, std::function<void()> action)
      : condition_(std::move(condition)), action_(std::move(action)) {
    // A repeating timer: it fires only while an event loop runs, so nothing is looked at before
    // RunModal starts one.
    Start(50);
  }
  void Notify() override {
    if (!condition_()) return;
    // Stopped before the action runs, because the action may start an event loop of its own, and a
    // further tick there would run it a second time.
    Stop();
    action_();
  }

 private:
  std::function<bool()> condition_;
  std::function<void()> action_;
};

// Pumps events until the modal loop has been told to end; false means the time ran out first.
bool WaitForEnd(wxDialog& d) { return DialogScript::PumpUntil([&] { return !d.IsModal(); }, kPatience); }

class WebAuthDialogTest : public ::testing::Test {
 protected:
  void SetUp() override { SetDpiForTesting(96); }
  void TearDown() override { SetDpiForTesting(std::nullopt); }

  int Run(const VaultUrl& link, std::function<void(wxDialog&)> step, DialogScript& script,
          std::string identity = "", std::string code = "") {
    // The step has to be queued before RunModal, which blocks until the dialog ends. The script
    // belongs to the caller, so the boxes it recorded can still be read after Run returns.
    script.Step(std::move(step));
    Dlg dialog(world_.gui(), link, std::move(identity), std::move(code));
    // The dialog is destroyed on return. Its own state must therefore be checked inside the step,
    // while the controller's session can be checked afterwards.
    return dialog.RunModal(nullptr);
  }

  // The personalisation dialog asks nothing about registration or the
  // holder's account.
  void PersonaliseWithoutQuestions() {
    world_.SetPolicyNumber(kPolicyMasterTokenManagement, 0);
    world_.SetPolicyNumber(kPolicySkipRecoverySetup, 1);
  }

  test::WebAuthWorld world_;
};

// The personalisation dialog's part: a name and the new PIN twice.
void Personalise(wxDialog& d) {
  auto type = [&](int id, const char* text) {
    dynamic_cast<wxTextEntry*>(d.FindWindow(id))->SetValue(wxString::FromUTF8(text));
  };
  // A fatal failure returns from this function only. It comes before the typing so that a
  // different dialog is not searched for boxes it does not have.
  ASSERT_NE(dynamic_cast<CPersonalizePinDlg*>(&d), nullptr);
  type(CPersonalizePinDlg::kNameBox, "Dana Reyes");
  // The sign-in dialog goes on with this PIN by itself, so tests that use this step never type one
  // there.
  type(CPersonalizePinDlg::kNewPinBox, test::kWebPin);
  type(CPersonalizePinDlg::kConfirmPinBox, test::kWebPin);
  DialogScript::Press(&d, wxID_OK);
}

TEST(WebAuthTexts, SessionCodeAndIdentityChecks) {
  // Both texts must pass. "02ABCDEFGHIJ" has exactly 12 characters; the variants with 11 and 13
  // fail, as does the right length beginning "03". An identity needs all five pairs: four are
  // refused even with an empty code.
  struct Case {
    const char* identity;
    const char* code;
    bool good;
  } cases[] = {
      {"", "", true},
      {"", "02ABCDEFGHIJ", true},
      {"81-4C-47-00-01", "02ABCDEFGHIJ", true},
      {"", "03ABCDEFGHIJ", false},
      {"", "02ABCDEFGHI", false},
      {"", "02ABCDEFGHIJK", false},
      {"not an id", "", false},
      {"81-4C-47-00", "", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(SignInTextsWellFormed(c.identity, c.code), c.good) << c.identity << " / " << c.code;
  }
}

TEST(WebAuthTexts, PortalStatesThatAskForVerification) {
  // A reply with no status at all asks for nothing, even for a soft token.
  PortalFields reply;
  EXPECT_FALSE(PortalAsksForVerification(reply, true));
  // These states count for a USB token's reply, so they do not depend on the soft-token flag being
  // set.
  for (const char* state : {"Verification Required", "Additional Verification Required", "Account Creation Required",
                            "Phone Verification Required", "Recovery Required"}) {
    reply.Set("Status", state);
    EXPECT_TRUE(PortalAsksForVerification(reply, false)) << state;
  }
  // The one state here whose answer depends on the flag: the same reply gives false for a USB
  // token and true for a soft token.
  reply.Set("Status", "Token Not Found");
  EXPECT_FALSE(PortalAsksForVerification(reply, false));
  EXPECT_TRUE(PortalAsksForVerification(reply, true));
  reply.Set("Status", "OK");
  EXPECT_FALSE(PortalAsksForVerification(reply, true));
}

TEST_F(WebAuthDialogTest, AMalformedSessionCodeIsRefusedBeforeAnyPass) {
  DialogScript script(kPatience);
  // The answer is queued first, because the box is modal and the call below does not return until
  // it has been closed.
  script.AnswerBox();
  // This code breaks both rules: it begins "99" and has 13 characters.
  EXPECT_EQ(RunWebAuthDialog(world_.gui(), world_.Link(), "", "99-not-a-code"), 0x8010006Eu);
  ASSERT_EQ(script.Boxes().size(), 1u);
  EXPECT_EQ(script.Boxes()[0].text, kAuthFailedSoft);
  EXPECT_EQ(script.Boxes()[0].caption, "Ambrel Security");
  // No connection at all shows that the refusal came before the server was contacted.
  EXPECT_EQ(world_.server().Connections(), 0u);
}

TEST_F(WebAuthDialogTest, ALinkOfTypeNoneShowsSoftwareNeededWithoutAPass) {
  VaultUrl link = world_.Link();
  link.type = VAULT_URL_NONE;
  DialogScript script(kPatience);
  EXPECT_EQ(Run(link, [&](wxDialog& d) {
              // Checked without waiting: the step is already set when the dialog opens, since no
              // pass has to find anything out first.
              EXPECT_EQ(Web(d).Step(), Dlg::kStepSoftware);
              EXPECT_FALSE(Web(d).PassRunning());
              EXPECT_TRUE(Shown(d, Dlg::kDownloadLink));
              EXPECT_FALSE(Shown(d, Dlg::kPinBox));
              EXPECT_FALSE(d.FindWindow(wxID_OK)->IsEnabled());
              DialogScript::Press(&d, wxID_CANCEL);
            }, script),
            kResultCancel);
  EXPECT_EQ(world_.server().Connections(), 0u);
}

TEST_F(WebAuthDialogTest, UsbTokenSignInWithAWrongPinFirst) {
  // Three tries, so that the one wrong PIN below leaves the 2 named in the expected text.
  world_.MakeToken({.pinTries = 3});
  world_.InsertToken();
  DialogScript script(kPatience);
  EXPECT_EQ(Run(world_.Link(), [&](wxDialog& d) {
              if (!WaitForStep(d, Dlg::kStepUsbPin)) return d.EndModal(0);
              auto* pinBox = dynamic_cast<wxTextCtrl*>(d.FindWindow(Dlg::kPinBox));
              EXPECT_TRUE(pinBox->HasFlag(wxTE_PASSWORD));
              EXPECT_EQ(Web(d).KnownToken().tokenId, world_.TokenIdentity());
              // An empty PIN shows the step again without signing in.
              DialogScript::Press(&d, wxID_OK);
              if (!WaitForStep(d, Dlg::kStepUsbPin)) return d.EndModal(0);
              // Pressing OK with an empty box must not use up a try, and no challenge was asked of
              // the server.
              EXPECT_EQ(world_.Received(world_.server(), MSG_CHALLENGE), 0u);
              // Queued before OK is pressed, because the warning about the wrong PIN is modal and
              // would hold the dialog.
              script.AnswerBox();
              TypePin(d, "0000");
              DialogScript::Press(&d, wxID_OK);
              // Waiting for the box first makes sure the refusal has been reported before the
              // screen and the emptied PIN box are looked at.
              DialogScript::PumpUntil([&] { return !script.Boxes().empty(); }, kPatience);
              if (!WaitForStep(d, Dlg::kStepUsbPin)) return d.EndModal(0);
              EXPECT_EQ(pinBox->GetValue(), "");
              TypePin(d, test::kWebPin);
              // The step returns without waiting; the sign-in goes on in the dialog's modal loop,
              // and its outcome is what Run returns.
              DialogScript::Press(&d, wxID_OK);
            }, script),
            kResultOk);
  ASSERT_EQ(script.Boxes().size(), 1u);
  EXPECT_EQ(script.Boxes()[0].text, "The specified PIN was incorrect. There are 2 tries remaining.");
  EXPECT_EQ(script.Boxes()[0].icon, wxICON_WARNING);
  EXPECT_EQ(world_.Received(world_.server(), MSG_MANAGEMENT_EXCHANGE), 1u)
      << "pending changes asked for once for the new token, and nothing waited";
  EXPECT_TRUE(world_.gui().session->login.connected);
  // The portal was asked about the token once, although three OKs were pressed; the retries did
  // not repeat the query.
  EXPECT_EQ(world_.Requests(std::string(kEndpointQueryUsbToken)).size(), 1u);
}

// A new token: its Master's pending registration is pushed while the
// refresh pass runs, then it is personalised and signs in with the new PIN.
TEST_F(WebAuthDialogTest, PushedRegistrationThenPersonalisationThenSignIn) {
  PersonaliseWithoutQuestions();
  world_.MakeToken({.personalised = false});
  // The helper makes fatal checks of its own, which return only from the helper; the macro makes
  // them end this test too.
  ASSERT_NO_FATAL_FAILURE(world_.PendRegistration());
  // Inserted only after the registration is pending, so that the first refresh pass already finds
  // it.
  world_.InsertToken();
  DialogScript script(kPatience);
  // Starts as a failure, so a step that never ran cannot pass for a registration that succeeded.
  uint32_t master = ERROR_GEN_FAILURE;
  script.Step([&](wxDialog& d) {
    // The refresh pass waits for the Master to take the token; the window
    // thread plays the Master meanwhile (no tick runs until it returns).
    DialogScript::PumpUntil([&] { return Web(d).PassRunning() && Web(d).Phase() == Dlg::kPhaseRefresh; },
                            kPatience);
    master = world_.ApplyAsMaster();
  });
  // Steps are taken in the order queued: the first goes to the sign-in dialog, this one to the
  // personalisation dialog it opens.
  script.Step(Personalise);
  Dlg dialog(world_.gui(), world_.Link(), "", "");
  EXPECT_EQ(dialog.RunModal(nullptr), kResultOk);
  EXPECT_EQ(master, ERROR_SUCCESS);
  EXPECT_EQ(world_.RegisteredTo(), world_.MasterIdentity());
  EXPECT_TRUE(world_.gui().session->login.connected);
  TokenInfo info;
  // Read back from the token, which shows that the name typed in Personalise was written to it.
  world_.gui().GetTokenInfo(info, kInfoDescription);
  EXPECT_EQ(info.description, "Dana Reyes");
}

// A token asking for a verification this software does not make (here
// a security answer) gets the software-needed screen and no PIN box.
TEST_F(WebAuthDialogTest, ATokenNeedingAnotherVerificationShowsSoftwareNeeded) {
  world_.MakeToken({.typeCode = 0x05});
  world_.InsertToken();
  DialogScript script(kPatience);
  EXPECT_EQ(Run(world_.Link(), [&](wxDialog& d) {
              if (!WaitForStep(d, Dlg::kStepSoftware)) return d.EndModal(0);
              EXPECT_TRUE(Shown(d, Dlg::kDownloadLink));
              EXPECT_FALSE(Shown(d, Dlg::kPinBox));
              DialogScript::Press(&d, wxID_CANCEL);
            }, script),
            kResultCancel);
  // The token was turned away before any sign-in was begun with the server.
  EXPECT_EQ(world_.Received(world_.server(), MSG_CHALLENGE), 0u);
}

// A PIN older than the administrator allows: the PIN dialog comes first
// (its notice, then the old PIN and a new one twice), and the sign-in goes
// on with the new PIN.
TEST_F(WebAuthDialogTest, AnExpiredPinIsChangedFirstThenSignsIn) {
  constexpr char kNewPin[] = "8642";
  PersonaliseWithoutQuestions();
  world_.SetPolicyNumber(kPolicyPinMaxAge, 30);
  auto& sim = world_.MakeToken({});
  // 100 * 24 * 3600 is 8,640,000 seconds; starting from a uint64_t keeps the whole product in 64
  // bits.
  const uint64_t personalised =
      static_cast<uint64_t>(std::time(nullptr)) - uint64_t{100} * 24 * 3600;  // a hundred days ago
  // The stamp is changed while the token is still out of the reader, so the dialog's first look
  // already sees the old PIN time.
  sim.token().WithState([&](TokenSim::TokenState& s) {
    test::Bytes stamp(8);
    // The time is stored with its highest byte first: i = 0 takes bits 56 to 63 and i = 7 the
    // lowest eight. A time of 8,640,000 (0x83D600) would give 00 00 00 00 00 83 D6 00.
    for (int i = 0; i < 8; ++i) stamp[i] = static_cast<uint8_t>(personalised >> (8 * (7 - i)));
    test::SetObject(s, kTagPinTime, stamp);
  });
  world_.InsertToken();
  DialogScript script(kPatience);
  // Takes the sign-in dialog's turn and returns at once. The PIN dialog opens from a tick, so a
  // step that waited here could hold it up; the box and the next step follow in the order they
  // appear.
  script.Step([](wxDialog&) {});
  script.AnswerBox();
  script.Step([&](wxDialog& d) {
    ASSERT_NE(dynamic_cast<CPersonalizePinDlg*>(&d), nullptr);
    for (const auto& [id, text] : {std::pair{CPersonalizePinDlg::kOldPinBox, test::kWebPin},
                                   std::pair{CPersonalizePinDlg::kNewPinBox, kNewPin},
                                   std::pair{CPersonalizePinDlg::kConfirmPinBox, kNewPin}})
      dynamic_cast<wxTextEntry*>(d.FindWindow(id))->SetValue(wxString::FromUTF8(text));
    DialogScript::Press(&d, wxID_OK);
  });
  Dlg dialog(world_.gui(), world_.Link(), "", "");
  EXPECT_EQ(dialog.RunModal(nullptr), kResultOk);
  ASSERT_EQ(script.Boxes().size(), 1u);
  // Searching backwards from position 0 can match only at the start, so this tests the beginning
  // of the text and leaves the rest free.
  EXPECT_EQ(script.Boxes()[0].text.rfind("The PIN on this token has expired", 0), 0u) << script.Boxes()[0].text;
  EXPECT_TRUE(world_.gui().session->login.loggedIn) << "signed in with the new PIN";
  // Asks the token itself, so the change is known to have reached it and not just the dialog.
  EXPECT_EQ(world_.gui().Token().VerifyPin(test::Secret(kNewPin)), kTokenOk);
}

TEST_F(WebAuthDialogTest, AFailedPersonalisationCancels) {
  PersonaliseWithoutQuestions();
  world_.MakeToken({.personalised = false});
  world_.InsertToken();
  DialogScript script(kPatience);
  script.Step([](wxDialog&) {});
  // Cancelling the personalisation must end the sign-in as well: there is no PIN to go on with.
  script.Step([](wxDialog& d) { DialogScript::Press(&d, wxID_CANCEL); });
  Dlg dialog(world_.gui(), world_.Link(), "", "");
  EXPECT_EQ(dialog.RunModal(nullptr), kResultCancel);
  EXPECT_FALSE(world_.gui().session->login.loggedIn);
}

TEST_F(WebAuthDialogTest, TheUsbAccountDialogOpensWhenThePortalAsksForVerification) {
  world_.MakeToken({});
  world_.InsertToken();
  PortalFields status;
  status.Set("Status", "Verification Required");
  // Set before the dialog runs, so the status is in place for the first query. The PIN screen
  // still comes first; the account dialog opens only after OK.
  world_.Reply(std::string(kEndpointQueryUsbToken), status);
  DialogScript script(kPatience);
  bool accountOpened = false;
  EXPECT_EQ(Run(world_.Link(), [&](wxDialog& d) {
              if (!WaitForStep(d, Dlg::kStepUsbPin)) return d.EndModal(0);
              // Queued from inside the running step, before OK is pressed, so that it is ready
              // when the account dialog opens.
              script.Step([&](wxDialog& account) {
                accountOpened = dynamic_cast<CAddUSBTokenDlg*>(&account) != nullptr;
                DialogScript::Press(&account, wxID_CANCEL);
              });
              TypePin(d, test::kWebPin);
              DialogScript::Press(&d, wxID_OK);
              // Keeps pumping events while the account dialog opens, is cancelled and takes the
              // sign-in dialog with it.
              WaitForEnd(d);
            }, script),
            kResultCancel);
  EXPECT_TRUE(accountOpened);
}

// A token that needs its server's approval is approved by the server its
// configuration names (a second simulator) on the refresh pass; the card
// keeps the approval for the sign-in pass.
TEST_F(WebAuthDialogTest, ServerApprovalFromTheTokensOwnServerThenSignIn) {
  testing::ServerSim own;
  // Port 0 would mean the simulator is not listening, and the token would then name a server that
  // cannot be reached.
  ASSERT_NE(own.port(), 0);
  world_.MakeToken({.typeCode = 0x09, .vaultServer = "127.0.0.1:" + std::to_string(own.port())});
  world_.InsertToken();
  DialogScript script(kPatience);
  EXPECT_EQ(Run(world_.Link(), [&](wxDialog& d) {
              if (!WaitForStep(d, Dlg::kStepUsbPin)) return d.EndModal(0);
              // Counted before a PIN is typed, which places the approval in the refresh pass. The
              // same count after the sign-in shows that it was not asked for again.
              EXPECT_EQ(world_.Received(own, MSG_TOKEN_AUTH), 1u);
              TypePin(d, test::kWebPin);
              DialogScript::Press(&d, wxID_OK);
            }, script),
            kResultOk);
  EXPECT_TRUE(script.Boxes().empty()) << script.Boxes()[0].text;
  // The server the link names is never asked to approve the token.
  EXPECT_EQ(world_.Received(world_.server(), MSG_TOKEN_AUTH), 0u);
  EXPECT_EQ(world_.Received(own, MSG_TOKEN_AUTH), 1u) << "approved once, kept for the sign-in";
  EXPECT_TRUE(world_.gui().session->login.loggedIn);
}

TEST_F(WebAuthDialogTest, StoredSoftTokenSignsIn) {
  const SoftTokenSummary stored = world_.StoreSoftToken("ann@example.test");
  DialogScript script(kPatience);
  EXPECT_EQ(Run(world_.Link(), [&](wxDialog& d) {
              if (!WaitForStep(d, Dlg::kStepSoftPin)) return d.EndModal(0);
              EXPECT_EQ(Web(d).SoftToken().tokenId, stored.tokenId);
              EXPECT_TRUE(d.FindWindow(kFooterButton1)->IsShown()) << "Change User";
              TypePin(d, "1357");
              DialogScript::Press(&d, wxID_OK);
            }, script),
            kResultOk);
  EXPECT_EQ(world_.Requests(std::string(kEndpointQuerySoftToken)).size(), 1u);
  EXPECT_TRUE(world_.gui().session->login.connected);
}

TEST_F(WebAuthDialogTest, SoftTokenVerificationHandsOverToTheEnrolmentDialog) {
  world_.StoreSoftToken("ann@example.test");
  PortalFields status;
  status.Set("Status", "Phone Verification Required");
  // With this status the enrolment opens without a PIN being typed, unlike the USB token's account
  // dialog, which waits for OK.
  world_.Reply(std::string(kEndpointQuerySoftToken), status);
  DialogScript script(kPatience);
  bool enrolmentOpened = false;
  // The enrolment opens from a tick, possibly before the sign-in dialog's
  // own step has run: that step must not wait, or it would hold the
  // enrolment's modal loop under it.
  script.Step([](wxDialog&) {});
  script.Step([&](wxDialog& enrolment) {
    enrolmentOpened = dynamic_cast<CAddSoftTokenDlg*>(&enrolment) != nullptr;
    DialogScript::Press(&enrolment, wxID_CANCEL);
  });
  Dlg dialog(world_.gui(), world_.Link(), "", "");
  EXPECT_EQ(dialog.RunModal(nullptr), kResultCancel);
  EXPECT_TRUE(enrolmentOpened);
}

// A stored soft token the server no longer has ("Token Not Found"): the
// enrolment dialog says so and deletes it, the chooser finds nothing else,
// and the dialog goes back to looking on step 2.
TEST_F(WebAuthDialogTest, ASoftTokenTheServerNoLongerHasIsForgotten) {
  const SoftTokenSummary stored = world_.StoreSoftToken("ann@example.test");
  // Only the server's record goes; the copy on this computer stays, and that mismatch is the case
  // under test.
  ASSERT_TRUE(world_.server().SoftTokenBook()->Remove(stored.tokenId));
  DialogScript script(kPatience);
  // Neither step presses anything. The box is answered from the queue, and the timer below does
  // the cancelling.
  script.Step([](wxDialog&) {});
  script.AnswerBox();
  script.Step([](wxDialog&) {});
  Dlg dialog(world_.gui(), world_.Link(), "", "");
  // Checked from a timer, which never waits inside another modal loop.
  bool forgotten = false;
  // Declared after the dialog and so destroyed before it: the condition cannot look at a dialog
  // that is gone. It cannot hold too early either, as the dialog starts on the wait step.
  WhenTrue cancelOnStepTwo([&] { return Settled(dialog, Dlg::kStepChoose); }, [&] {
    forgotten = IsNullTokenId(dialog.SoftToken().tokenId);
    DialogScript::Press(&dialog, wxID_CANCEL);
  });
  EXPECT_EQ(dialog.RunModal(nullptr), kResultCancel);
  EXPECT_TRUE(forgotten);
  ASSERT_EQ(script.Boxes().size(), 1u);
  EXPECT_EQ(script.Boxes()[0].text, "The Norvane for ann@example.test no longer exists on the server.");
  // The token is gone from this computer's store too, not just from the dialog.
  EXPECT_TRUE(world_.gui().ListSoftTokens("", 0).empty());
}

TEST_F(WebAuthDialogTest, ChangeUserPicksAnotherStoredSoftToken) {
  const SoftTokenSummary first = world_.StoreSoftToken("ann@example.test");
  const SoftTokenSummary second = world_.StoreSoftToken("ben@example.test");
  DialogScript script(kPatience);
  EXPECT_EQ(Run(world_.Link(), [&](wxDialog& d) {
              if (!WaitForStep(d, Dlg::kStepSoftPin)) return d.EndModal(0);
              const TokenId shown = Web(d).SoftToken().tokenId;
              // Which of the two tokens is offered first is not assumed; the test picks whichever
              // is not on display.
              const TokenId other = shown == first.tokenId ? second.tokenId : first.tokenId;
              bool chosen = false;
              script.Step([&](wxDialog& chooser) {
                chosen = true;
                auto& c = dynamic_cast<CChooseSoftTokenDlg&>(chooser);
                auto* list = static_cast<wxListCtrl*>(c.FindWindow(CChooseSoftTokenDlg::kList));
                for (long i = 0; i < list->GetItemCount(); ++i) {
                  // Rows and entries share an index. The last argument limits the change to the
                  // selected state, so a 0 before it clears a row the chooser may have selected
                  // already, leaving the wanted one alone.
                  list->SetItemState(i, c.Entries()[static_cast<size_t>(i)].tokenId == other ? wxLIST_STATE_SELECTED : 0,
                                     wxLIST_STATE_SELECTED);
                }
                DialogScript::Press(&c, wxID_OK);
              });
              DialogScript::Press(&d, kFooterButton1);
              // The chooser opens once the running pass has ended.
              DialogScript::PumpUntil([&] { return chosen; }, kPatience);
              if (!WaitForStep(d, Dlg::kStepSoftPin)) return d.EndModal(0);
              EXPECT_EQ(Web(d).SoftToken().tokenId, other);
              TypePin(d, "1357");
              DialogScript::Press(&d, wxID_OK);
            }, script),
            kResultOk);
}

// "Change User" while a pass waits on the portal: the click returns at
// once, the dialog shows itself busy, and the chooser opens once the pass
// has ended.
TEST_F(WebAuthDialogTest, ChangeUserDuringANetworkWaitKeepsTheWindowLive) {
  world_.StoreSoftToken("ann@example.test");
  world_.StoreSoftToken("ben@example.test");
  // The delay of 2.5 seconds holds the refresh pass open long enough to click during it.
  world_.portal().QueueReply("query-soft-token.php", {.body = "Status=Active", .delayMs = 2500});
  DialogScript script(kPatience);
  bool chooserOpened = false;
  EXPECT_EQ(Run(world_.Link(), [&](wxDialog& d) {
              if (!WaitForStep(d, Dlg::kStepSoftPin)) return d.EndModal(0);
              // The click must fall inside the pass; with none running, the chooser would open at
              // once and nothing would be shown about waiting.
              DialogScript::PumpUntil([&] { return Web(d).PassRunning() && Web(d).Phase() == Dlg::kPhaseRefresh; },
                                      kPatience);
              script.Step([&](wxDialog& chooser) {
                chooserOpened = true;
                DialogScript::Press(&chooser, wxID_OK);
              });
              const auto clicked = std::chrono::steady_clock::now();
              DialogScript::Press(&d, kFooterButton1);
              // One second is well under the 2.5 of the delayed reply, so a click that waited for
              // the pass would fail here.
              EXPECT_LT(std::chrono::steady_clock::now() - clicked, 1s) << "the click returned";
              EXPECT_TRUE(Web(d).PassRunning());
              EXPECT_FALSE(chooserOpened);
              EXPECT_FALSE(d.FindWindow(kFooterButton1)->IsEnabled()) << "busy";
              EXPECT_FALSE(d.FindWindow(Dlg::kPinBox)->IsEnabled()) << "busy";
              // Cancel is left out of the busy state, so the user can still leave during a long
              // wait.
              EXPECT_TRUE(d.FindWindow(wxID_CANCEL)->IsEnabled());
              DialogScript::PumpUntil([&] { return chooserOpened; }, kPatience);
              if (!WaitForStep(d, Dlg::kStepSoftPin)) return d.EndModal(0);
              // The controls must come back once the chooser has closed, or no PIN could be typed.
              EXPECT_TRUE(d.FindWindow(Dlg::kPinBox)->IsEnabled());
              DialogScript::Press(&d, wxID_CANCEL);
              WaitForEnd(d);
            }, script),
            kResultCancel);
  EXPECT_TRUE(chooserOpened);
}

TEST_F(WebAuthDialogTest, WithNothingStoredStepTwoOffersToAddASoftToken) {
  DialogScript script(kPatience);
  bool enrolmentOpened = false;
  EXPECT_EQ(Run(world_.Link(), [&](wxDialog& d) {
              if (!WaitForStep(d, Dlg::kStepChoose)) return d.EndModal(0);
              EXPECT_TRUE(Shown(d, Dlg::kUsbChoice));
              EXPECT_TRUE(Shown(d, Dlg::kSoftChoice)) << "the link's server is the default vault server";
              script.Step([&](wxDialog& enrolment) {
                auto& e = dynamic_cast<CAddSoftTokenDlg&>(enrolment);
                // With no token stored there is none to show or reset, so the enrolment must open
                // on its new-token step.
                enrolmentOpened = e.CurrentStep() == CAddSoftTokenDlg::kStepNewToken;
                DialogScript::Press(&e, wxID_CANCEL);
              });
              // Follows the link directly instead of simulating a mouse click.
              static_cast<TextControl*>(d.FindWindow(Dlg::kSoftChoice))->ActivateLink(0, false);
              WaitForEnd(d);
            }, script),
            kResultCancel);
  EXPECT_TRUE(enrolmentOpened);
}

TEST_F(WebAuthDialogTest, CancelDuringAPassEndsOnlyWhenThePassReturns) {
  // Declared before the dialog runs, so it outlives the pass that waits on it.
  test::SilentServer silent;
  world_.MakeToken({});
  world_.InsertToken();
  VaultUrl link = world_.Link();
  // Only the port changes: the link still names the same host, but the connection now gets no
  // answer.
  link.port = silent.port;
  DialogScript script(kPatience);
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(Run(link, [&](wxDialog& d) {
              // The refresh pass waits on the silent server: the step
              // stays on the wait screen until it gives up or is stopped.
              DialogScript::PumpUntil([&] { return Web(d).PassRunning() && Web(d).Phase() == Dlg::kPhaseRefresh; },
                                      kPatience);
              EXPECT_TRUE(Shown(d, Dlg::kWaitText));
              EXPECT_TRUE(Shown(d, Dlg::kProgress));
              EXPECT_FALSE(Shown(d, Dlg::kPinBox));
              DialogScript::Press(&d, wxID_CANCEL);
              EXPECT_TRUE(d.IsModal()) << "still waiting for the pass";
              // The first press only asks the pass to stop. The button is disabled until the
              // dialog can close, so the request cannot be made twice.
              EXPECT_FALSE(d.FindWindow(wxID_CANCEL)->IsEnabled());
              WaitForEnd(d);
            }, script),
            kResultCancel);
  // The bound is below the 60 seconds of kPatience, so a cancel that was ignored until the waits
  // ran out would fail.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 40s) << "the cancel check did not keep the connection waiting";
}

// Inserting and removing a token while the dialog is open: seen through
// pcscd, so these run in the rig.
TEST_F(WebAuthDialogTest, TokenArrivesAndLeaves) {
  // Made but not inserted, so the dialog must come to rest on the choice screen first.
  world_.MakeToken({});
  VaultUrl link = world_.Link();
  link.hardwareSession = true;
  DialogScript script(kPatience);
  EXPECT_EQ(Run(link, [&](wxDialog& d) {
              if (!WaitForStep(d, Dlg::kStepChoose)) return d.EndModal(0);
              EXPECT_FALSE(Shown(d, Dlg::kSoftChoice)) << "a hardware session offers no soft token";
              world_.InsertToken();
              if (!WaitForStep(d, Dlg::kStepUsbPin)) return d.EndModal(0);
              // Removing the token must take the PIN screen away again, so that no PIN is asked
              // for a token that has left.
              world_.RemoveToken();
              if (!WaitForStep(d, Dlg::kStepChoose)) return d.EndModal(0);
              DialogScript::Press(&d, wxID_CANCEL);
            }, script),
            kResultCancel);
}

}  // namespace
}  // namespace Norvane
