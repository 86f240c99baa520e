// A picture of the usage box.
#include <gtest/gtest.h>
#include <wx/dialog.h>

#include <string>

#include "client/program/client_host.h"
#include "client/program/norvane_app.h"
#include "testing/dialog-script/dialog_script.h"
#include "testing/dialog-script/shots.h"

namespace Norvane {
namespace {

TEST(UsageBoxShots, Invalid) {
  testing::DialogScript script;
  script.Step([](wxDialog& d) { testing::ShootLater(&d, "usage-box", "invalid", [&d] { d.EndModal(wxID_OK); }); });
  ClientHost host;
  CNorvaneAdminApp app(host, [](std::string_view t) { return std::string(t); });
  const char* argv[] = {"norvane", "/?"};
  EXPECT_FALSE(app.InitInstance(2, argv));
}

}  // namespace
}  // namespace Norvane
