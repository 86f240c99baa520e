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

namespace Norvane {

inline constexpr std::u16string_view kVaultServersKey = u"SOFTWARE\\Norvane\\VaultServers\\";
inline constexpr std::u16string_view kVaultServerPrimaryValue = u"Primary";

// The vault service's default server text ("host" or "host:port", a
// setting).
std::string DefaultVaultServer();

// Creates the server's subkey when needed and sets its "Primary" value.
void WriteVaultServerEntry(std::string_view server, std::string_view value);

// The entry at `index` in the registry's order: true and index + 1 when
// there is one. The list's key is created when it is missing; an entry
// without a readable "Primary" reads with an empty value. Walk the list
// from index 0 until the answer is false.
bool ReadVaultServerEntry(uint32_t& index, std::string& server, std::string& value);

// Whether links naming `host` may be followed into the vault: the default
// vault server's host or the host of a listed server, ASCII case ignored.
bool IsConfiguredVaultHost(std::string_view host);

}  // namespace Norvane
