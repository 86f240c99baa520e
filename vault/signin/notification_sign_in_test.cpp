// A sign-in as the user meets it: a vault request of the drive-role library
// finds nobody signed in, the desktop notification comes up (the real
// notifier, a notification service stand-in on a private session bus), the
// user selects "Sign In" and signs in with a stored soft token in the real
// sign-in dialog against the server simulator and the portal fake.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <optional>

#include "core/vault/vault_url.h"
#include "platform/settings.h"
#include "platform/win32_errors.h"
#include "testing/dialog-script/dialog_script.h"
#include "ui/soft_token_chooser/soft_token_chooser_test_support.h"
#include "ui/web_auth_dialog/web_auth_dialog.h"
#include "vault/notification/notification_service_test_support.h"
#include "vault/state/vault_library_test_support.h"

namespace Norvane {
namespace {

using testing::DialogScript;
using namespace std::chrono_literals;

constexpr char kSoftPin[] = "1357";  // the chooser world's soft tokens
constexpr auto kPatience = 60s;

class SignInThroughTheNotification : public ::testing::Test {
 protected:
  SignInThroughTheNotification() {
    for (const char* name : {"NORVANE_REGISTRY_ROOT", "XDG_DATA_HOME"}) {
      const char* value = std::getenv(name);
      saved_.emplace_back(name, value ? std::optional<std::string>(value) : std::nullopt);
    }
    ::setenv("NORVANE_REGISTRY_ROOT", (dir_.path() + "/registry").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (dir_.path() + "/data").c_str(), 1);
    settings::Reload();
  }
  ~SignInThroughTheNotification() override {
    ShutdownVaultLibrary();
    for (const auto& [name, value] : saved_) {
      if (value) ::setenv(name.c_str(), value->c_str(), 1);
      else ::unsetenv(name.c_str());
    }
  }

  // The drive-role library with the desktop's notifier on the private bus;
  // no vault server listed, so home is the default one: the simulator.
  void StartLibrary() {
    InstallLinkFlows();
    VaultLibraryOptions options;
    options.role = VaultHostRole::kDrive;
    options.drive = std::make_shared<test::RecordingDrive>();
    options.notifier = MakeDesktopNotifier(bus_.address(), 10000);
    options.windows = std::make_shared<test::RecordedWindows>();
    options.watchdogThread = false;
    options.bookmarksFile = dir_.path() + "/bookmarks";
    options.tokenWatch = [](TokenId&) { return false; };
    InitVaultLibrary(std::move(options));
  }
  uint32_t AcquireHome() {
    ControllerGuard guard;
    const VaultUrl home = ParseVaultUrl(VaultState().homeUrl);
    return AcquireController(guard, 0, &home);
  }
  NorvaneGui& Gui() { return *VaultState().controller->gui; }
  // A soft token whose portal account is in order, stored on this machine.
  void StoreSoftToken() {
    world_.portal().AddAccount({.email = "ann@example.test", .verified = true});
    world_.Store("ann@example.test");
  }

  test::TempDir dir_{"norvane-notified-sign-in"};
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
  test::PrivateSessionBus bus_;
  test::ChooserWorld world_;
};

// The sign-in dialog rests on the soft token's PIN step.
bool AtSoftPin(wxDialog& d) {
  auto& web = dynamic_cast<CWebAuthDlg&>(d);
  return web.ShownStep() == CWebAuthDlg::kStepSoftPin && web.Step() == CWebAuthDlg::kStepSoftPin &&
         !web.SubmitPending();
}

TEST_F(SignInThroughTheNotification, SelectingItOpensTheSignInDialogAndSignsIn) {
  ASSERT_FALSE(bus_.address().empty());
  test::NotificationService service(bus_.address(), test::Answer::kSelect);
  ASSERT_TRUE(service.Ready());
  StoreSoftToken();
  StartLibrary();
  ASSERT_EQ(VaultState().homeUrl, "nrv://127.0.0.1:" + std::to_string(world_.Port()));

  DialogScript script(kPatience);
  int interactiveInDialog = -1;
  script.AnswerBox(wxID_YES);  // the server named before anything connects
  script.Step([&](wxDialog& d) {
    ASSERT_NE(dynamic_cast<CWebAuthDlg*>(&d), nullptr);
    interactiveInDialog = VaultState().interactiveSignIns.load();
    if (!DialogScript::PumpUntil([&] { return !d.IsModal() || AtSoftPin(d); }, kPatience) || !d.IsModal())
      return d.EndModal(wxID_CANCEL);
    dynamic_cast<wxTextEntry*>(d.FindWindow(CWebAuthDlg::kPinBox))->SetValue(kSoftPin);
    DialogScript::Press(&d, wxID_OK);
  });
  EXPECT_EQ(AcquireHome(), 0u);
  EXPECT_TRUE(script.Done()) << "the sign-in dialog was shown";
  ASSERT_EQ(script.Boxes().size(), 1u);
  EXPECT_NE(script.Boxes()[0].text.find("127.0.0.1:" + std::to_string(world_.Port())), std::string::npos);
  EXPECT_EQ(script.Boxes()[0].text.find("not one of the servers"), std::string::npos) << "the default server";
  EXPECT_EQ(interactiveInDialog, 1) << "counted as an interactive sign-in while the dialog is open";
  EXPECT_EQ(VaultState().interactiveSignIns.load(), 0);
  EXPECT_TRUE(Gui().LoginSnapshot().loggedIn);
  {
    std::lock_guard l(service.mutex);
    EXPECT_EQ(service.summary, kSignInNotificationTitle);
    EXPECT_EQ(service.body, kSignInNotificationText);
    EXPECT_EQ(service.notifications, 1);
  }

  // Signed in: the next request is served quietly, without either.
  EXPECT_EQ(AcquireHome(), 0u);
  std::lock_guard l(service.mutex);
  EXPECT_EQ(service.notifications, 1);
}

TEST_F(SignInThroughTheNotification, DismissingItShowsNoDialogAndGives2250) {
  ASSERT_FALSE(bus_.address().empty());
  test::NotificationService service(bus_.address(), test::Answer::kDismiss);
  ASSERT_TRUE(service.Ready());
  StoreSoftToken();
  StartLibrary();
  DialogScript script;  // a window would fail it
  EXPECT_EQ(AcquireHome(), ERROR_NOT_CONNECTED);
  EXPECT_FALSE(Gui().LoginSnapshot().loggedIn);
  std::lock_guard l(service.mutex);
  EXPECT_EQ(service.notifications, 1);
}

}  // namespace
}  // namespace Norvane
