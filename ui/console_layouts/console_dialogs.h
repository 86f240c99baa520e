// The one place where the link and console operations make and show the
// console dialogs of this module. Each builds its dialog over the
// controller's owner window, runs it and destroys it; reporting a failure
// is left to the caller unless said otherwise.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

#include <vector>

#include "core/net/histories.h"
#include "core/net/vault_items.h"
#include "core/net/vault_state.h"

namespace Norvane {

class NorvaneGui;

// A soft-token link (kind 7): wxChangeSoftToken::CreateOrReset's result.
[[nodiscard]] int32_t RunSoftTokenLink(NorvaneGui& gui, const VaultUrl& link);
// A policy link (kind 3), after the caller's feature check: 0 when the
// policy was applied, else 0x8010006E.
[[nodiscard]] int32_t RunPolicyRequest(NorvaneGui& gui, const VaultUrl& link);
// The remote manager for host:port: the dialog's end code (5101).
[[nodiscard]] int32_t RunRemoteManager(NorvaneGui& gui, std::string_view host, int32_t port);

// What a dialog that loads from the server ended with: its load result
// (not 0: never shown, for the caller to report) and otherwise its end code.
struct ConsoleDialogEnd {
  int32_t loadResult = 0;
  int endCode = 0;
};
// A new policy (duplicate: id is the token to duplicate, else a group or
// ""); name in: the suggested name, out on 5100: the name field.
ConsoleDialogEnd RunNewPolicy(NorvaneGui& gui, std::string_view host, int32_t port, std::string& name,
                             std::string_view id, bool duplicate);
// The stored policy of that id text.
ConsoleDialogEnd RunPolicyProperties(NorvaneGui& gui, std::string_view host, int32_t port, std::string_view policyId);

// A vault or share's properties (item kind 1), page `tab` first, on the
// vault the controller's connection has open.
ConsoleDialogEnd RunVaultProperties(NorvaneGui& gui, int32_t tab);
// A token, group or token group's properties (item kinds 2-4), page `tab`
// first, with the children and flag byte the item listing gave: the end code.
int RunItemProperties(NorvaneGui& gui, const VaultItem& item, int32_t tab, const std::vector<VaultItem>& children,
                      uint8_t listFlags);

// The management log read by the caller: the dialog's end code.
int RunManagementLog(NorvaneGui& gui, const std::vector<ManagementLogEntry>& entries);
// One vault session of an access list: the dialog's end code.
int RunSessionHistory(NorvaneGui& gui, const AccessRecord& record);

}  // namespace Norvane
