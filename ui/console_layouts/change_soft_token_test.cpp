// The soft-token dialog of a soft-token link against the server simulator:
// create, reset, the refusals and the questions naming the server, and the
// OK checks with the machine's PIN rules.
#include "ui/console_layouts/change_soft_token.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/token/codec/text.h"
#include "platform/win32_errors.h"
#include "testing/dialog-script/dialog_script.h"
#include "ui/console_layouts/console_test_support.h"
#include "ui/controller/norvane_gui.h"

namespace Norvane {
namespace {

using testing::DialogScript;
constexpr int32_t kDeclined = static_cast<int32_t>(kCancelledReportNothing);
// The same id twice: as the ten hex digits a link carries and as the five bytes the stored tokens
// are compared with. Change both together.
constexpr char kIdDigits[] = "F1A2B3C4D5";
const TokenId kId = {0xF1, 0xA2, 0xB3, 0xC4, 0xD5};

// Makes the protected fields reachable for the script steps. The steps cast the wxDialog they
// receive to this type without a check, so dialogs run with them must be created as
// SoftTokenDialog.
struct SoftTokenDialog : wxChangeSoftToken {
  explicit SoftTokenDialog(NorvaneGui& gui) : wxChangeSoftToken(nullptr, gui) {}
  using ChangeSoftToken::newPinText_, ChangeSoftToken::oldPinText_, ChangeSoftToken::userNameText_,
      ChangeSoftToken::verifyText_;
};

class SoftTokenLinks : public ::testing::Test {
 protected:
  // The dialog passes its title through ApplyTokenWording and the tests compare titles as exact
  // text, so the wording has to be fixed before the first dialog is built.
  static void SetUpTestSuite() { ASSERT_TRUE(SetTokenWording("Norvane", "Norvane Token")); }

  // Puts the id, the counter as eight hex digits and then rest into the link value: Link("&rst=0")
  // gives F1A2B3C4D5&cnt=0000002A&rst=0. The buffer of nine holds the eight digits and the closing
  // zero. The port is the simulator's own, so a test that wants another server changes it
  // afterwards.
  VaultUrl Link(const std::string& rest, int32_t counter = 0x2A) const {
    char digits[9];
    std::snprintf(digits, sizeof digits, "%08X", counter);
    VaultUrl link;
    link.type = VAULT_URL_SOFTTOKEN;
    link.host = "127.0.0.1";
    link.port = world_.port();
    link.value = std::string(kIdDigits) + "&cnt=" + digits + rest;
    return link;
  }
  std::string ServerName() const { return "(127.0.0.1:" + std::to_string(world_.port()) + ")"; }

  // Types the fields and presses OK.
  static std::function<void(wxDialog&)> Fill(const std::string& user, const std::string& pin,
                                             const std::string& verify) {
    // Captures by value because the step runs later, inside ShowModal, when the strings passed to
    // Fill may be gone.
    return [=](wxDialog& d) {
      auto& dialog = static_cast<SoftTokenDialog&>(d);
      // An empty user leaves the field alone, so a reset step keeps the account that CreateOrReset
      // filled in.
      if (!user.empty()) dialog.userNameText_->ChangeValue(user);
      dialog.newPinText_->ChangeValue(pin);
      dialog.verifyText_->ChangeValue(verify);
      DialogScript::Press(&d, wxID_OK);
    };
  }

  // Declared ahead of gui_, so the simulated server is set up before the gui and outlives it on
  // teardown.
  test::ConsoleWorld world_;
  NorvaneGui gui_;
};

// The blocks depend on their order: the first stores the token, the second resets that stored
// token, and the last two need it to be still there to get the reset question and the refusal to
// create.
TEST_F(SoftTokenLinks, CreatedThenResetThenRefusedAsExisting) {
  {
    SoftTokenDialog dialog(gui_);
    DialogScript script;
    // Answers are queued in the order CreateOrReset needs them: the question, the modal dialog,
    // then the result box.
    script.AnswerBox(wxID_YES)
        .Step([](wxDialog& d) {
          auto& dialog = static_cast<SoftTokenDialog&>(d);
          EXPECT_EQ(d.GetTitle(), "Create Norvane");
          EXPECT_TRUE(dialog.userNameText_->GetValue().empty());
          EXPECT_FALSE(dialog.oldPinText_->IsShown());
          Fill("ada@example.com", "2468", "2468")(d);
        })
        .AnswerBox();
    EXPECT_EQ(dialog.CreateOrReset(Link("&rst=0")), 0);
    ASSERT_EQ(script.Boxes().size(), 2u);
    EXPECT_EQ(script.Boxes()[0].caption, "Creating Norvane");
    EXPECT_EQ(script.Boxes()[0].text, "A remote server " + ServerName() +
                                          " is attempting to create a new Norvane on this computer. "
                                          "Would you like to continue?");
    EXPECT_EQ(script.Boxes()[1].caption, "Norvane Created");
    EXPECT_EQ(script.Boxes()[1].text, "A new Norvane was successfully created on this computer.");
  }
  testing::SimSoftTokenState state;
  // Looks at the server's side of the creation: the link's default counter 0x2A must arrive as 42,
  // together with the account typed into the dialog.
  ASSERT_TRUE(world_.server().SoftTokens().Find({0xF1, 0xA2, 0xB3, 0xC4, 0xD5}, state));
  EXPECT_EQ(state.registeredCounter, 42u);
  EXPECT_EQ(state.account, "ada@example.com");
  ASSERT_EQ(gui_.Connection().ListSoftTokens("127.0.0.1", world_.port()).size(), 1u);

  {  // No rst part: the stored one is reset, under the account it has.
    SoftTokenDialog dialog(gui_);
    DialogScript script;
    script.AnswerBox(wxID_YES)
        .Step([](wxDialog& d) {
          EXPECT_EQ(d.GetTitle(), "Reset Norvane");
          EXPECT_EQ(static_cast<SoftTokenDialog&>(d).userNameText_->GetValue(), "ada@example.com");
          Fill("", "97531", "97531")(d);
        })
        .AnswerBox();
    // A counter other than the first link's 0x2A, so the check below can tell that the server took
    // over the value of this link.
    EXPECT_EQ(dialog.CreateOrReset(Link("", 0x51)), 0);
    ASSERT_EQ(script.Boxes().size(), 2u);
    EXPECT_EQ(script.Boxes()[0].caption, "Resetting Norvane PIN");
    EXPECT_EQ(script.Boxes()[0].text, "A remote server " + ServerName() +
                                          " is attempting to reset the PIN for the 'ada@example.com' Norvane "
                                          "on this computer. Would you like to continue?");
    EXPECT_EQ(script.Boxes()[1].caption, "Norvane Changed");
  }
  ASSERT_TRUE(world_.server().SoftTokens().Find({0xF1, 0xA2, 0xB3, 0xC4, 0xD5}, state));
  EXPECT_EQ(state.registeredCounter, 0x51u);
  // Still one entry with the same id: the reset updated the stored token and did not add a second
  // one.
  const auto stored = gui_.Connection().ListSoftTokens("127.0.0.1", world_.port());
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].tokenId, kId);

  {  // Reset answered No: nothing shows.
    SoftTokenDialog dialog(gui_);
    DialogScript script;
    // No dialog step is queued, since a No makes CreateOrReset return before ShowModal.
    script.AnswerBox(wxID_NO);
    EXPECT_EQ(dialog.CreateOrReset(Link("&rst=1")), kDeclined);
  }
  {
    SoftTokenDialog dialog(gui_);
    DialogScript script;
    // One answer is enough: a create link for a stored id only warns and returns, without a
    // question or the dialog.
    script.AnswerBox();
    EXPECT_EQ(dialog.CreateOrReset(Link("&rst=0")), kDeclined);
    ASSERT_EQ(script.Boxes().size(), 1u);
    EXPECT_EQ(script.Boxes()[0].caption, "Norvane Already Exists");
    EXPECT_EQ(script.Boxes()[0].text, "A remote server " + ServerName() +
                                          " is attempting to create a Norvane that already exists on this "
                                          "computer. The operation cannot be completed.");
  }
}

// Starts with no stored token, so a reset link finds no match while a create link gets as far as
// the question.
TEST_F(SoftTokenLinks, RefusalsBeforeTheDialog) {
  {  // Reset of one not stored here.
    SoftTokenDialog dialog(gui_);
    DialogScript script;
    script.AnswerBox();
    EXPECT_EQ(dialog.CreateOrReset(Link("&rst=1")), kDeclined);
    ASSERT_EQ(script.Boxes().size(), 1u);
    EXPECT_EQ(script.Boxes()[0].caption, "Norvane Not Found");
    EXPECT_EQ(script.Boxes()[0].text, "A remote server " + ServerName() +
                                          " is attempting to reset a Norvane that does not exist on this computer. "
                                          "Please run this operation again from the device which already has the "
                                          "Norvane.");
  }
  {  // Create declined, and the dialog cancelled: nothing reaches the server.
    SoftTokenDialog dialog(gui_);
    DialogScript script;
    script.AnswerBox(wxID_NO);
    EXPECT_EQ(dialog.CreateOrReset(Link("")), kDeclined);
  }
  {
    SoftTokenDialog cancelled(gui_);
    DialogScript script;
    // Yes to the question and Cancel in the dialog must give the same code as a No to the
    // question.
    script.AnswerBox(wxID_YES).Step([](wxDialog& d) { DialogScript::Press(&d, wxID_CANCEL); });
    EXPECT_EQ(cancelled.CreateOrReset(Link("")), kDeclined);
  }
  // Listing the stored tokens, asking and cancelling all happen ahead of Connect, so the simulator
  // has seen nobody. This check has to stay before any case that completes against it.
  EXPECT_EQ(world_.server().Connections(), 0u);
  {  // A Master's id and a bad reset digit: nothing is asked.
    SoftTokenDialog dialog(gui_);
    DialogScript script;
    VaultUrl master = Link("");
    // Turns the id F1A2B3C4D5 into 81A2B3C4D5. Parsing refuses it with 87 before any box appears,
    // which is why the script has no answers queued.
    master.value[0] = '8';
    EXPECT_EQ(dialog.CreateOrReset(master), 87);
    EXPECT_EQ(dialog.CreateOrReset(Link("&rst=7")), 87);
  }
  {  // The server cannot be reached.
    SoftTokenDialog dialog(gui_);
    DialogScript script;
    script.AnswerBox(wxID_YES).Step(Fill("bo@example.com", "2468", "2468"));
    VaultUrl link = Link("&rst=0");
    // The lookup uses the same host and port, so nothing is stored under this one and the link
    // counts as a creation. The user's OK goes through, then Connect fails and its code is
    // returned unchanged, with no second box.
    link.port = 1;
    EXPECT_EQ(dialog.CreateOrReset(link), 1460);
    ASSERT_EQ(script.Boxes().size(), 1u);
    EXPECT_NE(script.Boxes()[0].text.find("(127.0.0.1:1)"), std::string::npos);
  }
}

// Shows that OnOK reports the first failing check in its own order, and that the policy is asked
// last. The limits of 6 and 12 are set before the dialog runs because the last check reads them.
TEST_F(SoftTokenLinks, OkChecksInOrderThenThePinRules) {
  test::ConsoleWorld::SetPolicyNumber(kPolicyPinMinLength, 6);
  test::ConsoleWorld::SetPolicyNumber(kPolicyPinMaxLength, 12);
  struct Case {
    const char* user;
    const char* pin;
    const char* verify;
    const char* caption;
    const char* text;
  };
  // An empty new PIN also differs from its repeat, so the second case proves that the empty check
  // comes before the comparison. In the last case 1234 equals its repeat and fails only on the
  // minimum of 6.
  const std::vector<Case> cases = {
      {"", "123456", "123456", "Invalid User Name", "A user name must be specified to continue."},
      {"ada", "", "123456", "Invalid PIN", "A new PIN must be specified to continue."},
      {"ada", "123456", "", "Invalid PIN", "The PIN must be entered again in order to continue."},
      {"ada", "123456", "654321", "Invalid PIN", "The new PINs do not match."},
      {"ada", "1234", "1234", "Invalid PIN",
       "The new PIN you entered is too short. It must be at least 6 characters long."},
  };
  SoftTokenDialog dialog(gui_);
  DialogScript script;
  // All refusals take place in one modal run: a press that is refused adds one box and leaves the
  // dialog open for the next case. Capturing by reference works because the cases, the dialog and
  // the script outlive CreateOrReset.
  script.AnswerBox(wxID_YES).Step([&](wxDialog& d) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.text);
      const size_t before = script.Boxes().size();
      dialog.userNameText_->ChangeValue(c.user);
      dialog.newPinText_->ChangeValue(c.pin);
      dialog.verifyText_->ChangeValue(c.verify);
      // The old PIN is hidden: its empty text is not a refusal.
      DialogScript::Press(&d, wxID_OK);
      ASSERT_TRUE(d.IsModal());
      ASSERT_EQ(script.Boxes().size(), before + 1);
      EXPECT_EQ(script.Boxes().back().caption, c.caption);
      EXPECT_EQ(script.Boxes().back().text, c.text);
    }
    // Longer than a USB token takes, within the policy's own maximum.
    Fill("ada", "12345678901", "12345678901")(d);
    // Eleven characters lie between the limits 6 and 12, so this press ends the dialog.
    EXPECT_FALSE(d.IsModal());
  });
  // One answer for each of the five refusals, then one for the success box. With the opening
  // question that makes seven boxes; a new case gets its answer through the loop.
  for (size_t i = 0; i < cases.size(); ++i) script.AnswerBox();
  script.AnswerBox();
  EXPECT_EQ(dialog.CreateOrReset(Link("&rst=0")), 0);
  EXPECT_EQ(script.Boxes().back().caption, "Norvane Created");
}

}  // namespace
}  // namespace Norvane
