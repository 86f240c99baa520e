// The file manager's side of the Nautilus extension, for tests: a type
// module opens the library and lets it register and list its types (once
// per process, as the file manager keeps extensions loaded); a menu
// provider of it is asked for the items of file-info objects, and items are
// activated as a click does.
#pragma once
#include <gmodule.h>
#include <nautilus-extension.h>

#include <string>
#include <vector>

#include "shell_ext/test_file_info.h"

namespace Norvane::test {

struct HostModule {
  GTypeModule parent;
  GModule* library;
  void (*list_types)(const GType**, int*);
};
struct HostModuleClass {
  GTypeModuleClass parent;
};

inline const char*& ExtensionPath() {
  static const char* path = nullptr;
  return path;
}

inline gboolean LoadHostModule(GTypeModule* module) {
  auto* host = reinterpret_cast<HostModule*>(module);
  host->library = g_module_open(ExtensionPath(), GModuleFlags(G_MODULE_BIND_LAZY | G_MODULE_BIND_LOCAL));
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

inline void UnloadHostModule(GTypeModule*) {}

inline void HostModuleClassInit(gpointer klass, gpointer) {
  auto* module = G_TYPE_MODULE_CLASS(klass);
  module->load = LoadHostModule;
  module->unload = UnloadHostModule;
}

// The types the extension at `path` lists (the first call's path counts).
inline std::vector<GType> ExtensionTypes(const char* path) {
  static std::vector<GType> types = [path] {
    ExtensionPath() = path;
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

struct MenuItemSeen {
  std::string name, label, tip;
  NautilusMenuItem* object;
};

// A menu provider of the extension and the items of its last answer.
class ExtensionMenu {
 public:
  explicit ExtensionMenu(const char* path) {
    const auto types = ExtensionTypes(path);
    if (types.size() == 1 && g_type_is_a(types[0], NAUTILUS_TYPE_MENU_PROVIDER))
      provider_ = G_OBJECT(g_object_new(types[0], nullptr));
  }
  ~ExtensionMenu() {
    if (items_) nautilus_menu_item_list_free(items_);
    g_clear_object(&provider_);
  }
  ExtensionMenu(const ExtensionMenu&) = delete;
  ExtensionMenu& operator=(const ExtensionMenu&) = delete;

  bool loaded() const { return provider_ != nullptr; }

  // The items offered for the selection (valid until the next call).
  std::vector<MenuItemSeen> ItemsFor(const std::vector<std::string>& paths) {
    GList* files = nullptr;
    for (const auto& p : paths) files = g_list_append(files, norvane_test_file_info_new(p.c_str()));
    if (items_) nautilus_menu_item_list_free(items_);
    items_ = nautilus_menu_provider_get_file_items(NAUTILUS_MENU_PROVIDER(provider_), files);
    g_list_free_full(files, g_object_unref);
    return Seen();
  }
  // The items offered for the background of the folder.
  std::vector<MenuItemSeen> BackgroundItemsFor(const std::string& folder) {
    GObject* info = norvane_test_file_info_new(folder.c_str());
    if (items_) nautilus_menu_item_list_free(items_);
    items_ = nautilus_menu_provider_get_background_items(NAUTILUS_MENU_PROVIDER(provider_), NAUTILUS_FILE_INFO(info));
    g_object_unref(info);
    return Seen();
  }

  static std::vector<std::string> Labels(const std::vector<MenuItemSeen>& items) {
    std::vector<std::string> labels;
    for (const auto& i : items) labels.push_back(i.label);
    return labels;
  }

 private:
  std::vector<MenuItemSeen> Seen() const {
    std::vector<MenuItemSeen> list;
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

  GObject* provider_ = nullptr;
  GList* items_ = nullptr;
};

}  // namespace Norvane::test
