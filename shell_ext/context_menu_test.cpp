/*
 * Checks the menu's choice and the client's argument vector against real files in a sandbox
 * folder. One test runs a table of selections through the three menu kinds, one has a container
 * held by another process and then released, and one compares argument vectors with the install
 * folder set and unset. The lock test depends on scope: leaving the inner block is what ends the
 * holds.
 */
#include "shell_ext/context_menu.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "shell_ext/test_menu_support.h"

namespace Norvane {
namespace {

using C = MenuCommand;
using Commands = std::vector<MenuCommand>;

class ContextMenu : public ::testing::Test {
 protected:
  // The temporary stream closes at the end of its statement, so no open of the test's own is left
  // on the file when its lock is probed.
  std::string Make(const std::string& name) {
    const std::string path = sandbox_.folder() + "/" + name;
    std::ofstream(path) << "container";
    return path;
  }
  test::MenuSandbox sandbox_{NORVANE_ARGV_RECORDER};
};

TEST_F(ContextMenu, TheSelectionChoosesTheCommands) {
  const std::string vault = Make("Vault.nrv");
  const std::string upper = Make("SHOUT.NRV");
  const std::string mixed = Make("Mixed.nRv");
  const std::string readOnly = Make("kept.nrv");
  // Without write permission an open for writing can be refused for a reason other than sharing;
  // the table expects Unlock here, not Lock.
  ASSERT_EQ(0, ::chmod(readOnly.c_str(), 0444));
  const std::string text = Make("notes.txt");
  const std::string link = Make("A.LNK");
  const std::string folder = sandbox_.folder() + "/folder";
  std::filesystem::create_directories(folder);
  struct Case {
    std::vector<std::string> paths;
    Commands full, verbs;
  };
  const Case cases[] = {
      {{vault}, {C::Decrypt, C::Unlock}, {C::Unlock}},
      {{upper}, {C::Decrypt, C::Unlock}, {C::Unlock}},
      {{mixed}, {C::Decrypt, C::Unlock}, {C::Unlock}},
      // Not writable is not mounted.
      {{readOnly}, {C::Decrypt, C::Unlock}, {C::Unlock}},
      {{sandbox_.folder() + "/gone.nrv"}, {C::Decrypt, C::Unlock}, {C::Unlock}},
      {{link}, {}, {}},
      {{sandbox_.folder() + "/b.lnk"}, {}, {}},
      {{text}, {C::Encrypt}, {}},
      {{folder}, {C::Encrypt}, {}},
      {{vault, upper}, {C::Encrypt}, {}},
      {{link, text}, {C::Encrypt}, {}},
      // Four characters are compared as nothing; five are a container's.
      {{".nrv"}, {C::Encrypt}, {}},
      {{"a.nrv"}, {C::Decrypt, C::Unlock}, {C::Unlock}},
      {{".lnk"}, {C::Encrypt}, {}},
  };
  // Each row is asked three times: the full menu, the verbs, and the default item, which is empty
  // whatever the selection.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.paths[0]);
    EXPECT_EQ(c.full, ChooseMenuCommands(c.paths));
    EXPECT_EQ(c.verbs, ChooseMenuCommands(c.paths, MenuKind::VerbsOnly));
    EXPECT_EQ(Commands{}, ChooseMenuCommands(c.paths, MenuKind::DefaultOnly));
  }
}

TEST_F(ContextMenu, AContainerHeldByTheDaemonIsOfferedTheLock) {
  const std::string vault = Make("Held Vault.nrv");
  // A shared hold and an exclusive one must both read as in use, since either conflicts with an
  // open for writing that shares only reading.
  for (const bool exclusive : {false, true}) {
    SCOPED_TRACE(exclusive);
    {
      test::HeldByAnotherProcess daemon(vault, exclusive);
      ASSERT_TRUE(daemon.held());
      EXPECT_TRUE(ContainerInUse(vault));
      EXPECT_EQ((Commands{C::Decrypt, C::Lock}), ChooseMenuCommands({vault}));
      EXPECT_EQ(Commands{C::Lock}, ChooseMenuCommands({vault}, MenuKind::VerbsOnly));
      // Asking took no lock: the daemon's kind of open still succeeds.
      test::HeldByAnotherProcess second(vault, false);
      // Two shared holds can coexist, so the second succeeds when exclusive is false; beside an
      // exclusive hold it must fail.
      EXPECT_EQ(!exclusive, second.held());
    }
    // Both holders are gone by now, so the same path must turn from Lock back to Unlock, which
    // shows that no state is remembered.
    EXPECT_FALSE(ContainerInUse(vault));
    EXPECT_EQ((Commands{C::Decrypt, C::Unlock}), ChooseMenuCommands({vault}));
  }
}

TEST_F(ContextMenu, TheClientComesFromTheInstallFolderWithOneArgumentPerPath) {
  // Quotes, a dollar sign, a line break and non-ASCII letters would be altered or split by a
  // shell; each path must come through unchanged as one argument.
  const std::vector<std::string> paths{"/data/My \"Vault\" $HOME.nrv", "/data/line\nbreak", "/data/ünï 'x'"};
  EXPECT_EQ((std::vector<std::string>{sandbox_.install() + "norvane", "/SE", paths[0], paths[1], paths[2]}),
            ClientArguments(C::Encrypt, paths));
  EXPECT_EQ((std::vector<std::string>{sandbox_.install() + "norvane", "/SL", paths[0]}),
            ClientArguments(C::Lock, {paths[0]}));
  // No setting: the default folder, never a name looked up in PATH.
  test::MenuSandbox::SetInstallPath("");
  EXPECT_EQ((std::vector<std::string>{std::string(kDefaultInstallPath) + "norvane", "/SU", paths[0]}),
            ClientArguments(C::Unlock, {paths[0]}));
  // With this call all four switch letters have been checked: E, L, U and D.
  EXPECT_EQ((std::vector<std::string>{std::string(kDefaultInstallPath) + "norvane", "/SD", paths[0]}),
            ClientArguments(C::Decrypt, {paths[0]}));
}

}  // namespace
}  // namespace Norvane
