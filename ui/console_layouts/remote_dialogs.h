// The two sides of remote management, each a modal dialog with a one-shot
// timer on the window thread and a worker (console_worker.h) for the
// blocking server exchange. The worker never touches a control; it writes
// the shared results only while the idle flag is clear and sets idle last,
// and the timer reads them only while idle is set. While a dialog exists
// the controller's connection uses the dialog's cancel check, which stops
// every network wait once the dialog is closing; the one before is put
// back when the dialog goes.
#pragma once
#include <wx/timer.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/net/cancel_check.h"
#include "core/net/management_policy.h"
#include "core/net/vault_state.h"
#include "platform/secret_buffer.h"
#include "ui/console_layouts/console_worker.h"
#include "ui/console_layouts/remote_layouts.h"

namespace Norvane {

class NorvaneGui;

// The token holder's side of a management-policy link.
class wxPolicyRequest : public PolicyRequestClient {
 public:
  // Result kinds of a request.
  static constexpr uint8_t kApplied = 0;
  static constexpr uint8_t kPassPhraseRequired = 1;

  // link and gui: not owned, outlive the dialog. The first tick comes
  // after 1 ms; the worker starts with the first request.
  wxPolicyRequest(wxWindow* parent, const VaultUrl& link, NorvaneGui& gui);
  // Stops the worker (a paused one is let through its gate first) and
  // waits for it; puts the connection's cancel check back; wipes the pass
  // phrase.
  ~wxPolicyRequest() override;

 protected:
  void OnOK(wxCommandEvent& event) override;  // Continue
  void OnCancel(wxCommandEvent& event) override;
  void Notify();
  void Entry();
  void EnablePassPhrase(bool on);
  void SetStatus(const wxString& text);
  void Arm(int ms) { timer_.StartOnce(ms); }
  void Finish(int code);

  ConsoleWorker worker_;
  const VaultUrl& link_;
  NorvaneGui& gui_;
  wxTimer timer_{this};
  CancelCheck cancelCheck_;
  CancelCheck* previousCheck_ = nullptr;
  bool tokenFound_ = false;
  // Written by the window thread while the worker is idle.
  SecretBuffer passPhrase_;
  // Written by the worker while idle is clear.
  uint32_t requestResult_ = 0;
  std::string serverMessage_;
  uint8_t resultKind_ = 2;
  std::atomic<bool> idle_{true};
  std::atomic<bool> finished_{false};
};

// The Master's side of a remote-management session.
class wxRemoteManager : public RemoteMgr {
 public:
  // gui: not owned, outlives the dialog. The worker starts at once; the
  // first tick comes after 100 ms.
  wxRemoteManager(wxWindow* parent, NorvaneGui& gui, std::string_view host, int32_t port);
  // As wxPolicyRequest's.
  ~wxRemoteManager() override;

 protected:
  void OnNewPolicy(wxCommandEvent& event) override;
  void OnCancel(wxCommandEvent& event) override;  // Close
  void Notify();
  void Entry();
  void SetStatus(const wxString& text);
  void Arm(int ms) { timer_.StartOnce(ms); }
  // Asks the Master about the pending request as the approval mode says;
  // false when he declined it.
  bool Approve();
  // After a lost connection: the Master proven, connected and logged in.
  // 0, or non-zero when the tick ends (closing, or a retry is armed).
  bool Reconnect();

  ConsoleWorker worker_;
  NorvaneGui& gui_;
  std::string host_;
  int32_t port_;
  wxTimer timer_{this};
  CancelCheck cancelCheck_;
  CancelCheck* previousCheck_ = nullptr;
  bool approved_ = false;
  // Written by the worker while idle is clear.
  ManagementPolicy policy_;
  uint32_t result_ = 1460;
  std::atomic<bool> idle_{true};
  std::atomic<bool> closing_{false};
};

}  // namespace Norvane
