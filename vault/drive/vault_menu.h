// The vault items of the file manager's menu, as the vault process answers
// the extension: of the namespace's menu for a selection or a folder's
// background on the drive, the items the file manager lacks (Open, Cut,
// Copy, Paste, Rename, Delete and New folder are its own, through the
// drive). Copy Norvane Link and Reset tile images run in the extension;
// Properties of an open vault's folder runs here, on the window thread.
#pragma once
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/vault_host.h"

namespace Norvane {

// The items for paths below the mounted drive: a file or folder in a vault
// gets the link; an open vault's folder at its server's level the link and
// Properties; a folder's background in a vault the link and, where the
// vault may be written, the tile reset. Nothing for anything else, or for
// a selection of several.
VaultMenu ComposeVaultMenu(bool background, const std::vector<std::string>& paths);

// Hands a call to the window thread without waiting for it.
using WindowThreadPost = std::function<void(std::function<void()>)>;

// The vault process's answer to a text request of the extension: a menu
// (0 and its text); Properties (0 once posted: the vault is looked up in
// its server's list and its dialog shown on the window thread; 87 for a
// path that is not an open vault's folder); 87 for anything else.
int64_t HandleVaultMenuRequest(uint32_t request, const std::string& text, std::string& reply,
                               const WindowThreadPost& post);

}  // namespace Norvane
