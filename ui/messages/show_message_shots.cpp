// Pictures of the message dialog with links, short and long.
#include <gtest/gtest.h>

#include "testing/dialog-script/dialog_script.h"
#include "testing/dialog-script/shots.h"
#include "ui/messages/show_message.h"

namespace Norvane {
namespace {

using testing::DialogScript;

// One picture per test: build.sh runs each test in a process of its own.
void Shoot(const char* step, const char* text) {
  DialogScript script;
  script.Step([step](wxDialog& d) { testing::ShootLater(&d, "custom-message", step, [&d] { d.Close(); }); });
  ShowMessage(0, text, 0);
}

TEST(MessageShots, Short) {
  Shoot("short", "Your Norvane ID must be activated. <a href=\"https://portal.norvane.test/activate\">Activate it now</a>.");
}

TEST(MessageShots, Long) {
  Shoot("long",
        "The management server has a new policy for this token.\n\nBefore you can sign in again, review the "
        "policy and accept it on the portal: <a href=\"https://portal.norvane.test/policy?id=0A-00-00-00-00-01\">"
        "Review the policy</a>. If you have questions, contact your administrator or visit the "
        "<a href=\"https://www.norvane.test/support\">support pages</a>.");
}

// 125 characters: more lines than the estimate counts.
TEST(MessageShots, LongerThanItsEstimate) {
  Shoot("longer-than-estimate",
        "Your Norvane account needs your attention before you can sign in again on this computer. Please review it "
        "on the <a href=\"https://portal.norvane.test/review\">portal page</a>.");
}

}  // namespace
}  // namespace Norvane
