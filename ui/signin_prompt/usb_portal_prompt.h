// The token sign-in prompt: waits for a token of the wanted kind, shows
// what it finds, asks for the PIN and, when the token requires it, the
// answer to one security question, gets the server's approval for tokens
// that demand it, verifies the entries on the token and ends with
// kPromptVerified, kPromptCancelled, kPromptPersonalize or
// kPromptSoftTokenSignIn (prompt_rules.h).
//
// Threads: a worker does the blocking token and server work; a timer on
// the window thread polls it and the readers. They share the step, the
// closing and waiting flags and the worker's results. While the prompt
// exists the connection's cancel check is the prompt's, so that every
// network wait stops when it closes.
#pragma once
#include <wx/timer.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <thread>

#include "core/net/cancel_check.h"
#include "core/net/nrv_connection.h"
#include "core/net/vault_state.h"
#include "core/token/session/nr_usb_token.h"
#include "core/token/session/token_info.h"
#include "ui/signin_prompt/portal_pin_prompt.h"
#include "ui/signin_prompt/prompt_rules.h"

namespace Norvane {

class wxUsbPortalPrompt : public PortalPinPrompt {
 public:
  // connection and token: the dialog controller's parts, which do all
  // server and token work; both outlive the prompt. anyToken: accept any
  // token of the type, else expect the one connected now.
  wxUsbPortalPrompt(wxWindow* parent, const VaultUrl& link, NrvConnection& connection, NrUsbToken& token,
                    uint8_t requestedFlags, int32_t typeFilter, bool anyToken);
  ~wxUsbPortalPrompt() override;

  // The "Personalize Now" offer; on at construction, set before showing.
  void SetPersonalizeOffer(bool offer) { personalizeOffer_ = offer; }

  // For tests: the worker's step.
  PromptStep Step() const { return step_.load(); }

 protected:
  void OnInputText(wxCommandEvent& event) override;
  void OnPersonalizeNow(wxCommandEvent& event) override;
  void OnSignInInstalled(wxCommandEvent& event) override;
  void OnOK(wxCommandEvent& event) override;
  void OnCancel(wxCommandEvent& event) override;

 private:
  class PollTimer : public wxTimer {
   public:
    explicit PollTimer(wxUsbPortalPrompt& prompt) : prompt_(prompt) {}
    void Notify() override { prompt_.Notify(); }

   private:
    wxUsbPortalPrompt& prompt_;
  };

  void Notify();
  void Entry();
  // One pass of the worker for a requested step.
  void RunSteps();
  void RunRemoteApproval(const TokenInfo& info);
  void SetStatus(const wxString& message, const wxString& caption);
  void ShowInputs(bool active, bool offerSoftToken, bool personalised, uint8_t mask);
  void RefreshTokenState();
  void ShowTokenIdentity(const std::string& typeName, const TokenId& id);
  void UpdateOkButton();
  // Window thread: lets the worker's network waits stop and waits in 10 ms
  // steps until it is idle.
  void WaitForIdleWorker();
  bool WorkerEnded() const { return workerEnded_.load(); }
  static bool KeepWaiting(uintptr_t prompt);

  NrvConnection& connection_;
  NrUsbToken& token_;
  VaultUrl link_;
  const uint8_t requestedFlags_;
  const int32_t typeFilter_;
  TokenId expectedToken_{};
  bool offerSoftToken_ = false;

  // Written by the worker in ReadToken (info, group flags, flags to
  // verify) and RemoteApproval (server result); read by the window thread
  // while the step is Idle or RemoteApproval.
  mutable std::mutex infoMutex_;
  TokenInfo info_;
  bool tokenPresent_ = false;
  std::atomic<uint8_t> flagsToVerify_;
  std::atomic<uint8_t> groupFlags_{0};
  std::atomic<int32_t> serverResult_{kApprovalNotPossible};

  std::atomic<PromptStep> step_{PromptStep::Idle};
  std::atomic<bool> closing_{false};
  std::atomic<bool> uiWaiting_{false};
  std::atomic<bool> refreshNeeded_{false};
  std::atomic<bool> workerEnded_{false};

  std::array<uint8_t, 3> questionMap_{};
  bool personalizeOffer_ = true;
  bool inputsActive_ = false;
  bool noQuestionsAvailable_ = false;
  std::chrono::steady_clock::time_point lastInput_{};
  int32_t changeCounter_ = 0;

  CancelCheck cancelCheck_{};
  CancelCheck* previousCancelCheck_ = nullptr;

  PollTimer timer_;
  std::thread worker_;
};

}  // namespace Norvane
