// Pictures of duplication and modification with simulated tokens in the
// in-process readers: the lists empty and filled, a target registered to
// the operator with flash, one of another Master, none, and the flash
// chooser.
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
#include "ui/master_dialogs/duplicate_token.h"
#include "ui/master_dialogs/master_dialogs_test_support.h"
#include "ui/master_dialogs/modify_token.h"

namespace Norvane {
namespace {

using testing::DialogScript;
using TokenSim::SimulatedTokenOnReader;
using TokenSim::TokenState;

constexpr char kPin[] = "1357";

class DuplicateModifyShots : public MasterDialogsFixture {
 protected:
  void SetUp() override {
    // A fatal assertion leaves just the function it stands in, so the wrapper is needed to stop
    // the set-up when InsertOperator fails.
    ASSERT_NO_FATAL_FAILURE(InsertOperator(test::MasterOfItsOwn(kRoleMaster, 0x00005801, kPin, "Master One"), kPin));
  }
  // Registered by `by` (the operator when null), personalised as `description`.
  void Register(SimulatedTokenOnReader& sim, const char* description, NrUsbToken* by = nullptr) {
    NrUsbToken target;
    // The target is found by the id from its simulated profile, so other tokens in the readers
    // cannot be taken by mistake.
    ASSERT_EQ(target.SelectToken(test::IdOf(sim.token().Profile())), kTokenOk);
    ProgramTokenRequest request;
    request.operation = kProgramRegister;
    request.applyPersonalization = true;
    request.description = description;
    request.pin = test::Secret("2468");
    ASSERT_EQ((by ? *by : master_).ProgramToken(request, target), kTokenOk);
  }
};

TEST_F(DuplicateModifyShots, DuplicateWithoutTokens) { Shoot<wxDuplicateToken>("duplicate-token", "no-tokens"); }

TEST_F(DuplicateModifyShots, DuplicateSourceAndTarget) {
  Register(Plug(1, test::FactoryToken(0x01, 0x5811)), "Pat Doe");
  TokenState blank = test::FactoryToken(0x01, 0x5812);
  // The emptied description makes the token count as not yet personalised, which leaves it free to
  // be the target beside the personalised one in reader 1.
  test::SetObject(blank, kTagDescription, {});
  Plug(2, std::move(blank));
  Shoot<wxDuplicateToken>("duplicate-token", "source-target-lock", [](wxDuplicateToken& d) {
    // Setting a selection from code sends no event, so the handlers do not run; the controls are
    // enabled by hand and the status is updated by the last call.
    d.personalizationOptions_->SetSelection(1);
    for (wxWindow* w : d.PersonalizationControls()) w->Enable();
    d.description_->ChangeValue("Erin Vale");
    d.securityLevel_->SetSelection(2);  // occasional approval: its offline limits show
    d.UpdateTokenStatus(d.targetList_->GetStringSelection(), false);
  });
}

TEST_F(DuplicateModifyShots, ModifyWithoutTarget) { Shoot<wxModifyToken>("modify-token", "no-target"); }

TEST_F(DuplicateModifyShots, ModifyRegisteredTargetWithFlash) {
  TokenState user = test::FactoryToken(0x01, 0x5813, 118);
  TokenSim::GiveFlash(user, 4096 * 1024 + 129);
  Register(Plug(1, std::move(user)), "Pat Doe");
  Shoot<wxModifyToken>("modify-token", "registered-target");
}

TEST_F(DuplicateModifyShots, ModifyTargetOfAnotherMaster) {
  // The second Master is needed just to register the target. Its PIN is verified before
  // ProgramToken runs from its session, and it is removed before the picture, which leaves the
  // operator and the target.
  SimulatedTokenOnReader& other = Plug(3, test::MasterOfItsOwn(kRoleMaster, 0x5820, kPin, "Master Two"));
  NrUsbToken otherSession;
  ASSERT_EQ(otherSession.SelectToken(test::IdOf(other.token().Profile())), kTokenOk);
  ASSERT_EQ(otherSession.VerifyPin(test::Secret(kPin)), kTokenOk);
  Register(Plug(1, test::FactoryToken(0x01, 0x5814)), "Kim Lee", &otherSession);
  std::string error;
  ASSERT_TRUE(other.Remove(&error)) << error;
  Shoot<wxModifyToken>("modify-token", "other-masters-target");
}

TEST_F(DuplicateModifyShots, FlashUnlockChoice) {
  DialogScript script;
  // The step is queued before ShowModal, which blocks until the dialog ends. Ending it from the
  // callback lets the picture be taken first; without that call the test would hang.
  script.Step([](wxDialog& d) { testing::ShootLater(&d, "flash-unlock", "choice", [&d] { d.EndModal(wxID_CANCEL); }); });
  wxChooseFlashUnlock dialog(nullptr);
  dialog.ShowModal();
}

}  // namespace
}  // namespace Norvane
