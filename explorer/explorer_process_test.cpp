// norvane-vault-explorer started as a process: the command line's refusals
// and links of no known kind, the window of a start without arguments,
// links answered against the server simulator, and the installed desktop
// entry that makes it the handler of nrv links.
#include <gtest/gtest.h>

#include <filesystem>

#include "explorer/command_line.h"
#include "explorer/explorer_process_test_support.h"
#include "platform/url_protocol.h"
#include "testing/dialog-script/dialog_world.h"
#include "testing/support/command_output.h"

namespace Norvane {
namespace {

using test::ExplorerProcess;
using test::ExplorerSurroundings;

TEST(ExplorerProgram, UsageErrorsWriteTheUsageAndEnd87) {
  const std::vector<std::vector<std::string>> cases = {
      {"--download", "--upload"},
      {"--upload", "nrv://vault.example.test/", "--download"},
      {"--Remote-Manage"},
      {"--verbose"},
      {"nrv://a.example.test/", "nrv://b.example.test/"},
  };
  ExplorerSurroundings world;
  for (const auto& args : cases) {
    SCOPED_TRACE(args.front());
    ExplorerProcess explorer;
    ASSERT_TRUE(explorer.Start(args, world.env()));
    ASSERT_NO_FATAL_FAILURE(test::PressIn("Invalid Parameter"));
    EXPECT_EQ(explorer.Wait(), 87);
    EXPECT_EQ(explorer.Output(), std::string(kExplorerUsage));
  }
}

// Links of no known kind end with 0 after the box, even with the
// remote-management option.
TEST(ExplorerProgram, ALinkOfNoKnownKindEndsZero) {
  ExplorerSurroundings world;
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"nrv://vault.example.test/?unknown=1"},
        std::vector<std::string>{"--remote-manage", "/home/user/notes.txt"}}) {
    ExplorerProcess explorer;
    ASSERT_TRUE(explorer.Start(args, world.env()));
    ASSERT_NO_FATAL_FAILURE(test::PressIn("Feature Not Supported"));
    EXPECT_EQ(explorer.Wait(), 0);
    EXPECT_EQ(explorer.Output(), "");
  }
}

// An empty "--pin=" asks no token at all: the link goes ahead (and fails on
// its malformed value with the controller's report and code).
TEST(ExplorerProgram, AnEmptyPinMeansNoCheckAndAFailingLinkEndsWithItsCode) {
  ExplorerSurroundings world;
  ExplorerProcess explorer;
  ASSERT_TRUE(explorer.Start({"--pin=", "nrv://vault.example.test/?softtoken=zz"}, world.env()));
  // The question naming the link's server (No by default there): Yes.
  ASSERT_NO_FATAL_FAILURE(test::PressIn("Connecting to a Server", 'y', wxMOD_ALT));
  ASSERT_NO_FATAL_FAILURE(test::PressIn("Operation Failed"));
  EXPECT_EQ(explorer.Wait(), 87);
  EXPECT_EQ(explorer.Output(), "");
}

TEST(ExplorerProgram, WithoutArgumentsTheWindowOpensAndClosingItEndsZero) {
  ExplorerSurroundings world;
  ExplorerProcess explorer;
  ASSERT_TRUE(explorer.Start({}, world.env()));
  ASSERT_NO_FATAL_FAILURE(test::CloseWindow("NorvaneVault Explorer"));
  EXPECT_EQ(explorer.Wait(), 0);
}

// Links that ask for a change run without the window and end with the
// controller's code: declined here, 0x8010006E, of which the exit status
// keeps the low byte.
TEST(ExplorerProgram, ChangeLinksAgainstTheServerEndWithTheControllersCode) {
  testing::ScopedNoProxy noProxy;
  std::unique_ptr<testing::ServerSim> server = testing::StartVaultServer();
  ExplorerSurroundings world;
  const std::string host = "nrv://127.0.0.1:" + std::to_string(server->port());
  {
    ExplorerProcess explorer;
    ASSERT_TRUE(explorer.Start({host + "/?softtoken=F000000001&cnt=00000001&rst=0"}, world.env()));
    ASSERT_NO_FATAL_FAILURE(test::PressIn("Connecting to a Server", 'y', wxMOD_ALT));
    ASSERT_NO_FATAL_FAILURE(test::PressIn("Creating Norvane"));  // Yes
    ASSERT_NO_FATAL_FAILURE(test::CloseWindow("Create Norvane"));
    EXPECT_EQ(explorer.Wait(), 0x6E);
  }
  {
    ExplorerProcess explorer;
    ASSERT_TRUE(explorer.Start({host + "/?session=02ABCDEF1234"}, world.env()));
    ASSERT_NO_FATAL_FAILURE(test::PressIn("Connecting to a Server", 'y', wxMOD_ALT));
    ASSERT_NO_FATAL_FAILURE(test::CloseWindow("SECURE SIGN IN"));
    EXPECT_EQ(explorer.Wait(), 0x6E);
  }
}

// After `cmake --install` the desktop names the explorer's entry as the
// handler of nrv links, and the entry is clean.
TEST(ExplorerProgram, TheInstalledEntryHandlesNrvLinks) {
  test::TempDir prefix("explorer-install");
  ASSERT_EQ(std::system(("cmake --install '" NORVANE_BUILD_DIR "' --prefix '" + prefix.path() + "' >/dev/null").c_str()),
            0);
  const std::string entry = prefix.path() + "/share/applications/" + std::string(kNrvDesktopEntry);
  ASSERT_TRUE(std::filesystem::exists(entry));
  EXPECT_TRUE(std::filesystem::exists(prefix.path() + "/bin/norvane-vault-explorer"));
  EXPECT_EQ(test::CommandOutputLines("desktop-file-validate '" + entry + "' 2>&1; echo $?"),
            std::vector<std::string>{"0"});
  const std::string p = prefix.path();
  EXPECT_EQ(test::CommandOutputLines("env HOME='" + p + "' XDG_CONFIG_HOME='" + p + "/config' XDG_CONFIG_DIRS='" + p +
                                     "/none' XDG_DATA_HOME='" + p + "/data' XDG_DATA_DIRS='" + p +
                                     "/share' XDG_CURRENT_DESKTOP= PATH='" + p +
                                     "/bin':\"$PATH\" xdg-mime query default x-scheme-handler/nrv"),
            std::vector<std::string>{std::string(kNrvDesktopEntry)});
}

}  // namespace
}  // namespace Norvane
