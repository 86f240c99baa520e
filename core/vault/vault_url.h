// nrv:// links: the parser, the link one level up, and the last name of a
// path. Pure text functions: no I/O, and any text gives an answer.
#pragma once
#include <string>
#include <string_view>

#include "core/net/vault_state.h"

namespace Norvane {

// Backslashes count as slashes; the link is split into server, path and
// query first and percent escapes are decoded in each part after. A text
// that does not begin "nrv://" is a local path: type VAULT_URL_NONE, every
// text empty and port 0; so is a link whose host holds a control character
// or whose port is not 1 to 65535.
VaultUrl ParseVaultUrl(std::string_view text);

// The link one level up, without query and with decoded characters ("%",
// "?" and "\", and "/" and ":" in the host, escaped again); the text
// itself when it is not an nrv:// link.
std::string ParentVaultUrl(std::string_view text);

// The part after the last "/" or "\"; the whole text when it has neither.
std::string PathLeafName(std::string_view text);

}  // namespace Norvane
