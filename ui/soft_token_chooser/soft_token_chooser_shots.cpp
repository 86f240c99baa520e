// A picture of the chooser with three stored soft tokens.
#include <gtest/gtest.h>

#include "testing/dialog-script/dialog_script.h"
#include "testing/dialog-script/shots.h"
#include "ui/soft_token_chooser/soft_token_chooser.h"
#include "ui/soft_token_chooser/soft_token_chooser_test_support.h"

namespace Norvane {
namespace {

using testing::DialogScript;

// The picture shows a selected row as well as plain ones, because the middle account is passed as
// the choice. No actions are given, since the step follows no link.
TEST(SoftTokenChooserShots, List) {
  SetDpiForTesting(96);
  test::ChooserWorld world;
  world.Store("ann.example@example.test");
  const SoftTokenSummary chosen = world.Store("benjamin.longername@example.test");
  world.Store("cleo@example.test");
  CChooseSoftTokenDlg dialog(world.connection(), chosen, {});
  DialogScript script;
  // Run blocks in the modal loop; the shot's callback ends it with EndModal.
  script.Step([&](wxDialog& d) {
    testing::ShootLater(&d, "soft-token-chooser", "list", [&d] { d.EndModal(wxID_CANCEL); });
  });
  dialog.Run(nullptr);
  // nullopt drops the fixed 96 DPI, so later tests do not inherit it.
  SetDpiForTesting(std::nullopt);
}

}  // namespace
}  // namespace Norvane
