// CWebAuthDlg ("SECURE SIGN IN"): signs the user in to the server an nrv://
// link names, with a USB token and its PIN or a soft token stored on this
// computer and its PIN. Worker passes, one at a time, watch for tokens and
// stored soft tokens, connect, let the home server push pending changes to
// a new USB token, have a registered token authenticated by its own server
// and sign in; the window thread collects each pass on the timer tick and
// starts the next, and hands over to personalisation, soft-token
// enrolment, USB-token account set-up or the chooser when needed.
//
// The PIN is held in locked buffers and wiped; the PIN box is emptied when
// the dialog goes.
#pragma once
#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/net/cancel_check.h"
#include "core/net/server_session.h"
#include "core/net/soft_token_store.h"
#include "core/net/vault_state.h"
#include "core/token/session/token_info.h"
#include "platform/secret_buffer.h"
#include "ui/controller/norvane_gui.h"
#include "ui/frame/frame.h"
#include "ui/portal/dialog_fields.h"
#include "ui/portal/portal_fields.h"

namespace Norvane {

class CWebAuthDlg : public FrameDialog {
 public:
  // Controls.
  static constexpr int kStepPicture = 201;
  static constexpr int kSecondPicture = 202;
  static constexpr int kTitle = 203;
  static constexpr int kWaitText = 204;
  static constexpr int kProgress = 205;
  static constexpr int kPinBox = 206;
  static constexpr int kDownloadLink = 207;
  static constexpr int kRecoveryLink = 209;
  static constexpr int kUsbChoice = 210;
  static constexpr int kSoftChoice = 211;

  // Screens.
  static constexpr int kStepWait = 0;
  static constexpr int kStepSoftware = 1;
  static constexpr int kStepChoose = 2;
  static constexpr int kStepSoftPin = 3;
  static constexpr int kStepUsbPin = 4;

  // Passes.
  static constexpr int kPhaseLook = 0;
  static constexpr int kPhaseRefresh = 1;
  static constexpr int kPhaseUsbSignIn = 2;
  static constexpr int kPhaseSoftSignIn = 3;
  static constexpr int kPhaseFinished = 4;

  // Lends the controller's connection the dialog's cancel check and message
  // sink until the dialog goes.
  CWebAuthDlg(NorvaneGui& gui, const VaultUrl& url, std::string identityText, std::string sessionCode);
  ~CWebAuthDlg() override;

  int Step() const { return step_; }
  // The screen on display (0 while waiting), and whether an OK waits for
  // the next tick.
  int ShownStep() const { return shown_; }
  bool SubmitPending() const { return submitRequested_; }
  int Phase() const { return phase_; }
  // Whether a pass runs now (and has not been collected).
  bool PassRunning() const { return worker_ && worker_->Running(); }
  const SoftTokenSummary& SoftToken() const { return softToken_; }
  const TokenInfo& KnownToken() const { return tokenInfo_; }

  // One timer tick; the timer calls it, tests may too.
  void Tick();

 protected:
  void Initialise() override;

 private:
  void CreateControls();
  void ShowStep(int step);
  void PlacePinRows(int picture, const wxString& title);
  bool SoftChoiceOffered() const;
  void StartPass();
  void CollectPass();
  int EvaluateSignIn();
  void ShowVerifyWarning();

  // Worker side (web_auth_passes.cpp).
  void SignInThread();
  void LookPass();
  void UsbSignInPass();
  void SoftSignInPass();
  uint32_t ConnectAndRefresh(uint32_t timeoutMs);
  void AuthenticateWithOwnServer();

  void OnButton(wxCommandEvent& event);
  void OnLink(LinkEvent& event);
  void OnCancel();
  void ChooseSoftToken();
  void AddSoftToken();
  void RunSoftTokenEnrolment(bool resetPin, const PortalFields* reply);
  void UsePendingPin(const SecretBuffer& pin);
  void FocusPin();
  void RunPersonalisation();
  void ChooseSoftTokenNow();
  void AddSoftTokenNow();
  void ResumeTimer();
  // A sub-dialog opened from a button or link changes fields that a running
  // pass uses: it runs once the pass has ended (at once when none runs).
  // Meanwhile the window stays live, busy, with Cancel working.
  void AfterPass(std::function<void()> action);
  void SetBusy(bool busy);
  // The typed PIN, at most what reaches the token or server.
  void ReadTypedPin(SecretBuffer& out);

  static bool KeepWaiting(uintptr_t flag);

  NorvaneGui& gui_;
  const VaultUrl url_;
  const std::string identityText_;
  const std::string sessionCode_;
  CHalverinHeader header_;
  CGenericFooter footer_;

  std::atomic<bool> cancelRequested_{false};
  bool submitRequested_ = false;
  int step_ = kStepWait;
  int shown_ = kStepWait;
  int phase_ = kPhaseLook;
  bool firstPass_ = true;
  bool finished_ = false;

  CancelCheck cancelCheck_;
  ServerMessageSlot serverMessage_;
  MessageSink messageSink_;
  CancelCheck* savedCancelCheck_ = nullptr;
  MessageSink* savedMessageSink_ = nullptr;

  // Touched by the worker while a pass runs, by the window thread only
  // after it has been collected.
  SecretBuffer pin_;
  SecretBuffer pendingPin_;
  std::string lastServerMessage_;
  int32_t verifyResult_ = 0;
  uint32_t loginResult_ = 0;
  uint32_t serverAuthResult_ = 50;
  int retriesLeft_ = -1;
  int32_t changeCounter_ = 0;
  TokenInfo tokenInfo_;
  SoftTokenSummary softToken_;
  TokenId lastTokenId_{};
  PortalFields softPortalReply_;
  PortalFields usbPortalReply_;
  int passStep_ = kStepWait;  // step_ as the pass started
  std::function<void()> afterPass_;
  std::vector<wxWindow*> busyControls_;

  // Last, so it goes first: a pass still running is waited for.
  std::unique_ptr<DialogWorker> worker_;
};

// Whether a portal reply asks for verification ("Token Not Found" too for
// a soft token's reply).
bool PortalAsksForVerification(const PortalFields& reply, bool softToken);

// The launcher's check of the link's texts: the session code is empty or
// 12 characters beginning "02"; the identity is empty or a TokenId text.
bool SignInTextsWellFormed(std::string_view identityText, std::string_view sessionCode);

// Runs the sign-in modally over the controller's window: 0 when it ended
// with OK, else 0x8010006E. A malformed session code or identity is refused
// with entry 3173 before anything reaches a token or server.
[[nodiscard]] uint32_t RunWebAuthDialog(NorvaneGui& gui, const VaultUrl& url, std::string_view identityText,
                                        std::string_view sessionCode);

}  // namespace Norvane
