// Pictures of norvane-signin's window: the secure form with a long group
// list and the SSH warning, the secure form after a refused old password,
// and the release form.
#include <gtest/gtest.h>

#include <string>

#include "signin/program/signin_dialog.h"
#include "signin/secure/secure_account.h"
#include "testing/dialog-script/dialog_controls.h"
#include "testing/dialog-script/dialog_script.h"
#include "testing/dialog-script/shots.h"

namespace Norvane::signin {
namespace {

using namespace testing::dialog_controls;

class SigninDialogShots : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { UseProductWording(); }

  SigninView Secure() {
    return {"Norvane Sign-in",
            "Enable Norvane Sign-in",
            "Norvane Token 01-00-00-51-90 \"Ann Example's token for the finance department\" is ready.",
            {"No Group Selected", "Finance and Controlling (Nord, Süd und West)", "Board"},
            "Warning: this machine accepts passwords over SSH. The password the token makes is this account's "
            "password there, where it is asked without the token."};
  }

  // Shows the dialog modally, lets `before` fill it, takes the picture and cancels. The step runs
  // inside ShowModal, so the locals and arguments it captures by reference are still alive.
  void Shoot(SigninAction action, const SigninView& view, const std::string& step,
             const std::function<void(wxDialog&)>& before = {}, bool answered = false) {
    // This helper refuses the old password on each submit; it is reached only when `before`
    // presses OK.
    SigninForm form(action, [](const HelperRequest&) -> std::optional<HelperReply> {
      return HelperReply{false, ReplyIcon::Error, kFieldOldPassword,
                         "The Windows password you entered was incorrect. Please try again."};
    });
    SigninDialog dialog(nullptr, form, view);
    testing::DialogScript script;
    script.Step([&](wxDialog& d) {
      if (before) before(d);
      testing::ShootLater(&d, "signin", step, [&d] { Cancel(d); });
    });
    // Needed only when a submit brings up a box, which would otherwise wait for someone to close
    // it.
    if (answered) script.AnswerBox();
    (void)dialog.ShowModal();
  }
};

TEST_F(SigninDialogShots, SecureForm) {
  Shoot(SigninAction::Secure, Secure(), "secure", [](wxDialog& d) {
    // Nothing is submitted here, so the old password stays empty in the picture; entry 1 is the
    // long group name.
    Type(d, kIdPin, "8642");
    Choose(d, kIdGroups, 1);
  });
}

TEST_F(SigninDialogShots, SecureAskedAgain) {
  Shoot(SigninAction::Secure, Secure(), "secure-again", [](wxDialog& d) {
    Type(d, kIdOldPassword, "not it");
    Type(d, kIdPin, "8642");
    Ok(d);
    // The submit runs on a worker, so the step has to wait for its answer. OnDone empties the
    // field after the box is closed, and the picture then shows the PIN kept and the old password
    // gone.
    ASSERT_TRUE(testing::DialogScript::PumpUntil([&] { return Value(d, kIdOldPassword).empty(); }));
  }, true);
}

TEST_F(SigninDialogShots, ReleaseForm) {
  const SigninView view{"Norvane Sign-in", "Disable Norvane Sign-in", "Norvane Token 01-00-00-51-90 is ready.", {}, ""};
  Shoot(SigninAction::Release, view, "release");
}

}  // namespace
}  // namespace Norvane::signin
