/* A file-info object as the file manager hands one to its extensions, for
   a path of this machine. */
#ifndef NORVANE_SHELL_EXT_TEST_FILE_INFO_H
#define NORVANE_SHELL_EXT_TEST_FILE_INFO_H

#include <glib-object.h>

#ifdef __cplusplus
extern "C" {
#endif

/* A new reference to an object implementing NautilusFileInfo. */
GObject *norvane_test_file_info_new(const char *path);

#ifdef __cplusplus
}
#endif

#endif
