// The Nautilus extension as the file manager loads it: a type module opens
// the library, lets it register its types and lists them; the menu
// provider is asked for the items of a selection of file-info objects, and
// an activated item starts the client (a recorder here) from the install
// folder.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "shell_ext/context_menu.h"
#include "shell_ext/test_menu_support.h"
#include "shell_ext/test_nautilus_host.h"

namespace Norvane {
namespace {

using test::ExtensionMenu;
using test::MenuItemSeen;

class NautilusExtension : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(menu_.loaded()); }

  std::string Make(const std::string& name) {
    const std::string path = sandbox_.folder() + "/" + name;
    std::ofstream(path) << "container";
    return path;
  }
  std::vector<MenuItemSeen> ItemsFor(const std::vector<std::string>& paths) { return menu_.ItemsFor(paths); }
  static std::vector<std::string> Labels(const std::vector<MenuItemSeen>& items) {
    return ExtensionMenu::Labels(items);
  }

  // What the client was started with when the item was picked.
  std::vector<std::string> Activate(const MenuItemSeen& item) {
    nautilus_menu_item_activate(item.object);
    return sandbox_.TakeRecord().value_or(std::vector<std::string>{"(no start)"});
  }

  test::MenuSandbox sandbox_{NORVANE_ARGV_RECORDER};
  ExtensionMenu menu_{NORVANE_NAUTILUS_EXTENSION};
};

const std::string kUnlock(InfoOf(MenuCommand::Unlock).text);
const std::string kLock(InfoOf(MenuCommand::Lock).text);
const std::string kDecrypt(InfoOf(MenuCommand::Decrypt).text);
const std::string kEncrypt(InfoOf(MenuCommand::Encrypt).text);

TEST_F(NautilusExtension, AContainerIsOfferedDecryptAndUnlockOrLockAndStartsTheClient) {
  // A name a shell would mangle: quotes, a variable, a line break, spaces
  // and non-ASCII letters.
  const std::string vault = Make("Sam's \"Q3\" $HOME `x`\nnotes ünï.NRV");
  const std::string client = sandbox_.install() + "norvane";
  auto items = ItemsFor({vault});
  ASSERT_EQ((std::vector<std::string>{kDecrypt, kUnlock}), Labels(items));
  EXPECT_EQ(std::string(InfoOf(MenuCommand::Decrypt).help), items[0].tip);
  EXPECT_EQ(std::string(InfoOf(MenuCommand::Unlock).help), items[1].tip);
  EXPECT_NE(items[0].name, items[1].name);
  EXPECT_EQ((std::vector<std::string>{client, "/SU", vault}), Activate(items[1]));
  EXPECT_EQ((std::vector<std::string>{client, "/SD", vault}), Activate(items[0]));

  test::HeldByAnotherProcess daemon(vault, false);
  ASSERT_TRUE(daemon.held());
  items = ItemsFor({vault});
  ASSERT_EQ((std::vector<std::string>{kDecrypt, kLock}), Labels(items));
  EXPECT_EQ(std::string(InfoOf(MenuCommand::Lock).help), items[1].tip);
  EXPECT_EQ((std::vector<std::string>{client, "/SL", vault}), Activate(items[1]));
}

TEST_F(NautilusExtension, OtherSelectionsAreOfferedEncryptOrNothing) {
  const std::string a = Make("first file.txt"), b = Make("zweite \"Datei\"\t$1.nrv");
  const std::string folder = sandbox_.folder() + "/a folder";
  std::filesystem::create_directories(folder);
  const std::string client = sandbox_.install() + "norvane";

  auto items = ItemsFor({a, b});
  ASSERT_EQ(std::vector<std::string>{kEncrypt}, Labels(items));
  EXPECT_EQ(std::string(InfoOf(MenuCommand::Encrypt).help), items[0].tip);
  EXPECT_EQ((std::vector<std::string>{client, "/SE", a, b}), Activate(items[0]));

  items = ItemsFor({folder});
  ASSERT_EQ(std::vector<std::string>{kEncrypt}, Labels(items));
  EXPECT_EQ((std::vector<std::string>{client, "/SE", folder}), Activate(items[0]));

  EXPECT_TRUE(ItemsFor({Make("Shortcut.lnk")}).empty());
  EXPECT_TRUE(ItemsFor({}).empty());
}

}  // namespace
}  // namespace Norvane
