/*
 * Runs the USB-token account dialog modally against a portal fake and checks the views it reaches,
 * its message boxes and the requests it sends. Token, accounts and replies are set up before the
 * dialog is built, because its constructor reads the token and the first status query needs no
 * press. A DialogScript step then drives the dialog from inside RunModal, pumping events until a
 * worker's result has changed the view or ended the dialog. What was sent and which boxes came up
 * is mostly compared after RunModal has returned.
 */
#include "ui/usb_token_dialog/usb_token_dialog.h"

#include <gtest/gtest.h>
#include <wx/combobox.h>
#include <wx/radiobut.h>
#include <wx/textctrl.h>

#include <thread>

#include "testing/dialog-script/dialog_controls.h"
#include "testing/dialog-script/dialog_script.h"
#include "ui/portal/portal_client.h"
#include "ui/usb_token_dialog/usb_token_dialog_test_support.h"

namespace Norvane {
namespace {

using Dlg = CAddUSBTokenDlg;
using testing::DialogScript;
using testing::PortalFakeAccount;
using testing::PortalFakeReply;
using namespace testing::dialog_controls;

constexpr char kEmail[] = "holder@example.test";
constexpr char kPin[] = "4821";
constexpr char kCode[] = "246810";  // what the portal fake "sends"
// Shown when an exchange fails outright, and also when the portal answers "result" 0 to an account
// creation or an e-mail code without a text of its own.
constexpr char kCommunicationError[] =
    "There was an error while communicating with the server. Please check your Internet connectivity and try again "
    "later.";
// As text each byte gives two upper-case hex digits with leading zeros kept: 01 02 0A 0B FF
// becomes "01020A0BFF".
const TokenId kMaster{0x01, 0x02, 0x0A, 0x0B, 0xFF};
constexpr std::chrono::seconds kPatience = kRunPatience;

// Names of the fields sent, in the order of the request's map. The tests compare the whole list,
// so an extra field fails them as much as a lacking one. Expected lists must be sorted with
// capitals first, as in "PINHint" before "email".
std::vector<std::string> Keys(const testing::PortalFakeRequest& r) {
  std::vector<std::string> keys;
  for (const auto& [key, value] : r.fields) keys.push_back(key);
  return keys;
}

// Builds a reply with exactly the fields named. Leaving a field out is a case of its own, as with
// the phone status that comes without PhoneTest.
PortalFields Status(std::initializer_list<std::pair<const char*, const char*>> fields) {
  PortalFields out;
  for (const auto& [key, value] : fields) out.Set(key, value);
  return out;
}

// GoogleTest builds a new fixture for each test, so requests, accounts and queued replies do not
// carry over. Dialogs are locals of the test bodies and are gone before TearDown gives up the
// fixed DPI.
class UsbTokenDialogTest : public ::testing::Test {
 protected:
  void SetUp() override { SetDpiForTesting(96); }
  void TearDown() override { SetDpiForTesting(std::nullopt); }

  SecretBuffer Pin(const std::string& text) const { return SecretBuffer(text.data(), text.size()); }

  test::UsbDialogWorld world_;
};

// The typical road: a token personalised with e-mail and phone, registered
// to a Master; the account is created and verified by phone.
TEST_F(UsbTokenDialogTest, CreatesTheAccountAndVerifiesThePhone) {
  world_.InsertToken({.description = "Robin Hale", .email = kEmail, .phone = "+44 20 7946 0000", .masterId = kMaster});
  // Remembered to check both ends of the loan: the constructor puts the dialog's own sink in place
  // and the destructor puts this one back. The inner block exists so that the destructor has run
  // before the last comparison.
  MessageSink* before = world_.gui().Connection().messageSink;
  {
    Dlg dialog(world_.gui(), Pin(kPin));
    EXPECT_EQ(dialog.TokenIdText(), "01020A0BFF") << "the Master's id, not the token's own";
    EXPECT_NE(world_.gui().Connection().messageSink, before);
    DialogScript script(kPatience);
    script.Step([&](wxDialog& d) {
      ASSERT_TRUE(WaitForView(dialog, Dlg::kStepCreateAccount));
      EXPECT_EQ(d.GetTitle(), "Secure Sign In - holder@example.test");
      EXPECT_EQ(Value(d, Dlg::kNameBox), "Robin Hale");
      EXPECT_EQ(Value(d, Dlg::kEmailBox), kEmail);
      // The token holds one phone text, which the dialog divides over two boxes: "+44 20 7946
      // 0000" becomes "+44" and "20 7946 0000".
      EXPECT_EQ(Value(d, Dlg::kCountryCodeBox), "+44");
      EXPECT_EQ(Value(d, Dlg::kPhoneBox), "20 7946 0000");
      auto* questions = static_cast<wxComboBox*>(Control(d, Dlg::kQuestionBox));
      // Entry 0 is the prompt and counts as no question; the real questions start at 1.
      ASSERT_EQ(questions->GetCount(), 3u);
      EXPECT_EQ(questions->GetString(0), "Choose a security question (recommended)");
      EXPECT_EQ(questions->GetString(2), "City of your birth?");
      EXPECT_FALSE(Shown(d, Dlg::kAnswerBox));
      EXPECT_TRUE(Shown(d, Dlg::kTermsLink));
      Choose(d, Dlg::kQuestionBox, 1);
      ASSERT_TRUE(Shown(d, Dlg::kAnswerBox));
      EXPECT_EQ(Value(d, Dlg::kAnswerBox), "");
      // Going back to the prompt takes the answer box away again, and OK then creates an account
      // without a question. That is why the request below has no question or answer field and the
      // phone view offers no question link.
      Choose(d, Dlg::kQuestionBox, 0);
      EXPECT_FALSE(Shown(d, Dlg::kAnswerBox));
      Ok(d);

      ASSERT_TRUE(WaitForView(dialog, Dlg::kStepPhone));
      EXPECT_EQ(Value(d, Dlg::kCountryCodeBox), "+44") << "the code box keeps what it holds";
      EXPECT_FALSE(Shown(d, Dlg::kQuestionLink)) << "an account without a question";
      EXPECT_TRUE(Shown(d, Dlg::kEmailLink));
      EXPECT_EQ(d.FindWindow(wxID_OK)->GetLabel(), "Send Code");
      static_cast<wxRadioButton*>(Control(d, Dlg::kSmsRadio))->SetValue(true);
      Ok(d);
      ASSERT_TRUE(WaitForView(dialog, Dlg::kStepPhoneCode));
      // Retry goes back to the phone view without a run, so the step can be checked directly. The
      // OK after it asks for a code a second time, which makes two start requests in all.
      ClickLink(d, Dlg::kRetryLink);
      EXPECT_EQ(dialog.CurrentStep(), Dlg::kStepPhone);
      Ok(d);
      ASSERT_TRUE(WaitForView(dialog, Dlg::kStepPhoneCode));
      Type(d, Dlg::kCodeBox, kCode);
      Ok(d);
      ASSERT_TRUE(WaitForEnd(dialog));
    });
    EXPECT_EQ(dialog.RunModal(nullptr), kResultOk);
    EXPECT_TRUE(script.Done());
  }
  EXPECT_EQ(world_.gui().Connection().messageSink, before) << "the connection's sink is back";

  // The PIN itself is not sent; the field holds its hint code as decimal text.
  const std::string hint = std::to_string(PinHintCode(kPin));
  const auto queries = world_.Requests("query-usb-token.php");
  // One query when the dialog opens, one after the account is created and one after the code is
  // checked. Asking for a code adds none.
  ASSERT_EQ(queries.size(), 3u);
  EXPECT_EQ(Keys(queries[0]), (std::vector<std::string>{"PINHint", "email", "hashmarker", "usbtoken"}));
  EXPECT_EQ(queries[0].Field("usbtoken"), "01020A0BFF");
  EXPECT_EQ(queries[0].Field("email"), kEmail);
  EXPECT_EQ(queries[0].Field("PINHint"), hint);
  const auto created = world_.Requests("create-account.php");
  ASSERT_EQ(created.size(), 1u);
  // The token's id travels under another field name here than in the status query, but with the
  // same value.
  EXPECT_EQ(Keys(created[0]), (std::vector<std::string>{"country_code", "email", "hashmarker", "name", "phone",
                                                        "softtoken"}));
  EXPECT_EQ(created[0].Field("softtoken"), "01020A0BFF");
  EXPECT_EQ(created[0].Field("country_code"), "+44");
  const auto started = world_.Requests("start-phone-verify.php");
  ASSERT_EQ(started.size(), 2u);
  // The SMS radio button chosen above.
  EXPECT_EQ(started[0].Field("VerifyMethod"), "2");
  EXPECT_EQ(started[0].Field("Phone"), "20 7946 0000");
  EXPECT_EQ(started[0].Field("v"), "1");
  const auto checked = world_.Requests("check-phone-verify.php");
  ASSERT_EQ(checked.size(), 1u);
  EXPECT_EQ(checked[0].Field("UserCode"), kCode);
  EXPECT_FALSE(checked[0].Field("EncData").empty()) << "the portal's state goes back";
  // Asserted before the account is dereferenced on the next line.
  ASSERT_TRUE(world_.portal().Account(kEmail));
  EXPECT_TRUE(world_.portal().Account(kEmail)->verified);
}

// No e-mail on the token and no PIN: the e-mail view, then the query with
// the typed address, then the query again before the account view.
TEST_F(UsbTokenDialogTest, WithoutAnEmailAsksForOne) {
  world_.InsertToken({});
  // An empty PIN leaves the PINHint field out of the query altogether instead of sending an empty
  // one.
  Dlg dialog(world_.gui(), SecretBuffer());
  DialogScript script(kPatience);
  script.Step([&](wxDialog& d) {
    // The first query goes out even without an address; the holder is asked for one only after it.
    ASSERT_TRUE(WaitForView(dialog, Dlg::kStepEmail));
    EXPECT_EQ(d.GetTitle(), "SECURE SIGN IN");
    EXPECT_EQ(d.FindWindow(wxID_OK)->GetLabel(), "OK");
    Ok(d);  // empty: nothing is sent
    EXPECT_FALSE(dialog.WorkerRunning());
    Type(d, Dlg::kEmailBox, kEmail);
    Ok(d);
    ASSERT_TRUE(WaitForView(dialog, Dlg::kStepCreateAccount));
    EXPECT_EQ(d.GetTitle(), "Secure Sign In - holder@example.test");
    // Default country code when the token holds no phone number.
    EXPECT_EQ(Value(d, Dlg::kCountryCodeBox), "+1");
    EXPECT_EQ(Value(d, Dlg::kPhoneBox), "");
    // Required boxes stop OK in their order, with the focus on the box.
    Type(d, Dlg::kNameBox, "Robin Hale");
    // Stopped by the empty phone box: the name has just been typed and the e-mail address is known
    // from the view before.
    Ok(d);
    EXPECT_FALSE(dialog.WorkerRunning());
    Type(d, Dlg::kPhoneBox, "555 0100");
    Choose(d, Dlg::kQuestionBox, 2);
    Ok(d);
    EXPECT_FALSE(dialog.WorkerRunning()) << "a chosen question needs its answer";
    DialogScript::Press(&d, wxID_CANCEL);
  });
  EXPECT_EQ(dialog.RunModal(nullptr), kResultCancel);
  const auto queries = world_.Requests("query-usb-token.php");
  // Also shows that the OK on the empty e-mail box sent nothing, since that would have made a
  // fourth query.
  ASSERT_EQ(queries.size(), 3u);
  EXPECT_EQ(Keys(queries[0]), (std::vector<std::string>{"hashmarker", "usbtoken"}));
  EXPECT_EQ(queries[0].Field("usbtoken"), "01003210A1") << "the token's own id";
  EXPECT_EQ(queries[1].Field("email"), kEmail);
  EXPECT_EQ(queries[2].Field("email"), kEmail);
  // Both incomplete forms were held back in the dialog and never reached the portal.
  EXPECT_TRUE(world_.Requests("create-account.php").empty());
}

// What each status of the query leads to.
TEST_F(UsbTokenDialogTest, EachStatusLeadsToItsView) {
  world_.InsertToken({.email = kEmail});
  // `links` names the links that must be visible in the view. The loop checks the others to be
  // hidden, so an empty list means that no way to another method is offered.
  const struct {
    const char* name;
    PortalFields status;
    int view;  // 0: the dialog ends with OK
    std::vector<int> links;
  } cases[] = {
      {"phone status without PhoneTest", Status({{"Status", "Phone Verification Required"}}), Dlg::kStepPhone, {}},
      {"question", Status({{"Status", "Additional Verification Required"}, {"PhoneTest", "0"},
                           {"QuestionText", "Pet?"}, {"EmailTest", "1"}}),
       Dlg::kStepQuestion, {Dlg::kEmailLink}},
      {"only e-mail", Status({{"Status", "Verification Required"}, {"EmailTest", "1"}}), Dlg::kStepEmailVerify, {}},
      {"no method", Status({{"Status", "Verification Required"}}), Dlg::kStepRecovery, {}},
      {"recovery", Status({{"Status", "Recovery Required"}}), Dlg::kStepRecovery, {}},
      {"active", Status({{"Status", "Active"}}), 0, {}},
      {"unknown token", Status({{"Status", "Token Not Found"}}), 0, {}},
      {"empty status", Status({{"Status", ""}}), 0, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each dialog makes a single query and is then ended or cancelled, so it uses up exactly the
    // reply queued here and leaves none for the next case.
    world_.Reply("query-usb-token.php", c.status);
    Dlg dialog(world_.gui(), SecretBuffer());
    DialogScript script(kPatience);
    script.Step([&](wxDialog& d) {
      if (c.view == 0) {
        ASSERT_TRUE(WaitForEnd(dialog));
        return;
      }
      ASSERT_TRUE(WaitForView(dialog, c.view));
      // In the question case PhoneTest is "0", which counts as not offered: only the e-mail link
      // may show. A view does not link to itself either, so the question link is hidden there too.
      for (int link : {Dlg::kPhoneLink, Dlg::kQuestionLink, Dlg::kEmailLink}) {
        const bool wanted = std::find(c.links.begin(), c.links.end(), link) != c.links.end();
        EXPECT_EQ(Shown(d, link), wanted) << link;
      }
      if (c.view == Dlg::kStepQuestion) {
        // The text control of the busy view also carries the question here, and the account's
        // address in the recovery view.
        EXPECT_EQ(Control(d, Dlg::kBusyText)->GetLabel(), "Pet?");
      }
      DialogScript::Press(&d, wxID_CANCEL);
    });
    // An unknown token and an empty status end the dialog with OK just as "Active" does; only the
    // statuses that ask for something keep it open.
    EXPECT_EQ(dialog.RunModal(nullptr), c.view == 0 ? kResultOk : kResultCancel);
  }
}

// OK in the recovery view starts no portal run. It opens the portal's recovery page with the
// token's id as the query part, here the Master's, and ends the dialog with Cancel although OK was
// pressed.
TEST_F(UsbTokenDialogTest, ActivateNowOpensTheRecoveryPageAndCancels) {
  world_.InsertToken({.email = kEmail, .masterId = kMaster});
  world_.Reply("query-usb-token.php", Status({{"Status", "Recovery Required"}}));
  Dlg dialog(world_.gui(), SecretBuffer());
  DialogScript script(kPatience);
  script.Step([&](wxDialog& d) {
    ASSERT_TRUE(WaitForView(dialog, Dlg::kStepRecovery));
    EXPECT_EQ(d.FindWindow(wxID_OK)->GetLabel(), "Activate Now");
    EXPECT_EQ(Control(d, Dlg::kBusyText)->GetLabel(), kEmail);
    Ok(d);
  });
  EXPECT_EQ(dialog.RunModal(nullptr), kResultCancel);
  EXPECT_EQ(world_.opened(), (std::vector<std::string>{"https://portal.norvane.test/recover?01020A0BFF"}));
}

// Verification by question and by e-mail code, switched with the links.
TEST_F(UsbTokenDialogTest, QuestionAndEmailVerification) {
  world_.InsertToken({.email = kEmail});
  PortalFakeAccount account{.email = kEmail, .name = "Robin Hale", .phone = "+15550100",
                            .question = "Pet?", .answer = "Rex"};
  world_.portal().AddAccount(account);
  // Has to be the id the dialog will send. The token was inserted without a Master, so that is the
  // token's own.
  world_.portal().SetUsbTokenAccount("01003210A1", kEmail);
  Dlg dialog(world_.gui(), Pin(kPin));
  DialogScript script(kPatience);
  script.Step([&](wxDialog& d) {
    // The account can be verified in all three ways; the phone view takes precedence and links to
    // the other two.
    ASSERT_TRUE(WaitForView(dialog, Dlg::kStepPhone));
    EXPECT_TRUE(Shown(d, Dlg::kQuestionLink));
    EXPECT_TRUE(Shown(d, Dlg::kEmailLink));
    ClickLink(d, Dlg::kEmailLink);
    ASSERT_EQ(dialog.CurrentStep(), Dlg::kStepEmailVerify);
    EXPECT_EQ(Control(d, Dlg::kEmailNotice)->GetLabel(),
              "A verification code will be sent to the address holder@example.test.");
    EXPECT_TRUE(Shown(d, Dlg::kPhoneLink));
    EXPECT_TRUE(Shown(d, Dlg::kQuestionLink));
    Ok(d);
    ASSERT_TRUE(WaitForView(dialog, Dlg::kStepEmailCode));
    Type(d, Dlg::kCodeBox, "000000");
    Ok(d);  // "result" 0: message 3214, the code view again, emptied
    ASSERT_TRUE(WaitForView(dialog, Dlg::kStepEmailCode));
    EXPECT_EQ(Value(d, Dlg::kCodeBox), "");
    ClickLink(d, Dlg::kRetryLink);
    // Retry returns to the view that sent the code, so after an e-mail code it is the e-mail view
    // and not the phone view.
    ASSERT_EQ(dialog.CurrentStep(), Dlg::kStepEmailVerify);
    ClickLink(d, Dlg::kQuestionLink);
    ASSERT_EQ(dialog.CurrentStep(), Dlg::kStepQuestion);
    // The question view completes the verification on its own, although an e-mail code was asked
    // for and failed before.
    Type(d, Dlg::kAnswerBox, "Rex");
    Ok(d);
    ASSERT_TRUE(WaitForEnd(dialog));
  });
  // Has to be arranged before RunModal, because the box opens while the step above is still
  // waiting for the code view.
  script.AnswerBox();  // the wrong e-mail code
  EXPECT_EQ(dialog.RunModal(nullptr), kResultOk);
  ASSERT_EQ(script.Boxes().size(), 1u);
  EXPECT_EQ(script.Boxes()[0].text, kCommunicationError);
  EXPECT_EQ(script.Boxes()[0].caption, "Ambrel Security");
  EXPECT_EQ(script.Boxes()[0].icon, wxICON_WARNING);
  const auto answers = world_.Requests("check-user-answer.php");
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0].Field("Answer"), "Rex");
  EXPECT_EQ(answers[0].Field("email"), kEmail);
  const auto emailChecks = world_.Requests("check-email-verify.php");
  ASSERT_EQ(emailChecks.size(), 1u);
  EXPECT_FALSE(emailChecks[0].Field("EncData").empty()) << "the portal state goes back";
}

// A phone check answered with "result" 0 is no failure: the status query
// that follows decides (here: still to be verified).
TEST_F(UsbTokenDialogTest, AWrongPhoneCodeLeavesTheDecisionToTheQuery) {
  world_.InsertToken({.email = kEmail});
  // Without a question and with the e-mail method off, the phone is the only way left, so no
  // e-mail link may show.
  world_.portal().AddAccount({.email = kEmail, .name = "Robin Hale", .phone = "+15550100", .emailTest = false});
  world_.portal().SetUsbTokenAccount("01003210A1", kEmail);
  Dlg dialog(world_.gui(), SecretBuffer());
  DialogScript script(kPatience);
  script.Step([&](wxDialog& d) {
    ASSERT_TRUE(WaitForView(dialog, Dlg::kStepPhone));
    EXPECT_FALSE(Shown(d, Dlg::kEmailLink));
    // The token has no phone number, so the box starts empty and needs a number before OK can go
    // on.
    Type(d, Dlg::kPhoneBox, "555 0100");
    Ok(d);
    ASSERT_TRUE(WaitForView(dialog, Dlg::kStepPhoneCode));
    Ok(d);  // no code: nothing is sent
    EXPECT_FALSE(dialog.WorkerRunning());
    Type(d, Dlg::kCodeBox, "000000");
    Ok(d);
    // Waiting for the second query first shows that the return to the phone view follows from the
    // portal's status and is not a step back made by the dialog alone.
    ASSERT_TRUE(DialogScript::PumpUntil([&] { return world_.Requests("query-usb-token.php").size() == 2; }, kPatience));
    ASSERT_TRUE(WaitForView(dialog, Dlg::kStepPhone));
    DialogScript::Press(&d, wxID_CANCEL);
  });
  EXPECT_EQ(dialog.RunModal(nullptr), kResultCancel);
  // The e-mail code check treats "result" 0 as an error and shows a box; the phone code check does
  // not.
  EXPECT_TRUE(script.Boxes().empty());
  EXPECT_EQ(world_.Requests("check-phone-verify.php").size(), 1u);
}

// Failures: the message, then the view the holder was in.
TEST_F(UsbTokenDialogTest, FailuresShowTheirMessageAndKeepTheView) {
  world_.InsertToken({.description = "Robin Hale", .email = kEmail, .phone = "+44 20 7946 0000"});
  // Replies are queued per page and used in order. The dropped one meets only the first query; the
  // two for the account creation meet the first two OKs in that view, and the fake answers the
  // third by itself.
  world_.portal().QueueReply("query-usb-token.php", {.kind = PortalFakeReply::Kind::kDrop});
  world_.Reply("create-account.php", Status({{"result", "0"}}));
  world_.Reply("create-account.php", Status({{"Error", "This e-mail address is taken."}}));
  Dlg dialog(world_.gui(), SecretBuffer());
  DialogScript script(kPatience);
  script.Step([&](wxDialog& d) {
    // A failed first query: the e-mail view, from which OK queries again.
    ASSERT_TRUE(WaitForView(dialog, Dlg::kStepEmail));
    // The token's address is filled in although the query failed, so OK can repeat it without any
    // typing.
    EXPECT_EQ(Value(d, Dlg::kEmailBox), kEmail);
    Ok(d);
    ASSERT_TRUE(WaitForView(dialog, Dlg::kStepCreateAccount));
    Choose(d, Dlg::kQuestionBox, 1);
    Type(d, Dlg::kAnswerBox, "Rex");
    Ok(d);  // result 0
    ASSERT_TRUE(WaitForView(dialog, Dlg::kStepCreateAccount));
    EXPECT_EQ(Value(d, Dlg::kNameBox), "Robin Hale");
    EXPECT_EQ(Value(d, Dlg::kPhoneBox), "20 7946 0000");
    EXPECT_EQ(Value(d, Dlg::kAnswerBox), "") << "only the answer is emptied";
    // Needed before each further OK: the question is still chosen, and a chosen question without
    // an answer stops OK before anything is sent.
    Type(d, Dlg::kAnswerBox, "Rex");
    Ok(d);  // the portal's own text
    ASSERT_TRUE(WaitForView(dialog, Dlg::kStepCreateAccount));
    // A text the server client reported while the dialog was open comes
    // in place of the next run's outcome.
    std::thread reporter([&] {
      // Called from a second thread because the connection may report from any thread; the dialog
      // keeps the text until the window thread reads it. The join makes sure the text has arrived
      // before the next run starts.
      MessageSink* sink = world_.gui().Connection().messageSink;
      sink->callback(sink->userData, "The server is being maintained.", 0);
    });
    reporter.join();
    Type(d, Dlg::kAnswerBox, "Rex");
    Ok(d);
    ASSERT_TRUE(WaitForView(dialog, Dlg::kStepCreateAccount));
    DialogScript::Press(&d, wxID_CANCEL);
  });
  // One answer for each expected box, in this order: the dropped query, "result" 0, the portal's
  // own text, the server client's text. A box without an answer would block the step that waits
  // behind it.
  script.AnswerBox().AnswerBox().AnswerBox().AnswerBox();
  EXPECT_EQ(dialog.RunModal(nullptr), kResultCancel);
  ASSERT_EQ(script.Boxes().size(), 4u);
  EXPECT_EQ(script.Boxes()[0].text, kCommunicationError);
  EXPECT_EQ(script.Boxes()[1].text, kCommunicationError);
  EXPECT_EQ(script.Boxes()[2].text, "This e-mail address is taken.");
  EXPECT_EQ(script.Boxes()[2].icon, wxICON_WARNING);
  EXPECT_EQ(script.Boxes()[3].text, "The server is being maintained.");
  // The server client's report, made with a last argument of 0, comes as information, while the
  // failures of the runs come as warnings.
  EXPECT_EQ(script.Boxes()[3].icon, wxICON_INFORMATION);
}

// Cancel while a run is out: the dialog waits for it, then ends with
// Cancel without showing the run's outcome.
TEST_F(UsbTokenDialogTest, CancelDuringARunWaitsForItsEnd) {
  world_.InsertToken({.email = kEmail});
  world_.portal().QueueReply("query-usb-token.php", {.kind = PortalFakeReply::Kind::kStall});
  Dlg dialog(world_.gui(), SecretBuffer());
  DialogScript script(kPatience);
  script.Step([&](wxDialog& d) {
    // No wait is needed: the first query is already running when the script's step begins.
    ASSERT_TRUE(dialog.WorkerRunning());
    EXPECT_FALSE(d.FindWindow(wxID_OK)->IsEnabled());
    EXPECT_TRUE(Shown(d, Dlg::kProgressBar));
    // Cancel is only noted while the worker runs. The button is disabled to show that it was
    // taken, and the dialog stays modal until the run ends.
    DialogScript::Press(&d, wxID_CANCEL);
    EXPECT_FALSE(d.FindWindow(wxID_CANCEL)->IsEnabled());
    d.Close();  // the close box waits too
    EXPECT_TRUE(d.IsModal());
    world_.StopPortal();  // the stalled post fails now
    ASSERT_TRUE(WaitForEnd(dialog));
  });
  EXPECT_EQ(dialog.RunModal(nullptr), kResultCancel);
  // The stalled post did fail, but the cancel asked for earlier keeps its message from being
  // shown.
  EXPECT_TRUE(script.Boxes().empty());
}

// A controller bound to no token: the identity FFFFFFFFFF, empty boxes.
TEST_F(UsbTokenDialogTest, WithoutTokenInformationTheDialogStillRuns) {
  // No token is inserted. The placeholder id serves as the token's identity and is also what the
  // query sends.
  Dlg dialog(world_.gui(), SecretBuffer());
  EXPECT_EQ(dialog.TokenIdText(), "FFFFFFFFFF");
  DialogScript script(kPatience);
  script.Step([&](wxDialog& d) {
    ASSERT_TRUE(WaitForView(dialog, Dlg::kStepEmail));
    // The boxes of other views exist from the start and are only hidden, so they can be read while
    // the e-mail view is up.
    EXPECT_EQ(Value(d, Dlg::kNameBox), "");
    EXPECT_EQ(Value(d, Dlg::kCountryCodeBox), "+1");
    EXPECT_EQ(static_cast<wxTextCtrl*>(Control(d, Dlg::kAnswerBox))->HasFlag(wxTE_PASSWORD), true);
    // With no run out the close box ends the dialog at once, with the same result as Cancel.
    d.Close();
  });
  EXPECT_EQ(dialog.RunModal(nullptr), kResultCancel);
  EXPECT_EQ(world_.Requests("query-usb-token.php").at(0).Field("usbtoken"), "FFFFFFFFFF");
}

}  // namespace
}  // namespace Norvane
