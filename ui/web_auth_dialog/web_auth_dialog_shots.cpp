// Pictures of the sign-in dialog's screens.
#include <gtest/gtest.h>

#include "testing/dialog-script/dialog_script.h"
#include "testing/dialog-script/shots.h"
#include "ui/web_auth_dialog/web_auth_dialog.h"
#include "ui/web_auth_dialog/web_auth_dialog_test_support.h"

namespace Norvane {
namespace {

using testing::DialogScript;

// Shoots the dialog once `ready` holds.
void Shoot(test::WebAuthWorld& world, const VaultUrl& link, const std::string& step,
           std::function<bool(CWebAuthDlg&)> ready) {
  // The 60 seconds given to the script exceed the 30 its step may spend waiting for `ready`.
  DialogScript script(std::chrono::seconds(60));
  script.Step([&](wxDialog& d) {
    auto& dialog = dynamic_cast<CWebAuthDlg&>(d);
    DialogScript::PumpUntil([&] { return ready(dialog); }, std::chrono::seconds(30));
    // The picture is taken later, so closing the dialog is left to the callback; it ends the modal
    // loop, and only then does RunModal below return. The callback holds a reference to the
    // dialog, which lives until Shoot returns.
    testing::ShootLater(&d, "web-auth", step, [&d] { d.EndModal(wxID_CANCEL); });
  });
  CWebAuthDlg dialog(world.gui(), link, "", "");
  dialog.RunModal(nullptr);
}

// The two values differ while a screen change is pending; a picture needs both to agree, or it
// could show the previous screen.
bool Resting(CWebAuthDlg& d, int step) { return d.Step() == step && d.ShownStep() == step; }

// Fixing the DPI at 96 keeps the pictures independent of the machine's display scaling, and each
// test gets a world of its own.
class WebAuthShots : public ::testing::Test {
 protected:
  void SetUp() override { SetDpiForTesting(96); }
  void TearDown() override { SetDpiForTesting(std::nullopt); }
  test::WebAuthWorld world_;
};

// The refresh pass waits for the token's own server, which never answers.
TEST_F(WebAuthShots, Wait) {
  test::SilentServer silent;
  world_.MakeToken({.typeCode = 0x09, .vaultServer = "127.0.0.1:" + std::to_string(silent.port)});
  world_.InsertToken();
  Shoot(world_, world_.Link(), "0-wait", [](CWebAuthDlg& d) {
    // A shown step of 0 is also the dialog's starting state, so the phase and the running pass are
    // needed to tell this wait from the first look.
    return d.ShownStep() == CWebAuthDlg::kStepWait && d.Phase() == CWebAuthDlg::kPhaseRefresh && d.PassRunning();
  });
}

TEST_F(WebAuthShots, SoftwareNeeded) {
  VaultUrl link = world_.Link();
  link.type = VAULT_URL_NONE;
  Shoot(world_, link, "1-software", [](CWebAuthDlg& d) { return d.Step() == CWebAuthDlg::kStepSoftware; });
}

TEST_F(WebAuthShots, ChooseAToken) {
  // Nothing is stored and no token is inserted, which is what leads to the choice.
  Shoot(world_, world_.Link(), "2-choose", [](CWebAuthDlg& d) { return Resting(d, CWebAuthDlg::kStepChoose); });
}

TEST_F(WebAuthShots, SoftTokenPin) {
  world_.StoreSoftToken("ann.example@example.test");
  Shoot(world_, world_.Link(), "3-soft-pin", [](CWebAuthDlg& d) { return Resting(d, CWebAuthDlg::kStepSoftPin); });
}

// A long e-mail in the title wraps; the rows below move down.
TEST_F(WebAuthShots, SoftTokenPinWithALongEmail) {
  world_.StoreSoftToken("alexandra.montgomery-featherstonehaugh@engineering.example-corporation.test");
  Shoot(world_, world_.Link(), "3-soft-pin-long-email",
        [](CWebAuthDlg& d) { return Resting(d, CWebAuthDlg::kStepSoftPin); });
}

TEST_F(WebAuthShots, UsbTokenPin) {
  // Making a token does not insert it; without the second call the dialog would rest on the choice
  // screen.
  world_.MakeToken({});
  world_.InsertToken();
  Shoot(world_, world_.Link(), "4-usb-pin", [](CWebAuthDlg& d) { return Resting(d, CWebAuthDlg::kStepUsbPin); });
}

}  // namespace
}  // namespace Norvane
