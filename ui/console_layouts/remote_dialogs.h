// The logic classes of the policy request and the remote manager, as far
// as their lifetime goes: each owns a worker (console_worker.h) that its
// destructor stops and waits for before anything the worker reads goes.
// What the workers run, the step timers and the handlers come with the
// dialogs' own issues.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

#include "core/net/management_policy.h"
#include "core/net/vault_state.h"
#include "core/token/session/token_info.h"
#include "platform/secret_buffer.h"
#include "ui/console_layouts/console_worker.h"
#include "ui/console_layouts/remote_layouts.h"

namespace Norvane {

class NorvaneGui;

// The token holder's side of a management-policy link.
class wxPolicyRequest : public PolicyRequestClient {
 public:
  // link and gui: not owned, outlive the dialog.
  wxPolicyRequest(wxWindow* parent, const VaultUrl& link, NorvaneGui& gui);
  // Stops the worker (a paused one is let through its gate first) and
  // waits for it; then its own members, then the layout.
  ~wxPolicyRequest() override;

 protected:
  ConsoleWorker worker_;
  const VaultUrl& link_;
  NorvaneGui& gui_;
  SecretBuffer passPhrase_;
  TokenInfo tokenInfo_;
  std::string serverMessage_;
};

// The Master's side of a remote-management session.
class wxRemoteManager : public RemoteMgr {
 public:
  // gui: not owned, outlives the dialog.
  wxRemoteManager(wxWindow* parent, NorvaneGui& gui, std::string_view host, int32_t port);
  // As wxPolicyRequest's.
  ~wxRemoteManager() override;

 protected:
  ConsoleWorker worker_;
  NorvaneGui& gui_;
  std::string host_;
  int32_t port_;
  ManagementPolicy policy_;
};

}  // namespace Norvane
