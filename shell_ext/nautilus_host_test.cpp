// The Nautilus extension as the file manager loads it: a type module opens
// the library, lets it register its types and lists them; the menu
// provider is asked for the items of a selection of file-info objects, and
// an activated item starts the client (a recorder here) from the install
// folder.
#include <gio/gio.h>
#include <gmodule.h>
#include <gtest/gtest.h>
#include <nautilus-extension.h>

#include <filesystem>
#include <fstream>

#include "shell_ext/context_menu.h"
#include "shell_ext/test_file_info.h"
#include "shell_ext/test_menu_support.h"

namespace Norvane {
namespace {

// The file manager's side of an extension library.
struct HostModule {
  GTypeModule parent;
  GModule* library;
  void (*list_types)(const GType**, int*);
};
struct HostModuleClass {
  GTypeModuleClass parent;
};

gboolean LoadModule(GTypeModule* module) {
  auto* host = reinterpret_cast<HostModule*>(module);
  host->library = g_module_open(NORVANE_NAUTILUS_EXTENSION, GModuleFlags(G_MODULE_BIND_LAZY | G_MODULE_BIND_LOCAL));
  if (!host->library) return FALSE;
  gpointer initialize = nullptr, list = nullptr, shutdown = nullptr;
  if (!g_module_symbol(host->library, "nautilus_module_initialize", &initialize) ||
      !g_module_symbol(host->library, "nautilus_module_list_types", &list) ||
      !g_module_symbol(host->library, "nautilus_module_shutdown", &shutdown))
    return FALSE;
  reinterpret_cast<void (*)(GTypeModule*)>(initialize)(module);
  host->list_types = reinterpret_cast<void (*)(const GType**, int*)>(list);
  return TRUE;
}

void UnloadModule(GTypeModule*) {}  // the file manager keeps extensions loaded

void HostModuleClassInit(gpointer klass, gpointer) {
  auto* module = G_TYPE_MODULE_CLASS(klass);
  module->load = LoadModule;
  module->unload = UnloadModule;
}

// The extension's types, loaded once per process as the file manager does.
std::vector<GType> ExtensionTypes() {
  static std::vector<GType> types = [] {
    GTypeInfo info{};
    info.class_size = sizeof(HostModuleClass);
    info.class_init = HostModuleClassInit;
    info.instance_size = sizeof(HostModule);
    const GType type = g_type_register_static(G_TYPE_TYPE_MODULE, "NorvaneTestHostModule", &info, GTypeFlags(0));
    auto* module = static_cast<HostModule*>(g_object_new(type, nullptr));
    std::vector<GType> list;
    if (!g_type_module_use(G_TYPE_MODULE(module))) return list;
    const GType* listed = nullptr;
    int count = 0;
    module->list_types(&listed, &count);
    list.assign(listed, listed + count);
    return list;
  }();
  return types;
}

struct Item {
  std::string name, label, tip;
  NautilusMenuItem* object;
};

class NautilusExtension : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto types = ExtensionTypes();
    ASSERT_EQ(1u, types.size());
    ASSERT_TRUE(g_type_is_a(types[0], NAUTILUS_TYPE_MENU_PROVIDER));
    provider_ = G_OBJECT(g_object_new(types[0], nullptr));
  }
  void TearDown() override {
    nautilus_menu_item_list_free(items_);
    g_clear_object(&provider_);
  }

  std::string Make(const std::string& name) {
    const std::string path = sandbox_.folder() + "/" + name;
    std::ofstream(path) << "container";
    return path;
  }

  // The items offered for the selection (kept until the next call).
  std::vector<Item> ItemsFor(const std::vector<std::string>& paths) {
    GList* files = nullptr;
    for (const auto& p : paths) files = g_list_append(files, norvane_test_file_info_new(p.c_str()));
    nautilus_menu_item_list_free(items_);
    items_ = nautilus_menu_provider_get_file_items(NAUTILUS_MENU_PROVIDER(provider_), files);
    g_list_free_full(files, g_object_unref);
    std::vector<Item> list;
    for (GList* l = items_; l; l = l->next) {
      gchar *name = nullptr, *label = nullptr, *tip = nullptr;
      g_object_get(l->data, "name", &name, "label", &label, "tip", &tip, nullptr);
      list.push_back({name ? name : "", label ? label : "", tip ? tip : "", NAUTILUS_MENU_ITEM(l->data)});
      g_free(name);
      g_free(label);
      g_free(tip);
    }
    return list;
  }

  static std::vector<std::string> Labels(const std::vector<Item>& items) {
    std::vector<std::string> labels;
    for (const auto& i : items) labels.push_back(i.label);
    return labels;
  }

  // What the client was started with when the item was picked.
  std::vector<std::string> Activate(const Item& item) {
    nautilus_menu_item_activate(item.object);
    return sandbox_.TakeRecord().value_or(std::vector<std::string>{"(no start)"});
  }

  test::MenuSandbox sandbox_{NORVANE_ARGV_RECORDER};
  GObject* provider_ = nullptr;
  GList* items_ = nullptr;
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
