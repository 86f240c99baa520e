#include "vault/shell/shell_surface.h"

#include "core/vault/vault_url.h"
#include "ui/links/policy_link.h"

namespace Norvane {

std::string VaultLinkText(std::string_view url) { return PolicyLinkText(ParseVaultUrl(url), true); }

// Built with the menus, the command bar, drag and drop and the icons.
HRESULT CreateVaultContextMenu(uintptr_t, std::span<const uint8_t>, NamespaceFolder*, std::span<const IdList>, bool,
                               Iid, ShellObject** out) {
  *out = nullptr;
  return E_NOINTERFACE;
}
HRESULT CreateCommandProvider(uintptr_t, bool, Iid, ShellObject** out) {
  *out = nullptr;
  return E_NOINTERFACE;
}
HRESULT CreateVaultDropTarget(uintptr_t, std::string_view, std::span<const uint8_t>, Iid, ShellObject** out) {
  *out = nullptr;
  return E_NOINTERFACE;
}
HRESULT CreateVaultDataObject(std::span<const uint8_t>, std::span<const IdList>, Iid, ShellObject** out) {
  *out = nullptr;
  return E_NOINTERFACE;
}
HRESULT CreateVaultExtractImage(const VaultFileInfo&, std::string_view, Iid, ShellObject** out) {
  *out = nullptr;
  return E_NOINTERFACE;
}

}  // namespace Norvane
