/*
 * Formats a vault URL as link text by parsing it and passing it on.
 */
#include "vault/shell/shell_surface.h"

#include "core/vault/vault_url.h"
#include "ui/links/policy_link.h"

namespace Norvane {

std::string VaultLinkText(std::string_view url) { return PolicyLinkText(ParseVaultUrl(url), true); }

}  // namespace Norvane
