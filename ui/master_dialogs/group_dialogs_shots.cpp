// Pictures of the Master group list with a new group being named, the
// group editor of a group whose requirement is kept, and the name
// synchronisation without and with a second Master.
#include <gtest/gtest.h>
#include <wx/button.h>

#include <string>
#include <utility>
#include <vector>

#include "core/token/programming/master_token_test_support.h"
#include "testing/dialog-script/dialog_script.h"
#include "testing/dialog-script/shots.h"
#include "testing/token-sim/rig.h"
#include "ui/master_dialogs/create_groups.h"
#include "ui/master_dialogs/master_dialogs_test_support.h"
#include "ui/master_dialogs/sync_master_groups.h"

namespace Norvane {
namespace {

using testing::DialogScript;
using TokenSim::TokenState;

constexpr char kPin[] = "1357";
constexpr uint32_t kOperatorSerial = 0x00005901;

TokenId Range(unsigned n) {
  TokenId id;
  return MasterRangeId(MakeTokenId(id, kOperatorSerial, kRoleMaster), n);
}

class GroupDialogsShots : public MasterDialogsFixture {
 protected:
  void SetUp() override {
    TokenState s = test::MasterOfItsOwn(kRoleMaster, kOperatorSerial, kPin, "Master One");
    s = WithOperatorGroups(std::move(s), {{Range(3), "Front Desk", 0}, {Range(4), "Vault", 5}, {Range(10), "", 1}});
    ASSERT_NO_FATAL_FAILURE(InsertOperator(std::move(s), kPin));
  }
  // The group list, with `inside` run in its loop (it opens the dialog
  // `name` shows at `step`).
  void ShootInside(const std::string& name, const std::string& step, std::function<void(wxCreateGroups&)> inside) {
    DialogScript script;
    script.Step([&](wxDialog& d) {
      inside(dynamic_cast<wxCreateGroups&>(d));
      d.EndModal(kEndCancel);
    });
    script.Step([&](wxDialog& d) { testing::ShootLater(&d, name, step, [&d] { d.EndModal(kEndCancel); }); });
    wxCreateGroups dialog(nullptr, &master_);
    dialog.ShowModal();
  }
};

TEST_F(GroupDialogsShots, ListNamingANewGroup) {
  Shoot<wxCreateGroups>("create-groups", "new-group", [](wxCreateGroups& d) { Click(d.newGroupButton_); });
}

TEST_F(GroupDialogsShots, EditorKeepingTheRequirement) {
  ShootInside("edit-group", "keep-requirement", [](wxCreateGroups& d) {
    d.groupList_->SetItemState(d.groupList_->FindItem(-1, "Vault"), wxLIST_STATE_SELECTED, wxLIST_STATE_SELECTED);
    Click(d.editGroupButton_);
  });
}

TEST_F(GroupDialogsShots, SyncWithoutASecondMaster) {
  ShootInside("sync-master-groups", "no-master", [](wxCreateGroups& d) { Click(d.syncButton_); });
}

TEST_F(GroupDialogsShots, SyncWithASecondMaster) {
  TokenState other = test::MasterOfItsOwn(kRoleMaster, 0x00007101, kPin, "Master Two");
  TokenConfig config;
  config.groups = {{Range(1), "Sales West", 1}, {Range(10), "Support", 0}};
  test::SetObject(other, kTagTokenConfig, EncodeTokenConfig(config));
  Plug(1, std::move(other));
  ShootInside("sync-master-groups", "second-master", [](wxCreateGroups& d) { Click(d.syncButton_); });
}

}  // namespace
}  // namespace Norvane
