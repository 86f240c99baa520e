// The per-user list of vault servers in the registry store, under
// HKEY_CURRENT_USER "SOFTWARE\Norvane\VaultServers\": one subkey per server,
// named by the server text as the user gave it ("host" or "host:port"),
// holding the text value "Primary", "1" for the primary server and "0" for
// the others. This library is the list's only writer. Registry failures are
// silent: a missing list reads as empty, a failed write changes nothing.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

#include "ui/controller/configured_servers.h"

namespace Norvane {

// Creates the server's subkey when needed and sets its "Primary" value.
void WriteVaultServerEntry(std::string_view server, std::string_view value);

// The list's reader, ReadVaultServerEntry, is with the configured servers.

// Whether links naming `host` may be followed into the vault: the default
// vault server's host or the host of a listed server, ASCII case ignored.
bool IsConfiguredVaultHost(std::string_view host);

}  // namespace Norvane
