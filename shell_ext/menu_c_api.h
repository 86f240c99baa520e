/* The menu's logic for the Nautilus extension, which is written in C. */
#ifndef NORVANE_SHELL_EXT_MENU_C_API_H
#define NORVANE_SHELL_EXT_MENU_C_API_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

enum { NORVANE_MENU_COMMAND_COUNT = 4 };

/* Writes the commands (their offsets) for the selected paths into
   `commands`, top to bottom, and answers how many. */
size_t norvane_menu_choose(const char *const *paths, size_t count, int commands[NORVANE_MENU_COMMAND_COUNT]);

/* The item's stable name, text and help text; NULL for no command. */
const char *norvane_menu_name(int command);
const char *norvane_menu_text(int command);
const char *norvane_menu_help(int command);

/* The client's argument vector for the command, NULL-terminated, to be
   freed with norvane_menu_free_argv; NULL for no command. */
char **norvane_menu_client_argv(int command, const char *const *paths, size_t count);
void norvane_menu_free_argv(char **argv);

#ifdef __cplusplus
}
#endif

#endif
