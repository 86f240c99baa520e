// Pictures of the usage box: asked for, and after an invalid switch.
#include <gtest/gtest.h>
#include <wx/dialog.h>

#include <string>

#include "client/program/client_host.h"
#include "client/program/norvane_app.h"
#include "testing/dialog-script/dialog_script.h"
#include "testing/dialog-script/shots.h"

namespace Norvane {
namespace {

// The box opens inside InitInstance, so the step that meets it must be registered first. The
// picture's callback ends the box, which lets InitInstance return; its false result means that
// start-up goes no further.
void ShootUsage(const char* argument, const char* step) {
  testing::DialogScript script;
  script.Step([step](wxDialog& d) { testing::ShootLater(&d, "usage-box", step, [&d] { d.EndModal(wxID_OK); }); });
  ClientHost host;
  CNorvaneAdminApp app(host, [](std::string_view t) { return std::string(t); });
  const char* argv[] = {"norvane", argument};
  EXPECT_FALSE(app.InitInstance(2, argv));
}

TEST(UsageBoxShots, Help) { ShootUsage("--help", "help"); }

TEST(UsageBoxShots, Invalid) { ShootUsage("/X", "invalid"); }

}  // namespace
}  // namespace Norvane
