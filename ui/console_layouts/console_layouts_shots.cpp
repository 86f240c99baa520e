// Pictures of the console layouts, each notebook page of the sheets too.
#include <gtest/gtest.h>
#include <wx/notebook.h>

#include <functional>
#include <memory>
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
  explicit Shown(const char* title) : Layout(nullptr, title) { this->FinishLogicLayout(); }
  wxNotebook* Notebook() {
    if constexpr (requires { this->notebook_; }) return this->notebook_;
    return nullptr;
  }
};

// Shoots page after page (one picture without a notebook), then ends.
void ShootPages(wxDialog& d, wxNotebook* notebook, const std::string& name, size_t page = 0) {
  std::string step = "layout";
  if (notebook) {
    notebook->ChangeSelection(page);
    step = "page-" + std::to_string(page + 1);
  }
  testing::ShootLater(&d, name, step, [&d, notebook, name, page] {
    if (notebook && page + 1 < notebook->GetPageCount()) ShootPages(d, notebook, name, page + 1);
    else d.EndModal(wxID_CANCEL);
  });
}

template <class Layout>
void Shoot(const std::string& name, const char* title) {
  ASSERT_TRUE(SetTokenWording("Norvane", "Norvane Token"));
  Shown<Layout> d(title);
  DialogScript script;
  script.Step([&](wxDialog&) { ShootPages(d, d.Notebook(), name); });
  d.ShowModal();
}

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
TEST(ConsoleLayoutShots, VaultProperties) {
  Shoot<VaultProperties>("vault-properties", "Encrypted Vault Properties");
}
TEST(ConsoleLayoutShots, ItemProperties) { Shoot<ItemProperties>("item-properties", "USB security token Properties"); }
TEST(ConsoleLayoutShots, ManageLogs) { Shoot<ManageLogs>("manage-logs", "Remote Management History"); }
TEST(ConsoleLayoutShots, SessionHistory) {
  Shoot<SessionHistory>("session-history", "Encrypted Vault Session History");
}

}  // namespace
}  // namespace Norvane
