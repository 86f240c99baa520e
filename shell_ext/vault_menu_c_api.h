/* The vault items of the file manager's menu for the Nautilus extension:
   asked of this user's vault process for paths on a FUSE mount only. */
#ifndef NORVANE_SHELL_EXT_VAULT_MENU_C_API_H
#define NORVANE_SHELL_EXT_VAULT_MENU_C_API_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct NorvaneVaultMenu NorvaneVaultMenu;

/* The items for the selected paths, or for the folder's background; NULL
   when there are none. Freed with norvane_vault_menu_free. */
NorvaneVaultMenu *norvane_vault_menu_ask(const char *const *paths, size_t count, int background);
void norvane_vault_menu_free(NorvaneVaultMenu *menu);

size_t norvane_vault_menu_count(const NorvaneVaultMenu *menu);
/* The i-th item's command, its stable name and its text. */
int norvane_vault_menu_command(const NorvaneVaultMenu *menu, size_t i);
const char *norvane_vault_menu_name(int command);
const char *norvane_vault_menu_text(int command);
int norvane_vault_menu_is_copy_link(int command);
int norvane_vault_menu_is_reset_tiles(int command);
int norvane_vault_menu_is_properties(int command);

/* The link text that Copy Norvane Link puts on the clipboard. */
const char *norvane_vault_menu_link(const NorvaneVaultMenu *menu);
/* Deletes the folder's tile file through the drive: 0, or an errno value. */
int norvane_vault_menu_reset_tiles(const NorvaneVaultMenu *menu);
/* Hands Properties of the vault's folder to the vault process: 0 once the
   dialog is on its way there. */
int norvane_vault_menu_properties(const char *path);

#ifdef __cplusplus
}
#endif

#endif
