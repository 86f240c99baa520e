// Pictures of every view of the USB-token account dialog, reached as a
// holder would reach them against the portal fake.
#include <gtest/gtest.h>
#include <wx/combobox.h>

#include <functional>

#include "testing/dialog-script/dialog_script.h"
#include "testing/dialog-script/shots.h"
#include "ui/usb_token_dialog/usb_token_dialog.h"
#include "ui/usb_token_dialog/usb_token_dialog_test_support.h"

namespace Norvane {
namespace {

using Dlg = CAddUSBTokenDlg;
using testing::DialogScript;

// Upper limit for the waits on the dialog, not a delay: a wait ends as soon as its condition
// holds.
constexpr std::chrono::seconds kPatience{90};
const TokenId kMaster{0x01, 0x02, 0x0A, 0x0B, 0xFF};

// Reply offering all three ways of verification. The phone view comes first and the links lead
// from there to the other two, which is how the tests below reach them.
PortalFields Verification(const char* question = "What was the name of your first pet?") {
  PortalFields f;
  f.Set("Status", "Verification Required");
  f.Set("PhoneTest", "1");
  f.Set("QuestionText", question);
  f.Set("EmailTest", "1");
  return f;
}

// Also stops pumping when the dialog is no longer modal, so a dialog that ended early fails at
// once instead of using up kPatience; the IsModal at the end turns that case into false. An idle
// worker and an enabled OK are part of the condition because callers press OK or a link next.
bool WaitForView(Dlg& d, int step) {
  return DialogScript::PumpUntil([&] {
    return !d.IsModal() || (!d.WorkerRunning() && d.CurrentStep() == step && d.FindWindow(wxID_OK)->IsEnabled());
  }, kPatience) && d.IsModal();
}

// `id` must name an existing TextControl: neither the cast nor the lookup is checked.
void Link(wxDialog& d, int id) { static_cast<TextControl*>(d.FindWindow(id))->ActivateLink(0, false); }

// Reaches a view with `drive`, then takes the picture and cancels.
void Shoot(const std::string& name, const test::UsbHolder& holder, const std::function<void(test::UsbDialogWorld&)>& prepare,
           const std::function<void(Dlg&, wxDialog&)>& drive) {
  // Set before the dialog is built, so that its layout does not depend on the screen of the
  // machine.
  SetDpiForTesting(96);
  test::UsbDialogWorld world;
  world.InsertToken(holder);
  // Runs before the dialog exists, because the first status query goes out without a press and
  // must find its reply waiting.
  prepare(world);
  const std::string pin = "4821";
  Dlg dialog(world.gui(), SecretBuffer(pin.data(), pin.size()));
  DialogScript script(kPatience);
  script.Step([&](wxDialog& d) {
    // A failed ASSERT inside `drive` leaves only that lambda. The picture is then still taken, of
    // whatever view is up, and the dialog still closes.
    drive(dialog, d);
    testing::ShootLater(&d, "usb-token", name, [&] {
      // With a run still out the dialog cannot end yet. Cancel comes first, so that the failure
      // caused by StopPortal is not shown in a message box that nobody would answer.
      if (dialog.WorkerRunning()) {
        DialogScript::Press(&d, wxID_CANCEL);
        world.StopPortal();
        return;
      }
      d.EndModal(wxID_CANCEL);
    });
  });
  dialog.RunModal(nullptr);
  SetDpiForTesting(std::nullopt);
}

const test::UsbHolder kHolder{.description = "Robin Hale", .email = "robin.hale@example.test",
                              .phone = "+44 20 7946 0000", .masterId = kMaster};
// Texts as long as real ones get: they wrap and the dialog grows.
const test::UsbHolder kLongHolder{.description = "Alexandra Konstantinopoulou-Vanderbilt",
                                  .email = "alexandra.konstantinopoulou-vanderbilt@engineering.example-corporation.com",
                                  .phone = "+44 20 7946 0000", .masterId = kMaster};
constexpr const char* kLongQuestion =
    "What was the name of the street you lived on when you started at your second primary school?";
auto Nothing = [](test::UsbDialogWorld&) {};
// Queues one reply, enough for the first query, the only one these tests make.
auto Verify = [](test::UsbDialogWorld& w) { w.Reply("query-usb-token.php", Verification()); };

// The stalled reply keeps the worker running, so `drive` has nothing to wait for and the picture
// ends through the Cancel branch of Shoot.
TEST(UsbTokenShots, Busy) {
  Shoot("0-busy", kHolder,
        [](test::UsbDialogWorld& w) {
          w.portal().QueueReply("query-usb-token.php", {.kind = testing::PortalFakeReply::Kind::kStall});
        },
        [](Dlg&, wxDialog&) {});
}

TEST(UsbTokenShots, Email) {
  // The empty holder has no e-mail address, which is what leads to this view.
  Shoot("2-email", {}, Nothing, [](Dlg& dlg, wxDialog&) { ASSERT_TRUE(WaitForView(dlg, Dlg::kStepEmail)); });
}

TEST(UsbTokenShots, CreateAccount) {
  Shoot("3-create-account", kHolder, Nothing, [](Dlg& dlg, wxDialog& d) {
    ASSERT_TRUE(WaitForView(dlg, Dlg::kStepCreateAccount));
    auto* questions = static_cast<wxComboBox*>(d.FindWindow(Dlg::kQuestionBox));
    questions->SetSelection(1);
    // SetSelection sends no event of its own. Without this one the dialog would not learn of the
    // choice and the answer box would stay hidden in the picture.
    wxCommandEvent event(wxEVT_COMBOBOX, Dlg::kQuestionBox);
    event.SetEventObject(questions);
    questions->ProcessWindowEvent(event);
  });
}

TEST(UsbTokenShots, Phone) {
  Shoot("4-phone", kHolder, Verify, [](Dlg& dlg, wxDialog&) { ASSERT_TRUE(WaitForView(dlg, Dlg::kStepPhone)); });
}

TEST(UsbTokenShots, PhoneCode) {
  Shoot("5-phone-code", kHolder, Verify, [](Dlg& dlg, wxDialog& d) {
    ASSERT_TRUE(WaitForView(dlg, Dlg::kStepPhone));
    // Nothing needs typing first: the token's phone number already fills the boxes.
    DialogScript::Press(&d, wxID_OK);
    ASSERT_TRUE(WaitForView(dlg, Dlg::kStepPhoneCode));
  });
}

TEST(UsbTokenShots, Question) {
  Shoot("6-question", kHolder, Verify, [](Dlg& dlg, wxDialog& d) {
    ASSERT_TRUE(WaitForView(dlg, Dlg::kStepPhone));
    // A link changes the view at once, without a worker run, so no wait follows.
    Link(d, Dlg::kQuestionLink);
  });
}

TEST(UsbTokenShots, LongQuestion) {
  Shoot("6-question-long", kLongHolder,
        [](test::UsbDialogWorld& w) { w.Reply("query-usb-token.php", Verification(kLongQuestion)); },
        [](Dlg& dlg, wxDialog& d) {
          ASSERT_TRUE(WaitForView(dlg, Dlg::kStepPhone));
          Link(d, Dlg::kQuestionLink);
        });
}

// The address is part of the notice text in this view, so its length decides how the text wraps.
TEST(UsbTokenShots, EmailVerificationWithALongEmail) {
  Shoot("7-email-verification-long-email", kLongHolder, Verify, [](Dlg& dlg, wxDialog& d) {
    ASSERT_TRUE(WaitForView(dlg, Dlg::kStepPhone));
    Link(d, Dlg::kEmailLink);
  });
}

TEST(UsbTokenShots, EmailVerification) {
  Shoot("7-email-verification", kHolder, Verify, [](Dlg& dlg, wxDialog& d) {
    ASSERT_TRUE(WaitForView(dlg, Dlg::kStepPhone));
    Link(d, Dlg::kEmailLink);
  });
}

TEST(UsbTokenShots, EmailCode) {
  Shoot("8-email-code", kHolder, Verify, [](Dlg& dlg, wxDialog& d) {
    ASSERT_TRUE(WaitForView(dlg, Dlg::kStepPhone));
    Link(d, Dlg::kEmailLink);
    DialogScript::Press(&d, wxID_OK);
    // Unlike the link, OK starts a run, and the code view comes only after the portal has
    // answered.
    ASSERT_TRUE(WaitForView(dlg, Dlg::kStepEmailCode));
  });
}

TEST(UsbTokenShots, Recovery) {
  Shoot("9-recovery", kHolder,
        [](test::UsbDialogWorld& w) {
          PortalFields f;
          f.Set("Status", "Recovery Required");
          w.Reply("query-usb-token.php", f);
        },
        [](Dlg& dlg, wxDialog&) { ASSERT_TRUE(WaitForView(dlg, Dlg::kStepRecovery)); });
}

// The recovery view shows the account's address as well, hence a second picture with the long one.
TEST(UsbTokenShots, RecoveryWithALongEmail) {
  Shoot("9-recovery-long-email", kLongHolder,
        [](test::UsbDialogWorld& w) {
          PortalFields f;
          f.Set("Status", "Recovery Required");
          w.Reply("query-usb-token.php", f);
        },
        [](Dlg& dlg, wxDialog&) { ASSERT_TRUE(WaitForView(dlg, Dlg::kStepRecovery)); });
}

}  // namespace
}  // namespace Norvane
