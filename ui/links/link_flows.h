// The bodies of the controller's link, screen and console operations that
// InstallLinkFlows puts in (links.h). Window thread only.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

#include "core/net/vault_items.h"
#include "core/net/vault_state.h"

namespace Norvane {

class NorvaneGui;

// quiet: only a session that is signed in, or a soft token's signed in
// again, serves; else 2250, and nothing is shown.
int32_t HandleUrlFlow(NorvaneGui& gui, const VaultUrl& link, bool quiet);
int32_t ShowScreenFlow(NorvaneGui& gui, const VaultUrl& link);
int32_t ShowNewPolicyFlow(NorvaneGui& gui, std::string_view host, int32_t port, std::string& name,
                          std::string_view id, bool duplicate);
int32_t ShowItemPropertiesFlow(NorvaneGui& gui, std::string_view host, int32_t port, const VaultItem& item,
                               int32_t tab);
int32_t ShowManagementLogsFlow(NorvaneGui& gui, std::string_view host, int32_t port);

}  // namespace Norvane
