// The main window and its pages: the options page as stored ("010012000"),
// its swap box disabled, Apply enabled by a change; a picture of the window.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <wx/button.h>
#include <wx/checkbox.h>
#include <wx/notebook.h>
#include <wx/radiobut.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>

#include "client/pages/master_key/master_key_page.h"
#include "client/pages/options/options_page.h"
#include "client/program/main_window.h"
#include "client/secure_drive/security_options.h"
#include "platform/registry.h"
#include "platform/win32_errors.h"
#include "testing/dialog-script/dialog_script.h"
#include "testing/dialog-script/shots.h"
#include "testing/support/test_support.h"

namespace Norvane {
namespace {

// The environment and the stored options have to be in place before the window is built, because
// the boxes are checked right after its construction.
TEST(MainWindowPages, OptionsAsStoredAndAPictureOfTheWindow) {
  test::TempDir dir;
  ::chmod(dir.path().c_str(), 0700);
  // The mode 0700 set above is what the XDG rules ask of a runtime directory: access for its owner
  // alone.
  setenv("XDG_RUNTIME_DIR", dir.path().c_str(), 1);
  setenv("NORVANE_REGISTRY_ROOT", (dir.path() + "/registry").c_str(), 1);
  setenv("NORVANE_RUN_DIR", (dir.path() + "/run").c_str(), 1);  // no daemon
  setenv("NORVANE_TRAY_RECORD", (dir.path() + "/tray.txt").c_str(), 1);
  setenv("PCSCLITE_CSOCK_NAME", (dir.path() + "/no-pcscd").c_str(), 1);  // no token
  {
    registry::RegKey key;
    ASSERT_EQ(ERROR_SUCCESS, registry::RegKey::Create(registry::Hive::CurrentUser, kClientOptionsKey,
                                                      registry::Access::Write, key));
    // Digits 2 and 5 are the ones that switch boxes on. Boxes don't follow the digit order: digit
    // 2 shows in box 1, digit 5 in box 6.
    ASSERT_EQ(ERROR_SUCCESS, key.SetStringUtf8(kSecurityOptionsValue, "010012000"));
  }
  auto* window = new CNorvaneAdminDlg;
  COptionsDlg* options = window->OptionsPage();
  // Check boxes 1100 to 1106: power saving and session lock on.
  const bool expected[7] = {false, true, false, false, false, false, true};
  for (int i = 0; i < 7; ++i) EXPECT_EQ(expected[i], options->Box(i)->GetValue()) << i;
  EXPECT_TRUE(options->ModeButton(kRightClickAsk)->GetValue());
  EXPECT_EQ(0, options->RefreshIcons());
  EXPECT_FALSE(options->Box(5)->IsEnabled());  // swap: no switch here
  EXPECT_EQ(kLockSettingsText, window->MasterPage()->LockButton()->GetLabel());

  auto* apply = wxDynamicCast(window->FindWindow(kApplyId), wxButton);
  // The cast gives null when the id is missing or belongs to another kind of control, so the test
  // stops before using it.
  ASSERT_NE(apply, nullptr);
  EXPECT_FALSE(apply->IsEnabled());
  options->Box(0)->SetValue(true);
  // SetValue changes a wx check box without sending an event. The click is therefore built and
  // delivered by hand, or the page would not learn of the change.
  wxCommandEvent click(wxEVT_CHECKBOX, options->Box(0)->GetId());
  click.SetEventObject(options->Box(0));
  options->Box(0)->GetEventHandler()->ProcessEvent(click);
  EXPECT_TRUE(apply->IsEnabled());

  window->Show();
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
  // Runs the event loop for half a second so that the window can be laid out and painted before
  // the picture is taken.
  testing::DialogScript::PumpUntil([until] { return std::chrono::steady_clock::now() > until; });
  (void)testing::TakeShot(window, "main-window", "start");
  // wx top-level windows are ended with Destroy, not delete: wx frees them later, when pending
  // events can no longer reach them.
  window->Destroy();
  unsetenv("NORVANE_TRAY_RECORD");
}

// The "Security Options" page as a user opens it, with its boxes as stored.
TEST(MainWindowPages, APictureOfTheSecurityOptionsPage) {
  test::TempDir dir;
  ::chmod(dir.path().c_str(), 0700);
  setenv("XDG_RUNTIME_DIR", dir.path().c_str(), 1);
  setenv("NORVANE_REGISTRY_ROOT", (dir.path() + "/registry").c_str(), 1);
  setenv("NORVANE_RUN_DIR", (dir.path() + "/run").c_str(), 1);  // no daemon
  setenv("NORVANE_TRAY_RECORD", (dir.path() + "/tray.txt").c_str(), 1);
  setenv("PCSCLITE_CSOCK_NAME", (dir.path() + "/no-pcscd").c_str(), 1);  // no token
  {
    registry::RegKey key;
    ASSERT_EQ(ERROR_SUCCESS, registry::RegKey::Create(registry::Hive::CurrentUser, kClientOptionsKey,
                                                      registry::Access::Write, key));
    // Differs from the value in the first test in its first digit, which is 1 here.
    ASSERT_EQ(ERROR_SUCCESS, key.SetStringUtf8(kSecurityOptionsValue, "110012000"));
  }
  auto* window = new CNorvaneAdminDlg;
  // Pages count from 0, so this selects the third one. It is chosen before Show, so the window
  // opens on it.
  window->Pages()->SetSelection(2);
  window->Show();
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
  // The picture needs the same half second of event handling as in the first test.
  testing::DialogScript::PumpUntil([until] { return std::chrono::steady_clock::now() > until; });
  (void)testing::TakeShot(window, "main-window", "security-options");
  window->Destroy();
  unsetenv("NORVANE_TRAY_RECORD");
}

}  // namespace
}  // namespace Norvane
