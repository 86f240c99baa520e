/* The Nautilus face of the menu: a menu provider offering the commands for
   the selected local files, each starting the client program with an
   argument vector (no shell); and, on the vault drive, the vault items the
   file manager lacks, for a selection and for a folder's background. */
#include <gdk/gdk.h>
#include <gio/gio.h>
#include <nautilus-extension.h>

#include "shell_ext/menu_c_api.h"
#include "shell_ext/vault_menu_c_api.h"

#define NORVANE_TYPE_MENU_PROVIDER (norvane_menu_provider_get_type())

typedef struct {
  GObject parent;
} NorvaneMenuProvider;

typedef struct {
  GObjectClass parent_class;
} NorvaneMenuProviderClass;

static GType provider_type;

static GType norvane_menu_provider_get_type(void) { return provider_type; }

/* What an item carries until it is activated. */
typedef struct {
  int command;
  GPtrArray *paths; /* of char*, NULL-terminated */
} ItemData;

static void item_data_free(gpointer data, GClosure *closure) {
  ItemData *item = data;
  (void)closure;
  g_ptr_array_unref(item->paths);
  g_free(item);
}

static void on_activate(NautilusMenuItem *menu_item, gpointer data) {
  ItemData *item = data;
  char **argv;
  (void)menu_item;
  /* The install folder is read when the user picks the item. */
  argv = norvane_menu_client_argv(item->command, (const char *const *)item->paths->pdata, item->paths->len - 1);
  if (!argv) return;
  /* A client that cannot be started is not reported. */
  (void)g_spawn_async(NULL, argv, NULL, G_SPAWN_STDIN_FROM_DEV_NULL, NULL, NULL, NULL, NULL);
  norvane_menu_free_argv(argv);
}

/* The local paths of the selection; NULL when any file has none. */
static GPtrArray *selected_paths(GList *files) {
  GPtrArray *paths = g_ptr_array_new_with_free_func(g_free);
  for (GList *l = files; l; l = l->next) {
    GFile *location = nautilus_file_info_get_location(NAUTILUS_FILE_INFO(l->data));
    char *path = location ? g_file_get_path(location) : NULL;
    g_clear_object(&location);
    if (!path) {
      g_ptr_array_unref(paths);
      return NULL;
    }
    g_ptr_array_add(paths, path);
  }
  return paths;
}

/* A vault item: the menu it came from and the path it acts on. */
typedef struct {
  int command;
  NorvaneVaultMenu *menu; /* shared by the items of one answer */
  gint *menu_refs;
  char *path;
} VaultItemData;

static void vault_item_data_free(gpointer data, GClosure *closure) {
  VaultItemData *item = data;
  (void)closure;
  if (g_atomic_int_dec_and_test(item->menu_refs)) {
    norvane_vault_menu_free(item->menu);
    g_free(item->menu_refs);
  }
  g_free(item->path);
  g_free(item);
}

static void on_vault_activate(NautilusMenuItem *menu_item, gpointer data) {
  VaultItemData *item = data;
  (void)menu_item;
  /* Failures are not reported: the menu has no window of its own. */
  if (norvane_vault_menu_is_copy_link(item->command)) {
    GdkDisplay *display = gdk_display_get_default();
    if (display) gdk_clipboard_set_text(gdk_display_get_clipboard(display), norvane_vault_menu_link(item->menu));
  } else if (norvane_vault_menu_is_reset_tiles(item->command)) {
    (void)norvane_vault_menu_reset_tiles(item->menu);
  } else if (norvane_vault_menu_is_properties(item->command)) {
    (void)norvane_vault_menu_properties(item->path);
  }
}

/* The vault items for the paths, appended to `items`. */
static GList *add_vault_items(GList *items, GPtrArray *paths, int background) {
  NorvaneVaultMenu *menu = norvane_vault_menu_ask((const char *const *)paths->pdata, paths->len, background);
  size_t count = norvane_vault_menu_count(menu);
  gint *refs;
  if (!menu) return items;
  refs = g_new0(gint, 1);
  *refs = (gint)count;
  for (size_t i = 0; i < count; ++i) {
    int command = norvane_vault_menu_command(menu, i);
    NautilusMenuItem *menu_item =
        nautilus_menu_item_new(norvane_vault_menu_name(command), norvane_vault_menu_text(command), NULL, NULL);
    VaultItemData *item = g_new0(VaultItemData, 1);
    item->command = command;
    item->menu = menu;
    item->menu_refs = refs;
    item->path = g_strdup(g_ptr_array_index(paths, 0));
    g_signal_connect_data(menu_item, "activate", G_CALLBACK(on_vault_activate), item, vault_item_data_free, 0);
    items = g_list_append(items, menu_item);
  }
  return items;
}

static GList *get_background_items(NautilusMenuProvider *provider, NautilusFileInfo *folder) {
  GList *files;
  GPtrArray *paths;
  GList *items;
  (void)provider;
  if (!folder) return NULL;
  files = g_list_append(NULL, folder);
  paths = selected_paths(files);
  g_list_free(files);
  if (!paths) return NULL;
  items = add_vault_items(NULL, paths, 1);
  g_ptr_array_unref(paths);
  return items;
}

static GList *get_file_items(NautilusMenuProvider *provider, GList *files) {
  GPtrArray *paths;
  int commands[NORVANE_MENU_COMMAND_COUNT];
  size_t count;
  GList *items = NULL, *vault_items;
  (void)provider;
  if (!files) return NULL;
  paths = selected_paths(files);
  if (!paths) return NULL;
  count = norvane_menu_choose((const char *const *)paths->pdata, paths->len, commands);
  vault_items = add_vault_items(NULL, paths, 0);
  g_ptr_array_add(paths, NULL);
  for (size_t i = 0; i < count; ++i) {
    char *name = g_strconcat("NorvaneShlExt::", norvane_menu_name(commands[i]), NULL);
    NautilusMenuItem *menu_item =
        nautilus_menu_item_new(name, norvane_menu_text(commands[i]), norvane_menu_help(commands[i]), NULL);
    ItemData *item = g_new0(ItemData, 1);
    g_free(name);
    item->command = commands[i];
    item->paths = g_ptr_array_ref(paths);
    g_signal_connect_data(menu_item, "activate", G_CALLBACK(on_activate), item, item_data_free, 0);
    items = g_list_append(items, menu_item);
  }
  g_ptr_array_unref(paths);
  return g_list_concat(items, vault_items);
}

static void menu_provider_iface_init(gpointer g_iface, gpointer data) {
  NautilusMenuProviderInterface *iface = g_iface;
  (void)data;
  iface->get_file_items = get_file_items;
  iface->get_background_items = get_background_items;
}

static void provider_class_init(gpointer klass, gpointer data) {
  (void)klass;
  (void)data;
}

static void provider_init(GTypeInstance *instance, gpointer klass) {
  (void)instance;
  (void)klass;
}

static void register_provider_type(GTypeModule *module) {
  static const GTypeInfo info = {
      sizeof(NorvaneMenuProviderClass), NULL, NULL, provider_class_init, NULL, NULL,
      sizeof(NorvaneMenuProvider),      0,    provider_init,              NULL,
  };
  static const GInterfaceInfo menu_provider = {menu_provider_iface_init, NULL, NULL};
  provider_type = g_type_module_register_type(module, G_TYPE_OBJECT, "NorvaneMenuProvider", &info, 0);
  g_type_module_add_interface(module, provider_type, NAUTILUS_TYPE_MENU_PROVIDER, &menu_provider);
}

G_MODULE_EXPORT void nautilus_module_initialize(GTypeModule *module) { register_provider_type(module); }

G_MODULE_EXPORT void nautilus_module_shutdown(void) {}

G_MODULE_EXPORT void nautilus_module_list_types(const GType **types, int *num_types) {
  static GType list[1];
  list[0] = NORVANE_TYPE_MENU_PROVIDER;
  *types = list;
  *num_types = 1;
}
