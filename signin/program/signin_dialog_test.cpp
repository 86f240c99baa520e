// The window of norvane-signin with a stand-in for its root helper: the
// fields of each form, the answers' boxes, the fields a refusal empties
// and what a submit hands to the helper.
#include "signin/program/signin_dialog.h"

#include <gtest/gtest.h>
#include <wx/combobox.h>
#include <wx/icon.h>
#include <wx/stattext.h>

#include <string>
#include <vector>

#include "signin/secure/secure_account.h"
#include "testing/dialog-script/dialog_controls.h"
#include "testing/dialog-script/dialog_script.h"

namespace Norvane::signin {
namespace {

using namespace testing::dialog_controls;

constexpr char kSecured[] =
    "The current Windows account has been secured by Norvane. This account now requires the Norvane in order to "
    "sign in.";
constexpr char kOldWrong[] = "The Windows password you entered was incorrect. Please try again.";
constexpr char kPinWrong[] = "The Norvane Token PIN you entered was incorrect. There are 2 tries remaining.";

// What the helper was handed, in plain text (test values only).
struct Handed {
  // Own copies, since the request's views point into buffers that change between submits.
  std::string pin, oldPassword, newPassword, confirmation;
  uint16_t group = 0;
};

// Plays the helper: each call is recorded in `handed` and answered with the reply at the same
// index. A call beyond the list throws from at(), so a submit too many gets no answer. The runner
// holds this object's address, so the object must outlive the form that is given the runner.
struct StandIn {
  std::vector<HelperReply> replies;
  std::vector<Handed> handed;
  HelperRunner Runner() {
    return [this](const HelperRequest& r) -> std::optional<HelperReply> {
      handed.push_back({std::string(r.pin.view()), std::string(r.oldPassword.view()),
                        std::string(r.newPassword.view()), std::string(r.confirmation.view()), r.groupEntry});
      // The push_back above has already counted this call, hence the minus one: the first call
      // finds size 1 and takes reply 0.
      return replies.at(handed.size() - 1);
    };
  }
};

// Title and window title differ, which lets the tests see that the boxes carry the title.
SigninView View(SigninAction action) {
  if (action == SigninAction::Secure)
    return {"Norvane Sign-in", "Enable Norvane Sign-in", "Ann's token", {"No Group Selected", "Finance", "Board"}, ""};
  return {"Norvane Sign-in", "Disable Norvane Sign-in", "Ann's token", {}, ""};
}

std::string Text(wxDialog& d, int id) { return Control(d, id)->GetLabel().utf8_string(); }

// Presses OK and waits for the answer's box to have been answered.
void Submit(wxDialog& d, const testing::DialogScript& script) {
  // Boxes adds up over the whole script, so the count is taken before OK: a third submit starts
  // from 2 and waits for 3. The wait also ends when the dialog does. A failed assertion leaves
  // only this function, which is why callers wrap it in ASSERT_NO_FATAL_FAILURE.
  const size_t before = script.Boxes().size();
  Ok(d);
  ASSERT_TRUE(testing::DialogScript::PumpUntil([&] { return script.Boxes().size() > before || !d.IsModal(); }));
}

class SigninDialogTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { UseProductWording(); }
};

TEST_F(SigninDialogTest, SecureAsksAgainForARefusedOldPasswordThenEnds) {
  // The first reply is not finished and names the old password, so the dialog must stay open; the
  // second is a finished success, so it must end with wxID_OK.
  StandIn helper{
      {{false, ReplyIcon::Error, kFieldOldPassword, kOldWrong}, {true, ReplyIcon::Success, 0, kSecured}}, {}};
  SigninForm form(SigninAction::Secure, helper.Runner());
  SigninDialog dialog(nullptr, form, View(SigninAction::Secure));
  testing::DialogScript script;
  script
      .Step([&](wxDialog& d) {
        EXPECT_EQ("Norvane Sign-in", d.GetTitle().utf8_string());
        EXPECT_EQ("Enable Norvane Sign-in", Text(d, kIdTitle));
        EXPECT_EQ("Ann's token", Text(d, kIdStatus));
        // The secure form does not create the release form's entries, and an empty view.warning
        // creates no warning line.
        EXPECT_EQ(nullptr, d.FindWindow(kIdNewPassword));
        EXPECT_EQ(nullptr, d.FindWindow(kIdConfirm));
        EXPECT_EQ(nullptr, d.FindWindow(kIdSshWarning));
        auto* groups = dynamic_cast<wxComboBox*>(Control(d, kIdGroups));
        ASSERT_NE(nullptr, groups);
        EXPECT_EQ("No Group Selected", groups->GetString(0).utf8_string());
        EXPECT_EQ(0, groups->GetSelection());
        EXPECT_EQ(Control(d, kIdOldPassword), FocusedControl(d));
        EXPECT_TRUE(Control(d, kIdOldPassword)->HasFlag(wxTE_PASSWORD) && Control(d, kIdPin)->HasFlag(wxTE_PASSWORD));

        Type(d, kIdOldPassword, "not it");
        Type(d, kIdPin, "8642");
        Choose(d, kIdGroups, 2);
        ASSERT_NO_FATAL_FAILURE(Submit(d, script));
        // The refusal empties the old password alone; the PIN is kept, and the second submit sends
        // it without its being typed again.
        EXPECT_TRUE(d.IsModal());
        EXPECT_EQ("", Value(d, kIdOldPassword));
        EXPECT_EQ("8642", Value(d, kIdPin));
        EXPECT_EQ(Control(d, kIdOldPassword), FocusedControl(d));

        Type(d, kIdOldPassword, "ann's own");
        ASSERT_NO_FATAL_FAILURE(Submit(d, script));
        EXPECT_TRUE(WaitForEnd(d));
      })
      .AnswerBox()
      .AnswerBox();
  // The step above runs inside ShowModal, so the records of the script and the helper are complete
  // only after it returns.
  EXPECT_EQ(wxID_OK, dialog.ShowModal());
  ASSERT_EQ(2u, script.Boxes().size());
  for (const testing::ShownBox& box : script.Boxes()) EXPECT_EQ("Enable Norvane Sign-in", box.caption);
  EXPECT_EQ(kOldWrong, script.Boxes()[0].text);
  EXPECT_EQ(wxICON_ERROR, script.Boxes()[0].icon);
  EXPECT_EQ(kSecured, script.Boxes()[1].text);
  EXPECT_EQ(wxICON_INFORMATION, script.Boxes()[1].icon);
  ASSERT_EQ(2u, helper.handed.size());
  EXPECT_EQ("not it", helper.handed[0].oldPassword);
  EXPECT_EQ(2, helper.handed[0].group);
  EXPECT_EQ("ann's own", helper.handed[1].oldPassword);
  EXPECT_EQ("8642", helper.handed[1].pin);
}

TEST_F(SigninDialogTest, ReleaseRefusalsEmptyTheirFields) {
  // Different new passwords stop in the form; a wrong PIN comes back from
  // the helper; a finished failure ends the dialog.
  const char* failed =
      "There was an error while trying to un-secure this Windows account. The Windows password could not be changed.";
  // Two replies serve three submits: the first submit stops in the form, so the second takes reply
  // 0 and the third reply 1.
  StandIn helper{{{false, ReplyIcon::Error, kFieldPin, kPinWrong}, {true, ReplyIcon::Error, 0, failed}}, {}};
  SigninForm form(SigninAction::Release, helper.Runner());
  SigninView view = View(SigninAction::Release);
  SigninDialog dialog(nullptr, form, view);
  testing::DialogScript script;
  script
      .Step([&](wxDialog& d) {
        EXPECT_EQ("Disable Norvane Sign-in", Text(d, kIdTitle));
        EXPECT_EQ(nullptr, d.FindWindow(kIdOldPassword));
        EXPECT_EQ(nullptr, d.FindWindow(kIdGroups));
        EXPECT_EQ(Control(d, kIdPin), FocusedControl(d));
        for (int id : {kIdPin, kIdNewPassword, kIdConfirm}) EXPECT_TRUE(Control(d, id)->HasFlag(wxTE_PASSWORD)) << id;

        Type(d, kIdPin, "1111");
        Type(d, kIdNewPassword, "New-pass-1");
        Type(d, kIdConfirm, "New-pass-2");
        ASSERT_NO_FATAL_FAILURE(Submit(d, script));
        // A mismatch empties both new passwords, not just the confirmation, and leaves the PIN
        // alone.
        EXPECT_EQ("", Value(d, kIdNewPassword));
        EXPECT_EQ("", Value(d, kIdConfirm));
        EXPECT_EQ("1111", Value(d, kIdPin));
        EXPECT_EQ(Control(d, kIdNewPassword), FocusedControl(d));

        Type(d, kIdNewPassword, "New-pass-1");
        Type(d, kIdConfirm, "New-pass-1");
        ASSERT_NO_FATAL_FAILURE(Submit(d, script));
        // Now the PIN alone is refused, so the new passwords stay and the third submit needs only
        // a PIN.
        EXPECT_EQ("", Value(d, kIdPin));
        EXPECT_EQ("New-pass-1", Value(d, kIdNewPassword));
        EXPECT_EQ(Control(d, kIdPin), FocusedControl(d));

        Type(d, kIdPin, "8642");
        ASSERT_NO_FATAL_FAILURE(Submit(d, script));
        EXPECT_TRUE(WaitForEnd(d));
      })
      .AnswerBox()
      .AnswerBox()
      .AnswerBox();
  // A finished answer that is not a success ends with wxID_CANCEL, just as pressing Cancel does.
  EXPECT_EQ(wxID_CANCEL, dialog.ShowModal());
  ASSERT_EQ(3u, script.Boxes().size());
  EXPECT_EQ("The new Windows passwords you entered do not match. Please try again.", script.Boxes()[0].text);
  EXPECT_EQ(kPinWrong, script.Boxes()[1].text);
  EXPECT_EQ(failed, script.Boxes()[2].text);
  for (const testing::ShownBox& box : script.Boxes()) {
    EXPECT_EQ("Disable Norvane Sign-in", box.caption);
    EXPECT_EQ(wxICON_ERROR, box.icon);
  }
  ASSERT_EQ(2u, helper.handed.size()) << "the different passwords never reached the helper";
  // The first recorded call is the second submit, still with PIN 1111.
  EXPECT_EQ("1111", helper.handed[0].pin);
  EXPECT_EQ("8642", helper.handed[1].pin);
}

TEST_F(SigninDialogTest, TheWarningShowsAndCancelEndsWithoutTheHelper) {
  StandIn helper;
  SigninForm form(SigninAction::Secure, helper.Runner());
  SigninView view = View(SigninAction::Secure);
  view.warning = "Warning: this machine accepts passwords over SSH.";
  SigninDialog dialog(nullptr, form, view);
  testing::DialogScript script;
  script.Step([&](wxDialog& d) {
    EXPECT_EQ(view.warning, Text(d, kIdSshWarning));
    Type(d, kIdOldPassword, "ann's own");
    // The typed password must go nowhere: Cancel ends the dialog without reading the entries.
    Cancel(d);
  });
  EXPECT_EQ(wxID_CANCEL, dialog.ShowModal());
  EXPECT_TRUE(helper.handed.empty());
}

}  // namespace
}  // namespace Norvane::signin
