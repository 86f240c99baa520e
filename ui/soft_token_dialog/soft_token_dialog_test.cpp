/*
 * Runs the enrolment dialog modally against a fake portal and a simulated server, and checks its
 * views, its messages and the requests it sends. Each test prepares the world, queues replies or
 * faults, and scripts what the user does before RunModal blocks. Pressing OK starts a worker, so a
 * script waits for the next view or the end before it touches the dialog again, while links switch
 * views at once. After RunModal returns, the tests compare the result with what the portal
 * recorded, which PIN logs in and which files exist. The world belongs to the fixture, so requests
 * and queued replies don't carry over between tests.
 */
#include "ui/soft_token_dialog/soft_token_dialog.h"

#include <gtest/gtest.h>
#include <wx/combobox.h>
#include <wx/msgdlg.h>
#include <wx/radiobut.h>
#include <wx/textctrl.h>

#include <filesystem>
#include <functional>

#include "core/net/server_messages.h"

#include "testing/dialog-script/dialog_controls.h"
#include "testing/dialog-script/dialog_script.h"
#include "ui/portal/portal_client.h"
#include "ui/soft_token_dialog/soft_token_dialog_test_support.h"
#include "ui/soft_token_dialog/soft_token_query.h"

namespace Norvane {
namespace {

using Dlg = CAddSoftTokenDlg;
using testing::DialogScript;
using testing::PortalFakeAccount;
using testing::PortalFakeReply;
using namespace testing::dialog_controls;

constexpr char kEmail[] = "dana@example.test";
constexpr char kPin[] = "4821";
constexpr char kCode[] = "246810";  // what the portal fake "sends"
// The one text expected for three different failures: a refusal by the server, a reply that lacks
// a needed field, and a portal that can't be reached.
constexpr char kCommunicationError[] =
    "There was an error while communicating with the server. Please check your Internet connectivity and try again "
    "later.";

constexpr std::chrono::seconds kPatience = kRunPatience;

// Fills both boxes without submitting. After a failed attempt the scripts call it again before the
// next OK.
void EnterPins(wxDialog& d, const std::string& pin, const std::string& confirmation) {
  Type(d, Dlg::kNewPinBox, pin);
  Type(d, Dlg::kConfirmPinBox, confirmation);
}

class SoftTokenDialogTest : public ::testing::Test {
 protected:
  // The DPI override is global, so TearDown clears it again with nullopt. Otherwise it would leak
  // into later tests of the same program.
  void SetUp() override { SetDpiForTesting(96); }
  void TearDown() override { SetDpiForTesting(std::nullopt); }

  // Describes an account without registering it. Tests pass its address to StoreSoftToken, and the
  // flag sets whether the portal starts out regarding it as verified.
  PortalFakeAccount Account(bool verified) const {
    PortalFakeAccount account;
    account.email = kEmail;
    account.name = "Dana Reyes";
    account.phone = "+15550100";
    account.question = "Name of your first pet?";
    account.answer = "Rex";
    account.verified = verified;
    return account;
  }
  std::string Status(const SoftTokenSummary& token) const { return SoftTokenIdText(token.tokenId); }
  // Looks at the disk itself, so a test can tell a deleted token file from one the dialog merely
  // stopped using.
  bool FileExists(const TokenId& id) const { return std::filesystem::exists(SoftTokenPath(id)); }

  test::SoftTokenDialogWorld world_;
};

// The longest path: issue a token, create it with the server, create the account, then prove the
// phone number. The portal has no account for this email at the start, which is why the account
// view follows the first query.
TEST_F(SoftTokenDialogTest, NewSoftTokenThroughAccountCreationAndPhoneVerification) {
  Dlg dialog(world_.connection());
  DialogScript script(kPatience);
  // A failed ASSERT inside the script leaves just this lambda, not the test. The result of
  // RunModal is therefore asserted separately below.
  script.Step([&](wxDialog& d) {
    ASSERT_EQ(dialog.CurrentStep(), Dlg::kStepNewToken);
    EXPECT_EQ(d.GetTitle(), "SECURE SIGN IN");
    Type(d, Dlg::kEmailBox, kEmail);
    EnterPins(d, kPin, kPin);
    Ok(d);
    // Checked straight after OK, while the run is still going: neither the main button nor Change
    // User may start something else meanwhile.
    EXPECT_FALSE(d.FindWindow(wxID_OK)->IsEnabled());
    EXPECT_FALSE(d.FindWindow(kFooterButton1)->IsEnabled());
    // Issued, created with the server, then the query: no account yet.
    ASSERT_TRUE(WaitForView(dialog, Dlg::kStepCreateAccount));
    auto* questions = static_cast<wxComboBox*>(Control(d, Dlg::kQuestionBox));
    // The prompt at index 0 plus the two questions of the portal make three entries. Index 0
    // therefore means that no question was chosen, and the answer box stays hidden.
    ASSERT_EQ(questions->GetCount(), 3u);
    EXPECT_EQ(questions->GetSelection(), 0);
    EXPECT_EQ(questions->GetString(0), "Choose a security question (recommended)");
    EXPECT_EQ(questions->GetString(2), "City of your birth?");
    EXPECT_FALSE(Shown(d, Dlg::kAnswerBox));
    EXPECT_EQ(Value(d, Dlg::kEmailBox), kEmail);

    Type(d, Dlg::kNameBox, "Dana Reyes");
    // Typed so that the next check means something: choosing the prompt in the country list has to
    // clear a code that is already there.
    Type(d, Dlg::kCountryCodeBox, "+7");
    Choose(d, Dlg::kCountryBox, 0);  // "Select a Country (for phone number)"
    EXPECT_EQ(Value(d, Dlg::kCountryCodeBox), "");
    // Looks the country up by its text, so the test doesn't depend on its position in the list.
    Choose(d, Dlg::kCountryBox, static_cast<int>(static_cast<wxComboBox*>(Control(d, Dlg::kCountryBox))
                                                     ->FindString("Germany  +49")));
    EXPECT_EQ(Value(d, Dlg::kCountryCodeBox), "+49");
    Type(d, Dlg::kPhoneBox, "30 1234567");
    Choose(d, Dlg::kQuestionBox, 1);
    ASSERT_TRUE(Shown(d, Dlg::kAnswerBox));
    Type(d, Dlg::kAnswerBox, "Rex");
    Ok(d);

    // The new account is not verified yet: phone first, with both other ways offered.
    ASSERT_TRUE(WaitForView(dialog, Dlg::kStepPhone));
    // The phone view starts at +1 and not at the +49 entered for the account. The request checked
    // below carries this +1, so each view sends its own code.
    EXPECT_EQ(Value(d, Dlg::kCountryCodeBox), "+1");
    EXPECT_TRUE(Shown(d, Dlg::kQuestionLink));
    EXPECT_TRUE(Shown(d, Dlg::kEmailLink));
    EXPECT_EQ(d.FindWindow(wxID_OK)->GetLabel(), "Send Code");
    Type(d, Dlg::kPhoneBox, "5550100");
    // Voice is the preselected way. Choosing SMS here is what makes VerifyMethod 2 in the request
    // below.
    static_cast<wxRadioButton*>(Control(d, Dlg::kSmsRadio))->SetValue(true);
    Ok(d);
    ASSERT_TRUE(WaitForView(dialog, Dlg::kStepPhoneCode));
    Type(d, Dlg::kCodeBox, kCode);
    Ok(d);
    ASSERT_TRUE(WaitForEnd(dialog));
  });
  ASSERT_EQ(dialog.RunModal(nullptr), kResultOk);
  EXPECT_EQ(dialog.ChosenPin().view(), kPin);

  // The soft token is stored under the PIN and known to the server.
  const TokenId id = ParseTokenId(dialog.TokenIdText());
  EXPECT_TRUE(FileExists(id));
  // A login needs both sides: the stored token has to open with this PIN and the server has to
  // accept it.
  EXPECT_TRUE(world_.LogsIn(id, kPin));

  // The portal saw a hint of the PIN, never the PIN.
  const auto issued = world_.Requests("request-soft-token.php");
  ASSERT_EQ(issued.size(), 1u);
  EXPECT_EQ(issued[0].Field("email"), kEmail);
  EXPECT_EQ(issued[0].Field("PINHint"), std::to_string(PinHintCode(kPin)));
  EXPECT_EQ(issued[0].Field("device"), "Windows PC");
  EXPECT_TRUE(issued[0].HasField("ExistingEmails"));
  // Goes through the requests of all endpoints, not just the one that issues the token. Endpoint
  // and key are printed so that a failure names the field that carried the PIN.
  for (const auto& request : world_.portal().Requests()) {
    for (const auto& [key, value] : request.fields) EXPECT_NE(value, kPin) << request.endpoint << " " << key;
  }
  const auto created = world_.Requests("create-account.php");
  ASSERT_EQ(created.size(), 1u);
  EXPECT_EQ(created[0].Field("country_code"), "+49");
  EXPECT_EQ(created[0].Field("question"), "Name of your first pet?");
  EXPECT_EQ(created[0].Field("answer"), "Rex");
  // The id in this request is the one the dialog ended with, so the account was created for the
  // token just issued.
  EXPECT_EQ(created[0].Field("softtoken"), dialog.TokenIdText());
  const auto sent = world_.Requests("start-phone-verify.php");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].Field("VerifyMethod"), "2");
  EXPECT_EQ(sent[0].Field("country_code"), "+1");
  // The code check carried the portal state the code request gave.
  const auto checked = world_.Requests("check-phone-verify.php");
  ASSERT_EQ(checked.size(), 1u);
  EXPECT_EQ(checked[0].Field("EncData"), "phone-1");
  EXPECT_TRUE(world_.portal().Account(kEmail)->verified);
}

// Here the security question proves the user, and the token is re-created under the new PIN after
// the query that follows. The old PIN must stop working, not just the new one start.
TEST_F(SoftTokenDialogTest, PinResetFinishedByTheStatusQuery) {
  // Starts out verified, so the verification views that follow are caused by the reset and not by
  // the account's earlier state.
  const PortalFakeAccount account = Account(true);
  const SoftTokenSummary token = world_.StoreSoftToken(kEmail, "1111", &account);
  Dlg dialog(world_.connection(), token, true, nullptr);
  DialogScript script(kPatience);
  script.Step([&](wxDialog& d) {
    ASSERT_EQ(dialog.CurrentStep(), Dlg::kStepResetPin);
    EXPECT_EQ(d.FindWindow(wxID_OK)->GetLabel(), "Reset PIN");
    EnterPins(d, kPin, kPin);
    Ok(d);
    // The reset made the account unverified: phone offered first, the question by link.
    ASSERT_TRUE(WaitForView(dialog, Dlg::kStepPhone));
    // The link changes the view without a request, so the step can be checked at once, with no
    // wait.
    ClickLink(d, Dlg::kQuestionLink);
    ASSERT_EQ(dialog.CurrentStep(), Dlg::kStepQuestion);
    Type(d, Dlg::kAnswerBox, "Rex");
    Ok(d);
    ASSERT_TRUE(WaitForEnd(dialog));
  });
  ASSERT_EQ(dialog.RunModal(nullptr), kResultOk);
  EXPECT_EQ(dialog.ChosenPin().view(), kPin);
  EXPECT_TRUE(world_.LogsIn(token.tokenId, kPin));
  EXPECT_FALSE(world_.LogsIn(token.tokenId, "1111"));

  const auto started = world_.Requests("initiate-reset-pin.php");
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(started[0].Field("cnt"), "21");  // issued at 20, one login since
  EXPECT_EQ(started[0].Field("v"), "2");
  EXPECT_EQ(started[0].Field("PINHint"), std::to_string(PinHintCode(kPin)));
  const auto queries = world_.Requests("query-soft-token.php");
  // One query follows the start of the reset and one follows the answer. Both carry the reset flag
  // and the portal state from the start, because the token is re-created only after the second.
  ASSERT_EQ(queries.size(), 2u);
  for (const auto& query : queries) {
    EXPECT_EQ(query.Field("ResetPIN"), "1");
    EXPECT_EQ(query.Field("EncData"), "reset-1");
  }
}

// A reset must survive a refusal by the server. The single queued fault hits the first
// re-creation, and answering the question again completes the reset with the same new PIN, without
// starting over.
TEST_F(SoftTokenDialogTest, AFailedReCreationLeavesTheResetPending) {
  const PortalFakeAccount account = Account(true);
  const SoftTokenSummary token = world_.StoreSoftToken(kEmail, "1111", &account);
  Dlg dialog(world_.connection(), token, true, nullptr);
  DialogScript script(kPatience);
  script.Step([&](wxDialog& d) {
    EnterPins(d, kPin, kPin);
    Ok(d);
    ASSERT_TRUE(WaitForView(dialog, Dlg::kStepPhone));
    ClickLink(d, Dlg::kQuestionLink);
    Type(d, Dlg::kAnswerBox, "Rex");
    // The server refuses the first re-creation.
    world_.server().QueueFault({.kind = testing::SimFault::kServerError, .status = 5});
    Ok(d);
    // The failure leads back to the question with an empty answer box, so the answer has to be
    // typed again. The new PIN is not asked for a second time.
    ASSERT_TRUE(WaitForView(dialog, Dlg::kStepQuestion));
    EXPECT_EQ(Value(d, Dlg::kAnswerBox), "");
    Type(d, Dlg::kAnswerBox, "Rex");
    Ok(d);
    ASSERT_TRUE(WaitForEnd(dialog));
  });
  script.AnswerBox();
  ASSERT_EQ(dialog.RunModal(nullptr), kResultOk);
  ASSERT_EQ(script.Boxes().size(), 1u);
  EXPECT_EQ(script.Boxes()[0].text, kCommunicationError);
  EXPECT_TRUE(world_.LogsIn(token.tokenId, kPin));
  const auto queries = world_.Requests("query-soft-token.php");
  // One query after the reset began and one after each of the two answers. If the refused attempt
  // had dropped the pending reset, the third would lack ResetPIN.
  ASSERT_EQ(queries.size(), 3u);
  for (const auto& query : queries) EXPECT_EQ(query.Field("ResetPIN"), "1");
}

// Differs from the reset by question in where the token is re-created: the code check does it,
// before the next status query.
TEST_F(SoftTokenDialogTest, PinResetFinishedByThePhoneCode) {
  const PortalFakeAccount account = Account(true);
  const SoftTokenSummary token = world_.StoreSoftToken(kEmail, "1111", &account);
  Dlg dialog(world_.connection(), token, true, nullptr);
  DialogScript script(kPatience);
  script.Step([&](wxDialog& d) {
    EnterPins(d, kPin, kPin);
    Ok(d);
    ASSERT_TRUE(WaitForView(dialog, Dlg::kStepPhone));
    Type(d, Dlg::kPhoneBox, "5550100");
    Ok(d);
    ASSERT_TRUE(WaitForView(dialog, Dlg::kStepPhoneCode));
    // A new code first, then the right one.
    ClickLink(d, Dlg::kRetryLink);
    ASSERT_EQ(dialog.CurrentStep(), Dlg::kStepPhone);
    // No number is typed this time: the one entered before going back is still in the box.
    Ok(d);
    ASSERT_TRUE(WaitForView(dialog, Dlg::kStepPhoneCode));
    Type(d, Dlg::kCodeBox, kCode);
    Ok(d);
    ASSERT_TRUE(WaitForEnd(dialog));
  });
  ASSERT_EQ(dialog.RunModal(nullptr), kResultOk);
  EXPECT_TRUE(world_.LogsIn(token.tokenId, kPin));
  // Re-created in the code check: the query after it no longer asks for the reset.
  const auto queries = world_.Requests("query-soft-token.php");
  // Asking for a second code adds no status query. The two are the one after the reset began and
  // the one after the code was accepted.
  ASSERT_EQ(queries.size(), 2u);
  EXPECT_EQ(queries[0].Field("ResetPIN"), "1");
  EXPECT_FALSE(queries[1].HasField("ResetPIN"));
}

// The change itself is made with the server. The portal sees a single status query and no request
// about the new PIN.
TEST_F(SoftTokenDialogTest, PinChangeGoesToTheServerOnly) {
  const PortalFakeAccount account = Account(true);
  const SoftTokenSummary token = world_.StoreSoftToken(kEmail, "1111", &account);
  Dlg dialog(world_.connection(), token, false, nullptr);
  DialogScript script(kPatience);
  script.Step([&](wxDialog& d) {
    ASSERT_EQ(dialog.CurrentStep(), Dlg::kStepChangePin);
    // The account of a stored token is fixed, so the view shows the email as plain text in place
    // of the edit box.
    EXPECT_FALSE(Control(d, Dlg::kEmailBox)->IsShown());
    EXPECT_EQ(Control(d, Dlg::kEmailText)->GetLabel(), kEmail);
    EXPECT_EQ(d.GetTitle(), std::string("Secure Sign In - ") + kEmail);
    Type(d, Dlg::kOldPinBox, "1111");
    EnterPins(d, kPin, kPin);
    Ok(d);
    ASSERT_TRUE(WaitForEnd(dialog));
  });
  ASSERT_EQ(dialog.RunModal(nullptr), kResultOk);
  EXPECT_EQ(dialog.ChosenPin().view(), kPin);
  EXPECT_TRUE(world_.LogsIn(token.tokenId, kPin));
  // Takes the requests of all endpoints together, so an additional request of another kind would
  // fail the count too.
  const auto requests = world_.portal().Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].endpoint, "query-soft-token.php");
}

// A text from the server stops the change even though it is no error. The user sees it as
// information and returns to the PIN change with the old PIN cleared.
TEST_F(SoftTokenDialogTest, AServerTextDuringAPinChangeIsShownAndTheViewComesBack) {
  const PortalFakeAccount account = Account(true);
  const SoftTokenSummary token = world_.StoreSoftToken(kEmail, "1111", &account);
  // Replaces the answer to the hello message for the rest of this test, unlike a queued fault or
  // reply, which is used up once.
  world_.server().SetHandler(MSG_HELLO, [](testing::SimContext&, std::span<const uint8_t>, testing::SimReply& reply) {
    reply.fields.Text(32, "");
    reply.serverText = "Your PIN will expire soon.";
  });
  Dlg dialog(world_.connection(), token, false, nullptr);
  DialogScript script(kPatience);
  script.Step([&](wxDialog& d) {
    Type(d, Dlg::kOldPinBox, "1111");
    EnterPins(d, kPin, kPin);
    Ok(d);
    ASSERT_TRUE(WaitForView(dialog, Dlg::kStepChangePin));
    EXPECT_EQ(Value(d, Dlg::kOldPinBox), "");
    DialogScript::Press(&d, wxID_CANCEL);
  });
  script.AnswerBox();
  EXPECT_EQ(dialog.RunModal(nullptr), kResultCancel);
  ASSERT_EQ(script.Boxes().size(), 1u);
  EXPECT_EQ(script.Boxes()[0].text, "Your PIN will expire soon.");
  EXPECT_EQ(script.Boxes()[0].icon, wxICON_INFORMATION);
  // The status query belongs to a completed change, so none may have been sent here.
  EXPECT_TRUE(world_.portal().Requests().empty());
}

// The token is removed on the server while its file stays, so the two disagree. The dialog settles
// this by warning the user, deleting the file and asking for another user.
TEST_F(SoftTokenDialogTest, TokenNotFoundDeletesTheFileAndEndsWithChangeUser) {
  const SoftTokenSummary token = world_.StoreSoftToken(kEmail, "1111");
  ASSERT_TRUE(world_.server().SoftTokenBook()->Remove(token.tokenId));
  // The launcher asked first and hands the answer over.
  const PortalFields status = QuerySoftToken(SoftTokenIdText(token.tokenId), "", false);
  ASSERT_EQ(status.Get("Status"), "Token Not Found");
  // Shows that the query alone leaves the file in place. Its absence at the end is therefore the
  // dialog's doing.
  ASSERT_TRUE(FileExists(token.tokenId));
  Dlg dialog(world_.connection(), token, false, &status);
  DialogScript script(kPatience);
  // The warning comes up without any user action and the dialog then ends by itself, so the step
  // after it is left empty.
  script.AnswerBox();
  script.Step([](wxDialog&) {});
  EXPECT_EQ(dialog.RunModal(nullptr), Dlg::kResultChangeUser);
  ASSERT_EQ(script.Boxes().size(), 1u);
  EXPECT_EQ(script.Boxes()[0].text, std::string("The Norvane for ") + kEmail + " no longer exists on the server.");
  EXPECT_EQ(script.Boxes()[0].caption, "Ambrel Security");
  EXPECT_EQ(script.Boxes()[0].icon, wxICON_WARNING);
  EXPECT_FALSE(FileExists(token.tokenId));
}

TEST_F(SoftTokenDialogTest, StatusesChooseTheFirstView) {
  // Built by hand and not stored: choosing a view needs the portal's fields and this summary, but
  // no token file.
  SoftTokenSummary token;
  token.tokenId = {0x01, 0x02, 0x0A, 0x0B, 0xFF};
  token.account = kEmail;
  token.serverHost = "127.0.0.1";
  // Marks the cases in which the dialog ends without offering a view.
  const int kEnds = -1;
  // The fields decide both the first view and the links. For example, PhoneTest=0 with
  // QuestionText=Pet? and EmailTest=1 skips the phone, opens the question and offers email as the
  // other way. With no such fields, Verification Required falls back to email. The result matters
  // only for kEnds, so the other rows hold 0.
  const struct {
    std::string reply;
    int view;  // kEnds: the dialog ends with `result`
    int result;
    std::vector<int> shown, hidden;
  } cases[] = {
      {"Status=Verification Required", Dlg::kStepEmail, 0, {Dlg::kEmailNotice},
       {Dlg::kPhoneLink, Dlg::kQuestionLink}},
      {"Status=Verification Required&PhoneTest=1&QuestionText=Pet?", Dlg::kStepPhone, 0, {Dlg::kQuestionLink},
       {Dlg::kEmailLink}},
      {"Status=Phone Verification Required", Dlg::kStepPhone, 0, {}, {Dlg::kQuestionLink, Dlg::kEmailLink}},
      {"Status=Additional Verification Required&PhoneTest=0&QuestionText=Pet?&EmailTest=1", Dlg::kStepQuestion, 0,
       {Dlg::kBusyText, Dlg::kEmailLink}, {Dlg::kPhoneLink}},
      {"Status=Account Creation Required&QuestionList=[\"Pet?\"]", Dlg::kStepCreateAccount, 0, {Dlg::kTermsLink},
       {Dlg::kAnswerBox}},
      {"Status=Recovery Required", Dlg::kStepRecovery, 0, {Dlg::kEmailNotice}, {}},
      {"Status=Active", kEnds, kResultOk, {}, {}},
      {"Status=Suspended", kEnds, kResultOk, {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply);
    // The reply goes through the real query and its parser, so the table covers the raw text of
    // the portal as well as the choice of view. It has to be queued before the query below uses
    // it.
    world_.portal().QueueReply("query-soft-token.php", PortalFakeReply{.body = c.reply});
    // The same id as the bytes of the token above: 01 02 0A 0B FF.
    const PortalFields status = QuerySoftToken("01020A0BFF", "", false);
    Dlg dialog(world_.connection(), token, false, &status);
    DialogScript script(kPatience);
    script.Step([&](wxDialog& d) {
      if (c.view == kEnds) return;  // ends on its own
      EXPECT_EQ(dialog.CurrentStep(), c.view);
      for (int id : c.shown) EXPECT_TRUE(Shown(d, id)) << id;
      for (int id : c.hidden) EXPECT_FALSE(Shown(d, id)) << id;
      // Cases with a view need someone to end them. Change User gives a result of its own, so it
      // can't be mistaken for the kResultOk of a dialog that ended by itself.
      DialogScript::Press(&d, kFooterButton1);
    });
    EXPECT_EQ(dialog.RunModal(nullptr), c.view == kEnds ? c.result : Dlg::kResultChangeUser);
  }
}

// Two outcomes of the same recovery status. For a token of this server, OK opens the portal page
// and the dialog ends as cancelled. For a token of another server there is nothing to do, so the
// dialog ends with kResultOk.
TEST_F(SoftTokenDialogTest, RecoveryOpensThePortalPageAndASoftTokenOfAnotherServerIsDone) {
  SoftTokenSummary token;
  token.tokenId = {0x01, 0x02, 0x0A, 0x0B, 0xFF};
  token.account = kEmail;
  token.serverHost = "127.0.0.1";
  PortalFields recovery;
  recovery.Set("Status", "Recovery Required");
  {
    Dlg dialog(world_.connection(), token, false, &recovery);
    DialogScript script(kPatience);
    script.Step([&](wxDialog& d) {
      EXPECT_EQ(Control(d, Dlg::kBusyText)->GetLabel(), std::string("Norvane - ") + kEmail);
      EXPECT_EQ(d.FindWindow(wxID_OK)->GetLabel(), "Activate Now");
      Ok(d);
    });
    EXPECT_EQ(dialog.RunModal(nullptr), kResultCancel);
    // The token id is the query part of the address, in the same hexadecimal form as in the portal
    // requests.
    EXPECT_EQ(world_.opened(), std::vector<std::string>{"https://portal.norvane.test/recover?01020A0BFF"});
  }
  // Changing just the host is enough to change the outcome: id, account and recovery status stay
  // as they were.
  token.serverHost = "vault.elsewhere.test";
  Dlg dialog(world_.connection(), token, false, &recovery);
  DialogScript script(kPatience);
  script.Step([](wxDialog&) {});
  EXPECT_EQ(dialog.RunModal(nullptr), kResultOk);
  Dlg query(world_.connection(), token, false, nullptr);
  // Submits the query step directly. The host is checked before anything is sent, so this ends
  // with kResultOk too and the portal records no request.
  script.Step([&](wxDialog&) { query.SubmitStep(Dlg::kStepQuery); });
  EXPECT_EQ(query.RunModal(nullptr), kResultOk);
  EXPECT_TRUE(world_.portal().Requests().empty());
}

// Both checks run before a worker starts, so the dialog stays responsive and the portal hears
// nothing. A missing confirmation is ignored silently, while a differing one gets a warning.
TEST_F(SoftTokenDialogTest, PinChecksBeforeAnythingIsSent) {
  Dlg dialog(world_.connection());
  DialogScript script(kPatience);
  script.Step([&](wxDialog& d) {
    Type(d, Dlg::kEmailBox, kEmail);
    Type(d, Dlg::kNewPinBox, kPin);
    Ok(d);  // no confirmation: nothing happens, no message
    EXPECT_EQ(dialog.CurrentStep(), Dlg::kStepNewToken);
    EXPECT_FALSE(dialog.WorkerRunning());
    // Differs from 4821 in the last digit only. Both boxes are emptied afterwards, since the
    // dialog can't tell which entry was mistyped.
    EnterPins(d, kPin, "4822");
    Ok(d);
    EXPECT_EQ(Value(d, Dlg::kNewPinBox), "");
    EXPECT_EQ(Value(d, Dlg::kConfirmPinBox), "");
    EXPECT_FALSE(dialog.WorkerRunning());
    DialogScript::Press(&d, wxID_CANCEL);
  });
  script.AnswerBox();
  EXPECT_EQ(dialog.RunModal(nullptr), kResultCancel);
  // Exactly one box for two presses of OK: the first press, without a confirmation, showed none.
  ASSERT_EQ(script.Boxes().size(), 1u);
  EXPECT_EQ(script.Boxes()[0].text, "The new PINs you entered are not the same. Please try again.");
  EXPECT_EQ(script.Boxes()[0].icon, wxICON_WARNING);
  EXPECT_TRUE(world_.portal().Requests().empty());
}

// Two replies arrive intact but can't be used. Each leads to the communication error and back to
// the view it came from, where a second try succeeds.
TEST_F(SoftTokenDialogTest, RepliesThatLackWhatTheStepNeeds) {
  Dlg dialog(world_.connection());
  DialogScript script(kPatience);
  // Each queued reply serves one request. The second try then gets the fake's regular answer.
  world_.portal().QueueReply("request-soft-token.php", PortalFakeReply{.body = "Status=Active&cnt=1F"});
  world_.portal().QueueReply("create-account.php", PortalFakeReply{.body = "result=0"});
  script.Step([&](wxDialog& d) {
    Type(d, Dlg::kEmailBox, kEmail);
    EnterPins(d, kPin, kPin);
    Ok(d);  // no identity in the reply
    ASSERT_TRUE(WaitForView(dialog, Dlg::kStepNewToken));
    EXPECT_EQ(script.Boxes().size(), 1u);
    // The failed issue must not leave a token file behind.
    std::vector<TokenId> files;
    ListSoftTokenFiles(files);
    EXPECT_TRUE(files.empty());

    // The email is still in its box, so entering the PINs again is enough.
    EnterPins(d, kPin, kPin);
    Ok(d);
    ASSERT_TRUE(WaitForView(dialog, Dlg::kStepCreateAccount));
    Type(d, Dlg::kNameBox, "Dana Reyes");
    Type(d, Dlg::kCountryCodeBox, "+1");
    Type(d, Dlg::kPhoneBox, "5550100");
    Choose(d, Dlg::kQuestionBox, 2);
    Type(d, Dlg::kAnswerBox, "Springfield");
    Ok(d);  // result 0
    ASSERT_TRUE(WaitForView(dialog, Dlg::kStepCreateAccount));
    // What was typed for the account survives the failure, except for the answer, which is cleared
    // although its question stays chosen.
    EXPECT_EQ(Value(d, Dlg::kNameBox), "Dana Reyes");
    EXPECT_EQ(Value(d, Dlg::kPhoneBox), "5550100");
    EXPECT_TRUE(Shown(d, Dlg::kAnswerBox));
    EXPECT_EQ(Value(d, Dlg::kAnswerBox), "");
    // Going back to the prompt hides the answer box, and the second request then has neither a
    // question nor an answer.
    Choose(d, Dlg::kQuestionBox, 0);
    EXPECT_FALSE(Shown(d, Dlg::kAnswerBox));
    Ok(d);  // now without a question
    ASSERT_TRUE(WaitForView(dialog, Dlg::kStepPhone));
    ClickLink(d, Dlg::kEmailLink);
    ASSERT_EQ(dialog.CurrentStep(), Dlg::kStepEmail);
    ClickLink(d, Dlg::kPhoneLink);
    EXPECT_EQ(dialog.CurrentStep(), Dlg::kStepPhone);
    DialogScript::Press(&d, wxID_CANCEL);
  });
  script.AnswerBox().AnswerBox();
  EXPECT_EQ(dialog.RunModal(nullptr), kResultCancel);
  ASSERT_EQ(script.Boxes().size(), 2u);
  for (const auto& box : script.Boxes()) EXPECT_EQ(box.text, kCommunicationError);
  const auto created = world_.Requests("create-account.php");
  ASSERT_EQ(created.size(), 2u);
  EXPECT_EQ(created[0].Field("question"), "City of your birth?");
  // The fields are left out altogether, not sent empty.
  EXPECT_FALSE(created[1].HasField("question"));
  EXPECT_FALSE(created[1].HasField("answer"));
}

// A refused answer is not reported here. The dialog asks for the status again and lets that
// decide: with Active queued it ends with kResultOk, without a message box.
TEST_F(SoftTokenDialogTest, AnAnswerTheQuestionCheckRefusesStillLeadsToTheQuery) {
  const PortalFakeAccount account = Account(false);
  const SoftTokenSummary token = world_.StoreSoftToken(kEmail, "1111", &account);
  PortalFields status;
  status.Set("Status", "Verification Required");
  status.Set("QuestionText", "Name of your first pet?");
  world_.portal().QueueReply("check-user-answer.php", PortalFakeReply{.body = "result=0"});
  world_.portal().QueueReply("query-soft-token.php", PortalFakeReply{.body = "Status=Active"});
  Dlg dialog(world_.connection(), token, false, &status);
  DialogScript script(kPatience);
  script.Step([&](wxDialog& d) {
    ASSERT_EQ(dialog.CurrentStep(), Dlg::kStepQuestion);
    EXPECT_EQ(Control(d, Dlg::kBusyText)->GetLabel(), "Name of your first pet?");
    Type(d, Dlg::kAnswerBox, "Tiger");
    Ok(d);
    ASSERT_TRUE(WaitForEnd(dialog));
  });
  EXPECT_EQ(dialog.RunModal(nullptr), kResultOk);
  EXPECT_EQ(world_.Requests("query-soft-token.php").size(), 1u);
  const auto answered = world_.Requests("check-user-answer.php");
  ASSERT_EQ(answered.size(), 1u);
  EXPECT_EQ(answered[0].Field("Answer"), "Tiger");
  EXPECT_EQ(answered[0].Field("email"), kEmail);
}

// An error text from the portal is shown word for word, while a failed connection gets the general
// text. Both lead back to the email view, so the user can try again.
TEST_F(SoftTokenDialogTest, PortalErrorsAndAnUnreachablePortal) {
  const PortalFakeAccount account = Account(false);
  const SoftTokenSummary token = world_.StoreSoftToken(kEmail, "1111", &account);
  PortalFields status;
  status.Set("Status", "Verification Required");
  world_.portal().QueueReply("start-email-verify.php", PortalFakeReply{.body = "Error=Too many codes today."});
  Dlg dialog(world_.connection(), token, false, &status);
  DialogScript script(kPatience);
  script.Step([&](wxDialog& d) {
    ASSERT_EQ(dialog.CurrentStep(), Dlg::kStepEmail);
    Ok(d);
    ASSERT_TRUE(WaitForView(dialog, Dlg::kStepEmail));
    // Stopped only now, so that the first attempt still gets the queued error and just the second
    // finds no portal.
    world_.StopPortal();
    Ok(d);
    ASSERT_TRUE(WaitForView(dialog, Dlg::kStepEmail));
    DialogScript::Press(&d, wxID_CANCEL);
  });
  script.AnswerBox().AnswerBox();
  EXPECT_EQ(dialog.RunModal(nullptr), kResultCancel);
  ASSERT_EQ(script.Boxes().size(), 2u);
  EXPECT_EQ(script.Boxes()[0].text, "Too many codes today.");
  EXPECT_EQ(script.Boxes()[1].text, kCommunicationError);
}

// A running worker can't be abandoned, so Cancel is remembered and takes effect once the run ends.
// No box is scripted, as a cancelled run shows no outcome.
TEST_F(SoftTokenDialogTest, CancelDuringARunWaitsForItAndShowsNothing) {
  const PortalFakeAccount account = Account(true);
  const SoftTokenSummary token = world_.StoreSoftToken(kEmail, "1111", &account);
  // Holds the server's answer back for 1.5 seconds, so the worker is still busy when Cancel is
  // pressed.
  world_.server().QueueFault({.delayMs = 1500});
  Dlg dialog(world_.connection(), token, false, nullptr);
  DialogScript script(kPatience);
  script.Step([&](wxDialog& d) {
    Type(d, Dlg::kOldPinBox, "1111");
    EnterPins(d, kPin, kPin);
    Ok(d);
    ASSERT_TRUE(dialog.WorkerRunning());
    DialogScript::Press(&d, wxID_CANCEL);
    // Still modal after the press, with the button disabled, so the request to cancel was taken
    // but not yet carried out.
    EXPECT_TRUE(d.IsModal());
    EXPECT_FALSE(d.FindWindow(wxID_CANCEL)->IsEnabled());
    d.Close();  // the close box waits too
    EXPECT_TRUE(d.IsModal());
  });
  EXPECT_EQ(dialog.RunModal(nullptr), kResultCancel);
  EXPECT_FALSE(dialog.WorkerRunning());
  // The status query that follows a finished PIN change was not sent after the cancellation.
  EXPECT_TRUE(world_.portal().Requests().empty());
}

// Covers the three ways out and what remains afterwards. The constructor puts its own message sink
// on the connection, and the destructor has to put the earlier one back.
TEST_F(SoftTokenDialogTest, ButtonsEndTheDialogAndItsGoingLeavesNothingBehind) {
  // Left empty because just its address matters: the test compares pointers and sends no message
  // through it.
  MessageSink previous{};
  world_.connection().messageSink = &previous;
  const struct {
    std::function<void(wxDialog&)> act;
    int result;
  } cases[] = {
      {[](wxDialog& d) { DialogScript::Press(&d, wxID_CANCEL); }, kResultCancel},
      {[](wxDialog& d) { d.Close(); }, kResultCancel},
      {[](wxDialog& d) { DialogScript::Press(&d, kFooterButton1); }, Dlg::kResultChangeUser},
  };
  for (const auto& c : cases) {
    {
      // Lives in an inner block, so the destructor has run by the time the sink is compared.
      Dlg dialog(world_.connection());
      EXPECT_NE(world_.connection().messageSink, &previous);
      DialogScript script(kPatience);
      script.Step([&](wxDialog& d) {
        EXPECT_EQ(d.FindWindow(kFooterButton1)->GetLabel(), "Change User");
        EXPECT_TRUE(d.FindWindow(kFooterButton1)->IsShown());
        EXPECT_TRUE(static_cast<wxRadioButton*>(Control(d, Dlg::kVoiceRadio))->GetValue());
        EXPECT_TRUE(Control(d, Dlg::kNewPinBox)->HasFlag(wxTE_PASSWORD));
        // A half-filled form must not hold up any of the ways out.
        Type(d, Dlg::kNewPinBox, kPin);
        c.act(d);
      });
      EXPECT_EQ(dialog.RunModal(nullptr), c.result);
    }
    EXPECT_EQ(world_.connection().messageSink, &previous);
  }
  // The sink is a local of this test and the world outlives it, so the pointer is cleared before
  // the local goes away.
  world_.connection().messageSink = nullptr;
}

// The status has no question list, and the account view opens all the same. The link opens the
// page but leaves the dialog running, so the script still has to cancel it.
TEST_F(SoftTokenDialogTest, TheTermsLinkOpensTheUserAgreement) {
  PortalFields status;
  status.Set("Status", "Account Creation Required");
  SoftTokenSummary token;
  token.tokenId = {0x02, 0, 0, 0, 9};
  token.account = kEmail;
  token.serverHost = "127.0.0.1";
  Dlg dialog(world_.connection(), token, false, &status);
  DialogScript script(kPatience);
  script.Step([&](wxDialog& d) {
    ClickLink(d, Dlg::kTermsLink);
    DialogScript::Press(&d, wxID_CANCEL);
  });
  EXPECT_EQ(dialog.RunModal(nullptr), kResultCancel);
  EXPECT_EQ(world_.opened(), std::vector<std::string>{"https://www.norvane.test/legal/user-agreement.php"});
}

}  // namespace
}  // namespace Norvane
