/*
 * Answers whether a host and port name a server already set up here. The two string-table defaults
 * and the token's own server are tried first, then the registry list is walked entry by entry; the
 * first match ends the search, so a match among the three texts leaves the registry unread.
 */
#include "ui/controller/configured_servers.h"

#include "core/net/server_address.h"
#include "core/token/codec/text.h"
#include "platform/registry.h"
#include "ui/texts/texts.h"

namespace Norvane {
namespace {

// String-table entries of the settings file's servers.
constexpr uint32_t kDefaultManagementServerEntry = 3150;
constexpr uint32_t kDefaultVaultServerEntry = 3191;

// Text that does not parse as an address matches nothing. Host and port must both agree:
// "vault:8443" matches host "VAULT" with port 8443, but not with 443.
bool SameServer(std::string_view configured, std::string_view host, int32_t port) {
  ServerAddress address;
  return ParseServerAddress(configured, address) && address.port == port &&
         CompareTextNoCase(Utf8ToWide(address.host), Utf8ToWide(host)) == 0;
}

}  // namespace

bool ReadVaultServerEntry(uint32_t& index, std::string& server, std::string& value) {
  server.clear();
  value.clear();
  registry::RegKey list;
  if (registry::RegKey::Create(registry::Hive::CurrentUser, kVaultServersKey, registry::Access::Read, list) != 0)
    return false;
  std::u16string name;
  // Any failure ends the walk, the end of the list included, and leaves index as it was.
  if (list.EnumKey(index, name) != 0) return false;
  server = WideToUtf8(name);
  registry::RegKey entry;
  // An entry that cannot be opened still counts, so it does not hide the ones after it.
  if (list.OpenSubKey(name, registry::Access::Read, entry) == 0) {
    std::string text;
    if (entry.GetStringUtf8(kVaultServerPrimaryValue, text) == 0) value = std::move(text);
  }
  ++index;
  return true;
}

bool IsConfiguredServer(std::string_view host, int32_t port, std::string_view tokenServer) {
  if (host.empty()) return false;
  for (const std::string& server : {WideToUtf8(LoadText(kDefaultManagementServerEntry)),
                                    WideToUtf8(LoadText(kDefaultVaultServerEntry)), std::string(tokenServer)}) {
    if (!server.empty() && SameServer(server, host, port)) return true;
  }
  uint32_t index = 0;
  for (std::string server, value; ReadVaultServerEntry(index, server, value);) {
    if (SameServer(server, host, port)) return true;
  }
  return false;
}

}  // namespace Norvane
