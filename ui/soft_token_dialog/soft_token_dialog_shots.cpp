// Pictures of every view of the soft-token enrolment dialog.
#include <gtest/gtest.h>
#include <wx/combobox.h>
#include <wx/gauge.h>
#include <wx/textctrl.h>

#include "testing/dialog-script/dialog_script.h"
#include "testing/dialog-script/shots.h"
#include "ui/soft_token_dialog/soft_token_dialog.h"

namespace Norvane {
namespace {

using Dlg = CAddSoftTokenDlg;
using testing::DialogScript;

constexpr char kEmail[] = "dana.reyes@example.test";

// Used by the two long-email tests. It has no spaces, so a label can't break it between words.
constexpr char kLongEmail[] = "alexandra.konstantinopoulou-vanderbilt@engineering.example-corporation.com";

// Built in memory and not written to disk, so the pictures need no stored token file. The email is
// a parameter because its length changes the layout.
SoftTokenSummary StoredToken(const char* email = kEmail) {
  SoftTokenSummary token;
  token.tokenId = {0x02, 0x00, 0x00, 0x12, 0xAB};
  token.account = email;
  token.serverHost = "vault.norvane.test";
  return token;
}

// Goes through wxTextEntry, the base that text boxes and combo boxes share. ChangeValue sends no
// text event, unlike SetValue, so handlers for typing don't run. The id must name an existing text
// control of the dialog, since the result is used without a check.
void Type(wxDialog& d, int id, const char* text) {
  dynamic_cast<wxTextEntry*>(d.FindWindow(id))->ChangeValue(wxString::FromUTF8(text));
}

// Shows `step` (after `prepare`) and takes its picture.
void Shoot(Dlg& dialog, const std::string& name, int step, std::function<void(wxDialog&)> prepare = {}) {
  // RunModal blocks until the dialog ends, so the work sits in a script step that runs while the
  // dialog is open.
  DialogScript script;
  script.Step([&, step, name, prepare](wxDialog& d) {
    // A negative step keeps the view that the constructor arguments chose. The switch comes before
    // prepare, so that prepare fills the controls of the view being photographed.
    if (step >= 0) dialog.ShowStep(step);
    if (prepare) prepare(d);
    // The picture is taken after this call returns, so the dialog must stay open until the
    // callback ends it. Its wxID_CANCEL is what RunModal reports as kResultCancel below.
    testing::ShootLater(&d, "soft-token", name, [&d] { d.EndModal(wxID_CANCEL); });
  });
  EXPECT_EQ(dialog.RunModal(nullptr), kResultCancel);
}

PortalFields Status(const char* status) {
  PortalFields fields;
  fields.Set("Status", status);
  return fields;
}

// Offers phone, question and email together, so the same fields serve the tests of all three ways.
PortalFields Verification(const char* question = "What was the name of your first pet?") {
  PortalFields fields = Status("Verification Required");
  fields.Set("PhoneTest", "1");
  fields.Set("QuestionText", question);
  fields.Set("EmailTest", "1");
  return fields;
}

class SoftTokenShots : public ::testing::Test {
 protected:
  NrvConnection connection_;
};

TEST_F(SoftTokenShots, Busy) {
  Dlg dialog(connection_);
  Shoot(dialog, "00-busy", Dlg::kStepBusy, [](wxDialog& d) {
    // A fixed position gives the same bar in each run of the test.
    static_cast<wxGauge*>(d.FindWindow(Dlg::kProgressBar))->SetValue(350);
  });
}

TEST_F(SoftTokenShots, ChangePin) {
  // With no portal fields the third argument picks the view: false opens the PIN change, true the
  // PIN reset.
  Dlg dialog(connection_, StoredToken(), false, nullptr);
  Shoot(dialog, "02-change-pin", -1, [](wxDialog& d) { Type(d, Dlg::kOldPinBox, "1234"); });
}

TEST_F(SoftTokenShots, NewSoftToken) {
  Dlg dialog(connection_);
  Shoot(dialog, "03-new-soft-token", -1);
}

TEST_F(SoftTokenShots, ResetPin) {
  Dlg dialog(connection_, StoredToken(), true, nullptr);
  Shoot(dialog, "04-reset-pin", -1);
}

TEST_F(SoftTokenShots, CreateAccount) {
  PortalFields status = Status("Account Creation Required");
  status.Set("QuestionList", R"(["What was the name of your first pet?","In which city were you born?"])");
  Dlg dialog(connection_, StoredToken(), false, &status);
  Shoot(dialog, "05-create-account", -1, [&](wxDialog& d) {
    Type(d, Dlg::kNameBox, "Dana Reyes");
    auto* questions = static_cast<wxComboBox*>(d.FindWindow(Dlg::kQuestionBox));
    // Index 0 is the prompt, so 1 is the first real question. SetSelection sends no event, hence
    // the second ShowStep, which lets the view follow the selection.
    questions->SetSelection(1);
    dialog.ShowStep(Dlg::kStepCreateAccount);
  });
}

TEST_F(SoftTokenShots, PhoneVerification) {
  const PortalFields status = Verification();
  Dlg dialog(connection_, StoredToken(), false, &status);
  Shoot(dialog, "06-phone", -1);
}

TEST_F(SoftTokenShots, PhoneCode) {
  const PortalFields status = Verification();
  Dlg dialog(connection_, StoredToken(), false, &status);
  // These fields open the phone view. The explicit step moves on to code entry without asking a
  // portal for a code.
  Shoot(dialog, "07-phone-code", Dlg::kStepPhoneCode);
}

TEST_F(SoftTokenShots, SecurityQuestion) {
  const PortalFields status = Verification();
  Dlg dialog(connection_, StoredToken(), false, &status);
  Shoot(dialog, "08-question", Dlg::kStepQuestion);
}

TEST_F(SoftTokenShots, EmailVerification) {
  const PortalFields status = Verification();
  Dlg dialog(connection_, StoredToken(), false, &status);
  Shoot(dialog, "09-email", Dlg::kStepEmail);
}

// Texts as long as real ones get: they wrap and the dialog grows.
TEST_F(SoftTokenShots, LongQuestion) {
  const PortalFields status =
      Verification("What was the name of the street you lived on when you started at your second primary school?");
  Dlg dialog(connection_, StoredToken(), false, &status);
  Shoot(dialog, "08-question-long", Dlg::kStepQuestion);
}

TEST_F(SoftTokenShots, EmailVerificationWithALongEmail) {
  const PortalFields status = Verification();
  Dlg dialog(connection_, StoredToken(kLongEmail), false, &status);
  Shoot(dialog, "09-email-long", Dlg::kStepEmail);
}

TEST_F(SoftTokenShots, ChangePinWithALongEmail) {
  Dlg dialog(connection_, StoredToken(kLongEmail), false, nullptr);
  Shoot(dialog, "02-change-pin-long-email", -1);
}

TEST_F(SoftTokenShots, EmailCode) {
  const PortalFields status = Verification();
  Dlg dialog(connection_, StoredToken(), false, &status);
  Shoot(dialog, "10-email-code", Dlg::kStepEmailCode);
}

TEST_F(SoftTokenShots, Recovery) {
  const PortalFields status = Status("Recovery Required");
  Dlg dialog(connection_, StoredToken(), false, &status);
  Shoot(dialog, "11-recovery", -1);
}

}  // namespace
}  // namespace Norvane
