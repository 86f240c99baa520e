/*
 * Keeps one table of dialog functions for the whole process, filled with the defaults on first
 * use; readers take a copy and writers replace it whole, both under one mutex.
 */
#include "ui/links/link_dialogs.h"

#include <mutex>

#include "ui/controller/norvane_gui.h"
#include "ui/web_auth_dialog/web_auth_dialog.h"

namespace Norvane {
namespace {

std::mutex dialogsMutex;

// Hands out the shared table itself, so callers must hold dialogsMutex while using the reference.
LinkDialogs& Dialogs() {
  static LinkDialogs dialogs = DefaultLinkDialogs();
  return dialogs;
}

}  // namespace

LinkDialogs DefaultLinkDialogs() {
  return {
      .softTokenLink = RunSoftTokenLink,
      .policyRequest = RunPolicyRequest,
      .remoteManager = RunRemoteManager,
      .newPolicy = RunNewPolicy,
      .policyProperties = RunPolicyProperties,
      .vaultProperties = RunVaultProperties,
      .itemProperties = RunItemProperties,
      .managementLog = RunManagementLog,
      .webSignIn = RunWebAuthDialog,
      .certificateWriter = [](NorvaneGui& gui, int32_t kind, int32_t slot, std::string_view code) {
        return gui.WriteServerCertificate(kind, slot, code);
      },
  };
}

LinkDialogs CurrentLinkDialogs() {
  std::lock_guard lock(dialogsMutex);
  // Copied before the lock is released; dialogs then run unlocked and may ask for the table again.
  return Dialogs();
}

void SetLinkDialogs(LinkDialogs dialogs) {
  std::lock_guard lock(dialogsMutex);
  Dialogs() = std::move(dialogs);
}

}  // namespace Norvane
