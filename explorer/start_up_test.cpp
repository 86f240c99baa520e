// Start-up on the window thread, its boxes answered by the dialog script:
// the usage box, unsupported links, the failure report of a windowless
// link, remote management, and the window of the browsing links.
#include "explorer/start_up.h"

#include <gtest/gtest.h>
#include <wx/app.h>
#include <wx/msgdlg.h>
#include <wx/listctrl.h>
#include <wx/textctrl.h>

#include "explorer/explorer_frame.h"
#include "explorer/explorer_panel.h"
#include "testing/dialog-script/dialog_script.h"
#include "testing/dialog-script/dialog_world.h"
#include "platform/win32_errors.h"
#include "ui/admin_frame/admin_layout.h"
#include "ui/links/link_dialogs.h"
#include "ui/links/links.h"

namespace Norvane {
namespace {

using testing::DialogScript;

constexpr char kSupportPage[] = "https://support.example.test/downloads";

class ExplorerStartUp : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { InstallLinkFlows(); }
  void SetUp() override {
    settings_.Write(settings_.PreviousText() + "\nui.support_page = " + kSupportPage +
                    "\nvault.default_server = vault.example.test\n");
    LinkDialogs dialogs = DefaultLinkDialogs();
    dialogs.remoteManager = [this](NorvaneGui&, std::string_view host, int32_t port) {
      managed_.push_back(std::string(host) + ":" + std::to_string(port));
      return static_cast<int>(kEndCancel);
    };
    // The sign-in a navigation asks for is declined.
    dialogs.webSignIn = [this](NorvaneGui&, const VaultUrl& link, std::string_view, std::string_view) {
      signIns_.push_back(link.host + ":" + std::to_string(link.port));
      return static_cast<uint32_t>(kCancelledReportNothing);
    };
    SetLinkDialogs(std::move(dialogs));
  }
  void TearDown() override {
    SetLinkDialogs(DefaultLinkDialogs());
    for (wxWindow* window : wxTopLevelWindows) window->Destroy();
    wxYield();
  }
  static ExplorerOptions Options(std::string url = "") {
    ExplorerOptions options;
    options.urlGiven = !url.empty();
    options.serverUrl = std::move(url);
    return options;
  }
  static NrvExplorerFrame* TheFrame() {
    for (wxWindow* window : wxTopLevelWindows)
      if (auto* frame = dynamic_cast<NrvExplorerFrame*>(window)) return frame;
    return nullptr;
  }

  testing::ScopedSettingsFile settings_{"explorer-start"};
  std::vector<std::string> managed_;
  std::vector<std::string> signIns_;
};

TEST_F(ExplorerStartUp, AUsageErrorShowsTheUsageAndEnds87) {
  DialogScript script;
  script.AnswerBox();
  ExplorerOptions options = Options();
  options.usageError = true;
  const StartOutcome outcome = RunExplorerStartUp(options);
  EXPECT_FALSE(outcome.runLoop);
  EXPECT_EQ(outcome.exitCode, 87);
  ASSERT_EQ(script.Boxes().size(), 1u);
  EXPECT_EQ(script.Boxes()[0].caption, "Invalid Parameter");
  EXPECT_EQ(script.Boxes()[0].text, std::string(kExplorerUsage));
  EXPECT_EQ(script.Boxes()[0].icon, wxICON_WARNING);
  EXPECT_EQ(TheFrame(), nullptr);
}

// Tested before everything else, the remote-management options included.
TEST_F(ExplorerStartUp, ALinkOfNoKnownKindIsNotSupported) {
  for (const char* url : {"/home/user/report.odt", "nrv://vault.example.test/?nothing=1"}) {
    SCOPED_TRACE(url);
    DialogScript script;
    script.AnswerBox();
    ExplorerOptions options = Options(url);
    options.remoteManage = true;
    const StartOutcome outcome = RunExplorerStartUp(options);
    EXPECT_EQ(outcome.exitCode, 0);
    EXPECT_FALSE(outcome.runLoop);
    ASSERT_EQ(script.Boxes().size(), 1u);
    EXPECT_EQ(script.Boxes()[0].caption, "Feature Not Supported");
    EXPECT_EQ(script.Boxes()[0].text,
              std::string("The version of NorvaneVault Explorer installed on this computer does not support a "
                          "feature requested by the remote server. Please visit ") +
                  kSupportPage + " to download the latest software.");
    EXPECT_EQ(script.Boxes()[0].icon, wxICON_WARNING);
  }
  EXPECT_TRUE(managed_.empty());
}

// The link's host and port, whatever its kind; no window; 0 however the
// session ended.
TEST_F(ExplorerStartUp, RemoteManagementRunsOnTheLinksServerAndEndsZero) {
  ExplorerOptions sync = Options("nrv://manage.example.test:8443/1A0B0C0D0E0F/Docs?sync=1");
  sync.manageAny = true;
  sync.remoteManage = true;
  EXPECT_EQ(RunExplorerStartUp(sync).exitCode, 0);
  ExplorerOptions byDefault = Options();
  byDefault.remoteManage = true;
  EXPECT_EQ(RunExplorerStartUp(byDefault).exitCode, 0);
  EXPECT_EQ(managed_, (std::vector<std::string>{"manage.example.test:8443", "vault.example.test:443"}));
  EXPECT_EQ(TheFrame(), nullptr);
}

// The controller's failure report names the operation of the link's kind,
// and its code is the exit code.
TEST_F(ExplorerStartUp, AFailingSoftTokenLinkReportsCreateANorvane) {
  DialogScript script;
  // The question naming the link's server comes first.
  script.AnswerBox(wxID_YES).AnswerBox();
  ExplorerOptions options = Options("nrv://vault.example.test/?softtoken=zz");
  const StartOutcome outcome = RunExplorerStartUp(options);
  EXPECT_FALSE(outcome.runLoop);
  EXPECT_EQ(outcome.exitCode, 87);
  ASSERT_EQ(script.Boxes().size(), 2u);
  EXPECT_NE(script.Boxes()[0].text.find("vault.example.test"), std::string::npos) << script.Boxes()[0].text;
  EXPECT_EQ(script.Boxes()[1].caption, "Operation Failed");
  EXPECT_EQ(script.Boxes()[1].text, "Failed to create a Norvane. One or more parameters are incorrect.");
  EXPECT_EQ(script.Boxes()[1].icon, wxICON_ERROR);
}

// Without arguments the window opens as it is made and goes nowhere.
TEST_F(ExplorerStartUp, WithoutALinkTheWindowOpensNavigatingNowhere) {
  ExplorerOptions options = Options();
  const StartOutcome outcome = RunExplorerStartUp(options);
  EXPECT_TRUE(outcome.runLoop);
  NrvExplorerFrame* frame = TheFrame();
  ASSERT_NE(frame, nullptr);
  EXPECT_TRUE(frame->IsShown());
  EXPECT_EQ(frame->GetTitle(), kExplorerFrameTitle);
  EXPECT_TRUE(frame->Panel().shown);
  // The default server in the address box, nothing listed or visited.
  EXPECT_EQ(frame->Panel().AddressBox()->GetValue(), "nrv://vault.example.test");
  EXPECT_EQ(frame->Panel().List()->GetItemCount(), 0);
  EXPECT_TRUE(frame->Panel().History().empty());
}

// The window opens on the link: its server is asked for a sign-in (here
// declined, which shows nothing) and the link stays in the address box.
TEST_F(ExplorerStartUp, ABrowsingLinkIsOpenedInTheWindow) {
  DialogScript script;
  script.AnswerBox(wxID_YES);  // the question naming the link's server
  ExplorerOptions options = Options("nrv://127.0.0.1:1/18200000011/Docs");
  EXPECT_TRUE(RunExplorerStartUp(options).runLoop);
  NrvExplorerFrame* frame = TheFrame();
  ASSERT_NE(frame, nullptr);
  EXPECT_EQ(signIns_, std::vector<std::string>{"127.0.0.1:1"});
  EXPECT_EQ(frame->Panel().AddressBox()->GetValue(), "nrv://127.0.0.1:1/18200000011/Docs");
}

}  // namespace
}  // namespace Norvane
