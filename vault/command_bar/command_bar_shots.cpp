// Pictures of the add-server dialog: empty, and with a long address typed.
#include <gtest/gtest.h>
#include <wx/textctrl.h>

#include "testing/dialog-script/dialog_script.h"
#include "testing/dialog-script/shots.h"
#include "vault/command_bar/add_server_dialog.h"

namespace Norvane {
namespace {

using testing::DialogScript;

// One picture per test: build.sh runs each test in a process of its own.
void Shoot(const std::string& step, const std::string& address) {
  AddServerDialog dialog(nullptr, [](std::string_view) {});
  DialogScript script;
  script.Step([&](wxDialog& d) {
    static_cast<wxTextCtrl*>(d.FindWindow(kAddServerAddressId))->SetValue(wxString::FromUTF8(address));
    testing::ShootLater(&d, "add-server", step, [&d] { DialogScript::Press(&d, wxID_CANCEL); });
  });
  EXPECT_EQ(dialog.ShowModal(), wxID_CANCEL);
}

TEST(AddServerShots, Empty) { Shoot("empty", ""); }
TEST(AddServerShots, LongAddress) {
  Shoot("long-address", "vault-eu-west-2.storage.internal.norvane-customer-example.co.uk:18443");
}

}  // namespace
}  // namespace Norvane
