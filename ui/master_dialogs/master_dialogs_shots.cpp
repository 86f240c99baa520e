// Pictures of the Master dialogs with simulated tokens in the in-process
// readers: registration without and with a target, the flash-disk layout,
// clearing.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

#include "core/token/codec/text.h"
#include "core/token/programming/master_token_test_support.h"
#include "testing/dialog-script/dialog_script.h"
#include "testing/dialog-script/shots.h"
#include "testing/token-sim/mass_storage.h"
#include "testing/token-sim/rig.h"
#include "ui/admin_frame/shared_handlers.h"
#include "ui/master_dialogs/clear_token.h"
#include "ui/master_dialogs/master_dialogs_test_support.h"
#include "ui/master_dialogs/custom_mass_storage.h"
#include "ui/master_dialogs/register_token.h"

namespace Norvane {
namespace {

using TokenSim::TokenState;

// Takes pictures of the registration, flash-disk and clearing dialogs in chosen states. SetUp puts
// a Master operator in place first, and a test may plug a target into reader 1 before it calls
// Shoot. Shoot gets the dialog's type, two names for the picture and, where the state needs
// preparing, a function that sets the dialog's controls directly.
constexpr char kPin[] = "1357";

class MasterDialogsShots : public MasterDialogsFixture {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(InsertOperator(test::MasterOfItsOwn(kRoleMaster, 0x00005701, kPin, "Master One"), kPin));
  }
  void PlugFlashToken() {
    TokenState user = test::FactoryToken(0x01, 0x5710, 118);
    // The count is in blocks of 1 KiB: 4096 MB is 4194304 blocks, and the 129 on top brings it to
    // 4194433.
    TokenSim::GiveFlash(user, 4096 * 1024 + 129);
    Plug(1, std::move(user));
  }
};

TEST_F(MasterDialogsShots, RegisterWithoutTarget) { Shoot<wxRegisterToken>("register-token", "no-target"); }

TEST_F(MasterDialogsShots, RegisterOfflineLevelAndLock) {
  PlugFlashToken();
  Shoot<wxRegisterToken>("register-token", "offline-level-lock", [](wxRegisterToken& d) {
    d.personalizationOptions_->SetSelection(kSetPersonalization);
    // SetSelection sends no event in wxWidgets, so the fields that depend on the option are
    // enabled here by hand.
    for (wxWindow* w : d.PersonalizationControls()) w->Enable();
    d.description_->ChangeValue("Erin Vale");
    d.securityLevel_->SetSelection(2);  // occasional approval: its offline limits show
    d.RefreshTokenState(false);
    d.groupList_->Check(0);
  });
}

TEST_F(MasterDialogsShots, FlashDiskLayout) {
  PlugFlashToken();
  Shoot<wxCustomMassStorage>("flash-disk", "custom-half", [](wxCustomMassStorage& d) {
    d.SetChoices(kCustomReadOnlyStartupDisk, 0, 50);
    // SetChoices is followed by an explicit update so that the controls match the values before
    // the picture is taken.
    d.UpdateLayoutControls();
  });
}

TEST_F(MasterDialogsShots, ClearWithTarget) {
  Plug(1, test::FactoryToken(0x01, 0x5711));
  Shoot<wxClearToken>("clear-token", "target");
}

TEST_F(MasterDialogsShots, ClearWithoutTarget) { Shoot<wxClearToken>("clear-token", "no-target"); }

}  // namespace
}  // namespace Norvane
