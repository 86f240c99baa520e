// The windows the link and console operations open, reached through one
// table: the console dialogs' make-and-show functions, the web sign-in and
// the certificate writer with its questions.
// Tests replace entries with stand-ins; everything else uses the defaults.
#pragma once
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/net/histories.h"
#include "core/net/vault_items.h"
#include "core/net/vault_state.h"
#include "ui/console_layouts/console_dialogs.h"

namespace Norvane {

class NorvaneGui;

struct LinkDialogs {
  std::function<int32_t(NorvaneGui&, const VaultUrl&)> softTokenLink;
  std::function<int32_t(NorvaneGui&, const VaultUrl&)> policyRequest;
  std::function<int32_t(NorvaneGui&, std::string_view host, int32_t port)> remoteManager;
  std::function<ConsoleDialogEnd(NorvaneGui&, std::string_view host, int32_t port, std::string& name,
                                 std::string_view id, bool duplicate)>
      newPolicy;
  std::function<ConsoleDialogEnd(NorvaneGui&, std::string_view host, int32_t port, std::string_view policyId)>
      policyProperties;
  std::function<ConsoleDialogEnd(NorvaneGui&, int32_t tab)> vaultProperties;
  std::function<int(NorvaneGui&, const VaultItem&, int32_t tab, const std::vector<VaultItem>& children,
                    uint8_t listFlags)>
      itemProperties;
  std::function<int(NorvaneGui&, const std::vector<ManagementLogEntry>&)> managementLog;
  // The web sign-in of a link: 0 signed in, else 0x8010006E.
  std::function<uint32_t(NorvaneGui&, const VaultUrl&, std::string_view idText, std::string_view sessionCode)>
      webSignIn;
  // NorvaneGui::WriteServerCertificate.
  std::function<int32_t(NorvaneGui&, int32_t kind, int32_t slot, std::string_view requestCode)> certificateWriter;
};

// The console_dialogs.h functions, RunWebAuthDialog and the controller's
// certificate writer.
LinkDialogs DefaultLinkDialogs();
// What the operations use now (a copy).
LinkDialogs CurrentLinkDialogs();
void SetLinkDialogs(LinkDialogs dialogs);

}  // namespace Norvane
