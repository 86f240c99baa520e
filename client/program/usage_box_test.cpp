/*
 * Checks the usage box that a help switch or an invalid one brings up, by running the app's
 * start-up against a script that meets the dialog. Each case registers its step first;
 * InitInstance then opens the box, and the step compares it with the expected heading and rows and
 * ends it. The exit code and the proof that the box came up are checked once InitInstance has
 * returned.
 */
#include <gtest/gtest.h>
#include <wx/defs.h>
#include <wx/statbmp.h>
#include <wx/stattext.h>

#include <string>
#include <utility>
#include <vector>

#include "client/program/client_host.h"
#include "client/program/norvane_app.h"
#include "client/program/usage_dialog.h"
#include "testing/dialog-script/dialog_script.h"

namespace Norvane {
namespace {

using Row = std::pair<std::string, std::string>;

// The order counts: row i is compared with the controls kFirstSwitch + i and kFirstMeaning + i.
// The "/L" row has index 2, so its texts are looked up under 202 and 302.
const std::vector<Row> kRows = {
    {"/E FILE_NAME", "Encrypt a file"},
    {"/D FILE_NAME", "Decrypt a file"},
    {"/L FILE_NAME", "Lock a Secure Drive"},
    {"/U FILE_NAME", "Unlock a Secure Drive"},
    {"/A", "Lock all Secure Drives"},
    {"/S", "Start service silently"},
    {"/I", "Install the encryption driver"},
    {"/R", "Uninstall the encryption driver"},
    {"/C", "Clear secured folders for user"},
    {"FILE_NAME", "Unlock a Secure Drive"},
};

// A missing control, or one that is no static text, gives a marker text, so the comparison fails
// readably instead of using a null pointer.
std::string Label(wxDialog& d, int id) {
  auto* text = dynamic_cast<wxStaticText*>(d.FindWindow(id));
  return text ? text->GetLabel().utf8_string() : "(missing)";
}

// The box as a user sees it: the caption, the heading, every switch beside
// its meaning in two aligned columns, nothing cut, the information icon.
void CheckUsageBox(wxDialog& d, const std::string& heading) {
  auto* dialog = dynamic_cast<UsageDialog*>(&d);
  // A failed ASSERT leaves only this function; the calling step still ends the box, so the test
  // does not hang.
  ASSERT_NE(dialog, nullptr);
  EXPECT_EQ(d.GetTitle().utf8_string(), kUsageCaption);
  EXPECT_EQ(Label(d, UsageDialog::kHeading), heading);
  // Must hold before the loop, which uses the dialog's row count to index kRows.
  ASSERT_EQ(dialog->Rows(), static_cast<int>(kRows.size()));
  wxWindow* first = d.FindWindow(UsageDialog::kFirstSwitch);
  wxWindow* firstMeaning = d.FindWindow(UsageDialog::kFirstMeaning);
  ASSERT_TRUE(first && firstMeaning);
  for (int i = 0; i < dialog->Rows(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(Label(d, UsageDialog::kFirstSwitch + i), kRows[i].first);
    EXPECT_EQ(Label(d, UsageDialog::kFirstMeaning + i), kRows[i].second);
    wxWindow* option = d.FindWindow(UsageDialog::kFirstSwitch + i);
    wxWindow* meaning = d.FindWindow(UsageDialog::kFirstMeaning + i);
    ASSERT_TRUE(option && meaning);
    EXPECT_EQ(option->GetPosition().x, first->GetPosition().x);
    EXPECT_EQ(meaning->GetPosition().x, firstMeaning->GetPosition().x);
    EXPECT_EQ(meaning->GetPosition().y, option->GetPosition().y);
    // The meaning starts beyond the switch's right edge, is at least as wide as its text needs,
    // and ends inside the client area.
    EXPECT_GT(meaning->GetPosition().x, option->GetRect().GetRight());
    EXPECT_GE(meaning->GetSize().x, meaning->GetBestSize().x);
    EXPECT_LE(meaning->GetRect().GetRight(), d.GetClientSize().x);
  }
  auto* icon = dynamic_cast<wxStaticBitmap*>(d.FindWindow(UsageDialog::kIcon));
  ASSERT_NE(icon, nullptr);
  EXPECT_TRUE(icon->GetBitmap().IsOk());
  EXPECT_NE(d.FindWindow(wxID_OK), nullptr);
}

TEST(UsageBox, AnInvalidCommandLineShowsTheUsageAndEndsWithZero) {
  const std::string invalid = "There was an invalid parameter for Norvane:";
  const std::string asked = "Usage of Norvane:";
  const std::pair<const char*, std::string> cases[] = {
      {"/help", asked}, {"-HELP", asked}, {"--help", asked}, {"/?", asked}, {"/X", invalid}, {"/Wx", invalid}};
  for (const auto& [arg, heading] : cases) {
    SCOPED_TRACE(arg);
    testing::DialogScript script;
    // The checks run only inside the step, so without this flag a box that never opened would
    // leave them silently undone.
    bool shown = false;
    script.Step([&](wxDialog& d) {
      shown = true;
      CheckUsageBox(d, heading);
      d.EndModal(wxID_OK);
    });
    ClientHost host;
    CNorvaneAdminApp app(host, [](std::string_view t) { return std::string(t); });
    const char* argv[] = {"norvane", arg};
    EXPECT_FALSE(app.InitInstance(2, argv));
    EXPECT_EQ(app.ExitCode(), 0);
    EXPECT_TRUE(shown);
    EXPECT_TRUE(script.Boxes().empty());
  }
}

}  // namespace
}  // namespace Norvane
