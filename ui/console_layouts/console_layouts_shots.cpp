// Pictures of the console layouts, each page of the sheets too.
#include <gtest/gtest.h>
#include <wx/notebook.h>

#include <string>

#include "core/token/codec/text.h"
#include "testing/dialog-script/dialog_script.h"
#include "testing/dialog-script/shots.h"
#include "ui/console_layouts/item_properties.h"
#include "ui/console_layouts/log_layouts.h"
#include "ui/console_layouts/policy_properties.h"
#include "ui/console_layouts/remote_layouts.h"
#include "ui/console_layouts/soft_token_layouts.h"
#include "ui/console_layouts/vault_properties.h"

namespace Norvane {
namespace {

using testing::DialogScript;

// A layout as its logic class shows it: worded, fitted and centred.
template <class Layout>
struct Shown : Layout {
  // The base constructor has built the controls by the time the body runs, so the layout can be
  // finished here. The `this->` is required because the base class depends on the template
  // argument.
  explicit Shown(const char* title) : Layout(nullptr, title) { this->FinishLogicLayout(); }
  // Layouts without a notebook_ member give a null pointer. The requires check happens at compile
  // time, so one template serves both the paged sheets and the plain dialogs.
  wxNotebook* Notebook() {
    if constexpr (requires { this->notebook_; }) return this->notebook_;
    return nullptr;
  }
};

// One picture a test (./build.sh shots runs each in a process of its own):
// a second picture of one window showed the first page again.
template <class Layout>
void Shoot(const std::string& name, const char* title, int page = -1) {
  // The wording is set before the layout is constructed, and a failure leaves this helper without
  // showing anything.
  ASSERT_TRUE(SetTokenWording("Norvane", "Norvane Token"));
  Shown<Layout> d(title);
  std::string step = "layout";
  if (page >= 0) {
    // A page may be given only for a layout that has a notebook, as the pointer is not checked
    // here. ChangeSelection, unlike SetSelection, sends no page-changed events.
    d.Notebook()->ChangeSelection(page);
    // Pages count from 0 and picture names from 1, so page 2 is saved as "page-3". The default of
    // -1 keeps the name "layout".
    step = "page-" + std::to_string(page + 1);
  }
  DialogScript script;
  // The callbacks hold the dialog and both names by reference. This is sound because ShowModal
  // below does not return until EndModal has been called, so this frame is still there.
  script.Step([&](wxDialog&) { testing::ShootLater(&d, name, step, [&d] { d.EndModal(wxID_CANCEL); }); });
  d.ShowModal();
}

// The first string names the picture and the second is the window title. Sheets reuse one picture
// name for all their pages, and the step keeps them apart.
TEST(ConsoleLayoutShots, ChangeSoftToken) { Shoot<ChangeSoftToken>("change-soft-token", "Change Norvane PIN"); }
TEST(ConsoleLayoutShots, LockPersonalize) { Shoot<LockPersonalize>("lock-personalize", "Lock Personalization"); }
TEST(ConsoleLayoutShots, PolicyRequestClient) {
  Shoot<PolicyRequestClient>("policy-request", "Requesting Management Policy");
}
TEST(ConsoleLayoutShots, RemoteMgr) { Shoot<RemoteMgr>("remote-manager", "Remote USB token Management"); }
TEST(ConsoleLayoutShots, DuplicateSelector) {
  Shoot<DuplicateSelector>("duplicate-selector", "Select Duplicate USB tokens");
}
TEST(ConsoleLayoutShots, PolicyProperties) {
  Shoot<PolicyProperties>("policy-properties", "Remote Management Policy");
}
TEST(ConsoleLayoutShots, VaultPropertiesGeneral) {
  Shoot<VaultProperties>("vault-properties", "Encrypted Vault Properties", VaultProperties::kGeneralPage);
}
TEST(ConsoleLayoutShots, VaultPropertiesSharing) {
  Shoot<VaultProperties>("vault-properties", "Encrypted Vault Properties", VaultProperties::kSharingPage);
}
TEST(ConsoleLayoutShots, VaultPropertiesHistory) {
  Shoot<VaultProperties>("vault-properties", "Encrypted Vault Properties", VaultProperties::kHistoryPage);
}
TEST(ConsoleLayoutShots, ItemPropertiesGeneral) {
  Shoot<ItemProperties>("item-properties", "USB security token Properties", ItemProperties::kGeneralPage);
}
TEST(ConsoleLayoutShots, ItemPropertiesManagement) {
  Shoot<ItemProperties>("item-properties", "USB security token Properties", ItemProperties::kManagementPage);
}
TEST(ConsoleLayoutShots, ItemPropertiesDuplicates) {
  Shoot<ItemProperties>("item-properties", "USB security token Properties", ItemProperties::kDuplicatesPage);
}
TEST(ConsoleLayoutShots, ItemPropertiesHistory) {
  Shoot<ItemProperties>("item-properties", "USB security token Properties", ItemProperties::kHistoryPage);
}
TEST(ConsoleLayoutShots, ManageLogs) { Shoot<ManageLogs>("manage-logs", "Remote Management History"); }
TEST(ConsoleLayoutShots, SessionHistory) {
  Shoot<SessionHistory>("session-history", "Encrypted Vault Session History");
}

}  // namespace
}  // namespace Norvane
