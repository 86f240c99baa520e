// Arbitrary text as a link: the parser answers within its types, a local
// path stays untouched, a named server has a usable port and a host without
// control characters, and the parent of a link is a link without query on
// the same server.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/vault/vault_url.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const Norvane::VaultUrl url = Norvane::ParseVaultUrl(text);
  if (url.type < Norvane::VAULT_URL_NONE || url.type > Norvane::VAULT_URL_UI) std::abort();
  if (url.hardwareSession > 1 || url.softSession > 1) std::abort();
  // A server is named only with a usable port and a host fit for a text.
  if (url.port != 0 && (url.port < 1 || url.port > 65535)) std::abort();
  for (const char c : url.host) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) std::abort();
  }
  if (!url.host.empty() && url.port == 0) std::abort();
  const std::string parent = Norvane::ParentVaultUrl(text);
  if (url.type == Norvane::VAULT_URL_NONE) {
    if (parent != text) std::abort();
  } else if (!parent.starts_with("nrv://") || parent.find('?') != std::string::npos) {
    std::abort();
  } else {
    // The parent reads back as the same server.
    const Norvane::VaultUrl again = Norvane::ParseVaultUrl(parent);
    if (again.host != url.host || again.port != url.port) std::abort();
  }
  const std::string leaf = Norvane::PathLeafName(text);
  if (!text.ends_with(leaf)) std::abort();
  return 0;
}
