/*
 * Implements the NautilusFileInfo interface over a plain GFile, so that an extension can be asked
 * about a local path without a running file manager. The constructor registers the type on first
 * use and stores the path's location, from which the interface functions work out their answers.
 * File type and write access are looked up on each call, so a change on disk shows at once. The
 * object owns its location until it is finalized.
 */
#include "test_file_info.h"

#include <gio/gio.h>
#include <glib/gstdio.h>
#include <unistd.h>
#include <nautilus-extension.h>

typedef struct {
  GObject parent;
  GFile *location;
} TestFileInfo;

typedef struct {
  GObjectClass parent_class;
} TestFileInfoClass;

static GType test_file_info_type(void);
#define TEST_FILE_INFO(o) ((TestFileInfo *)(o))

/* Links are not followed: a link to a folder is reported as a link, so is_directory is false for
   it and its MIME type is the generic one. A path that does not exist gives the unknown type,
   which is_gone relies on. */
static GFileType file_type(NautilusFileInfo *info) {
  return g_file_query_file_type(TEST_FILE_INFO(info)->location, G_FILE_QUERY_INFO_NOFOLLOW_SYMLINKS, NULL);
}
static gboolean is_gone(NautilusFileInfo *info) { return file_type(info) == G_FILE_TYPE_UNKNOWN; }
static char *get_name(NautilusFileInfo *info) { return g_file_get_basename(TEST_FILE_INFO(info)->location); }
static char *get_uri(NautilusFileInfo *info) { return g_file_get_uri(TEST_FILE_INFO(info)->location); }
/* The root has no parent and gives an empty string, allocated as well so that the caller can free
   either result. */
static char *get_parent_uri(NautilusFileInfo *info) {
  GFile *parent = g_file_get_parent(TEST_FILE_INFO(info)->location);
  char *uri = parent ? g_file_get_uri(parent) : g_strdup("");
  g_clear_object(&parent);
  return uri;
}
static char *get_uri_scheme(NautilusFileInfo *info) { return g_file_get_uri_scheme(TEST_FILE_INFO(info)->location); }
static gboolean is_directory(NautilusFileInfo *info) { return file_type(info) == G_FILE_TYPE_DIRECTORY; }
static char *get_mime_type(NautilusFileInfo *info) {
  return g_strdup(is_directory(info) ? "inode/directory" : "application/octet-stream");
}
/* The caller gets a reference of its own to release; the object keeps its one. */
static GFile *get_location(NautilusFileInfo *info) { return g_object_ref(TEST_FILE_INFO(info)->location); }
static GFile *get_parent_location(NautilusFileInfo *info) { return g_file_get_parent(TEST_FILE_INFO(info)->location); }
/* A location without a local path counts as not writable. */
static gboolean can_write(NautilusFileInfo *info) {
  char *path = g_file_get_path(TEST_FILE_INFO(info)->location);
  gboolean ok = path && g_access(path, W_OK) == 0;
  g_free(path);
  return ok;
}

static void file_info_iface_init(gpointer g_iface, gpointer data) {
  NautilusFileInfoInterface *iface = g_iface;
  (void)data;
  iface->is_gone = is_gone;
  iface->get_name = get_name;
  iface->get_uri = get_uri;
  iface->get_activation_uri = get_uri;
  iface->get_parent_uri = get_parent_uri;
  iface->get_uri_scheme = get_uri_scheme;
  iface->get_mime_type = get_mime_type;
  iface->is_directory = is_directory;
  iface->get_file_type = file_type;
  iface->get_location = get_location;
  iface->get_parent_location = get_parent_location;
  iface->can_write = can_write;
}

/* The location is released first, then the parent class finishes. That class is looked up from the
   object's own class, which holds only while no type derives from this one. */
static void finalize(GObject *object) {
  g_clear_object(&TEST_FILE_INFO(object)->location);
  G_OBJECT_CLASS(g_type_class_peek_parent(G_OBJECT_GET_CLASS(object)))->finalize(object);
}

static void class_init(gpointer klass, gpointer data) {
  (void)data;
  G_OBJECT_CLASS(klass)->finalize = finalize;
}

static GType test_file_info_type(void) {
  static gsize type = 0;
  /* A type name can be registered only once per process, so one thread does it while others wait.
     The interface is added before the type is published, or another thread could create an object
     without it. */
  if (g_once_init_enter(&type)) {
    static const GTypeInfo info = {sizeof(TestFileInfoClass), NULL, NULL, class_init, NULL, NULL,
                                   sizeof(TestFileInfo),      0,    NULL, NULL};
    static const GInterfaceInfo iface = {file_info_iface_init, NULL, NULL};
    GType t = g_type_register_static(G_TYPE_OBJECT, "NorvaneTestFileInfo", &info, 0);
    g_type_add_interface_static(t, NAUTILUS_TYPE_FILE_INFO, &iface);
    g_once_init_leave(&type, t);
  }
  return type;
}

GObject *norvane_test_file_info_new(const char *path) {
  TestFileInfo *info = g_object_new(test_file_info_type(), NULL);
  info->location = g_file_new_for_path(path);
  return G_OBJECT(info);
}
