// The servers this machine is set up for: the management and vault servers
// of the settings file, the token's own vault server and the user's vault
// server list in the registry store (HKEY_CURRENT_USER
// "SOFTWARE\Norvane\VaultServers\": one subkey per server, named "host" or
// "host:port", holding the text value "Primary", "1" for the primary server
// and "0" for the others). A link to any other server is worth a warning.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

namespace Norvane {

inline constexpr std::u16string_view kVaultServersKey = u"SOFTWARE\\Norvane\\VaultServers\\";
inline constexpr std::u16string_view kVaultServerPrimaryValue = u"Primary";

// The list's entry at `index` in the registry's order: true and index + 1
// when there is one. The list's key is created when it is missing; an entry
// without a readable "Primary" reads with an empty value. Walk the list
// from index 0 until the answer is false.
bool ReadVaultServerEntry(uint32_t& index, std::string& server, std::string& value);

// Whether host and port name one of the servers above (host ignoring case,
// an entry without a port at its default port). `tokenServer` is the
// token's own vault server text, empty when none.
[[nodiscard]] bool IsConfiguredServer(std::string_view host, int32_t port, std::string_view tokenServer);

}  // namespace Norvane
