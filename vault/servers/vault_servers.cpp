#include "vault/servers/vault_servers.h"

#include "core/net/server_address.h"
#include "core/token/codec/text.h"
#include "platform/registry.h"
#include "ui/texts/texts.h"

namespace Norvane {
namespace {

// The string-table entry of the default vault server ("host" or
// "host:port", from the settings file).
constexpr uint32_t kDefaultVaultServerEntry = 3191;

bool SameHostIgnoringAsciiCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// The host of a server text; the text itself when it does not parse.
std::string HostOf(std::string_view server) {
  ServerAddress address;
  return ParseServerAddress(server, address) ? address.host : std::string(server);
}

}  // namespace

void WriteVaultServerEntry(std::string_view server, std::string_view value) {
  registry::RegKey key;
  std::u16string path(kVaultServersKey);
  path += Utf8ToWide(server);
  if (registry::RegKey::Create(registry::Hive::CurrentUser, path, registry::Access::Write, key) != 0) return;
  [[maybe_unused]] const uint32_t ignored = key.SetStringUtf8(kVaultServerPrimaryValue, value);
}

bool IsConfiguredVaultHost(std::string_view host) {
  if (host.empty()) return false;
  const std::string defaultServer = WideToUtf8(LoadText(kDefaultVaultServerEntry));
  if (!defaultServer.empty() && SameHostIgnoringAsciiCase(host, HostOf(defaultServer))) return true;
  uint32_t index = 0;
  for (std::string server, value; ReadVaultServerEntry(index, server, value);) {
    if (SameHostIgnoringAsciiCase(host, HostOf(server))) return true;
  }
  return false;
}

}  // namespace Norvane
