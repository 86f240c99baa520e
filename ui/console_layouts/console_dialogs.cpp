/*
 * Runs each console dialog from construction to its end and turns the outcome into a return value.
 * The dialogs are local objects with the gui's window as parent, so they are gone when the
 * function returns. The policy and vault property runners first ask whether loading worked: a
 * failure gives its code and 0 without showing anything, otherwise the pair is 0 and the end code,
 * so callers must look at the first value before the second.
 */
#include "ui/console_layouts/console_dialogs.h"

#include "platform/win32_errors.h"
#include "ui/console_layouts/change_soft_token.h"
#include "ui/console_layouts/item_properties.h"
#include "ui/console_layouts/manage_logs.h"
#include "ui/console_layouts/policy_properties.h"
#include "ui/console_layouts/remote_dialogs.h"
#include "ui/console_layouts/session_history.h"
#include "ui/console_layouts/vault_properties.h"
#include "ui/controller/norvane_gui.h"

namespace Norvane {

int32_t RunSoftTokenLink(NorvaneGui& gui, const VaultUrl& link) {
  wxChangeSoftToken dialog(gui.ParentWindow(), gui);
  // No ShowModal here: CreateOrReset shows the dialog itself, and only after its questions.
  return dialog.CreateOrReset(link);
}

int32_t RunPolicyRequest(NorvaneGui& gui, const VaultUrl& link) {
  wxPolicyRequest dialog(gui.ParentWindow(), link, gui);
  // Any end other than OK counts as cancelled and gets the same code as a declined soft-token
  // link.
  return dialog.ShowModal() == kEndOk ? 0 : static_cast<int32_t>(kCancelledReportNothing);
}

int32_t RunRemoteManager(NorvaneGui& gui, std::string_view host, int32_t port) {
  wxRemoteManager dialog(gui.ParentWindow(), gui, host, port);
  return dialog.ShowModal();
}

ConsoleDialogEnd RunNewPolicy(NorvaneGui& gui, std::string_view host, int32_t port, std::string& name,
                             std::string_view id, bool duplicate) {
  wxPoProperties dialog(gui.ParentWindow(), gui, host, port, id, name, duplicate);
  if (dialog.LoadResult() != 0) return {dialog.LoadResult(), 0};
  const int end = dialog.ShowModal();
  // The caller's name is written back only on OK.
  if (end == kEndOk) name = dialog.PolicyName();
  return {0, end};
}

ConsoleDialogEnd RunPolicyProperties(NorvaneGui& gui, std::string_view host, int32_t port,
                                    std::string_view policyId) {
  // Name and duplicate flag are left to the constructor's defaults, unlike in RunNewPolicy.
  wxPoProperties dialog(gui.ParentWindow(), gui, host, port, policyId);
  if (dialog.LoadResult() != 0) return {dialog.LoadResult(), 0};
  return {0, dialog.ShowModal()};
}

ConsoleDialogEnd RunVaultProperties(NorvaneGui& gui, int32_t tab) {
  wxRvProperties dialog(gui.ParentWindow(), gui, tab);
  if (dialog.PopulateResult() != 0) return {dialog.PopulateResult(), 0};
  return {0, dialog.ShowModal()};
}

int RunItemProperties(NorvaneGui& gui, const VaultItem& item, int32_t tab, const std::vector<VaultItem>& children,
                      uint8_t listFlags) {
  wxItProperties dialog(gui.ParentWindow(), item, gui, tab, &children, listFlags);
  return dialog.ShowModal();
}

int RunManagementLog(NorvaneGui& gui, const std::vector<ManagementLogEntry>& entries) {
  // The entries come from the caller; gui only supplies the parent window.
  wxViewManageLogs dialog(gui.ParentWindow(), entries);
  return dialog.ShowModal();
}

int RunSessionHistory(NorvaneGui& gui, const AccessRecord& record) {
  wxRvSessHistory dialog(gui.ParentWindow(), gui, record);
  return dialog.ShowModal();
}

}  // namespace Norvane
