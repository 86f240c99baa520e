// CAddUSBTokenDlg: brings a USB token's account on the web portal into
// order before a sign-in goes on. It tells the portal which e-mail address
// the account uses, creates the account when the portal has none, and takes
// the holder through the verification the portal asks for (a code by phone
// or e-mail, or the security question), or sends the holder to the
// portal's web site. Each OK hands its step to a worker that talks to the
// portal; the status query's reply picks the next view.
//
// The token is read once, by the constructor. The PIN given is not kept:
// only its 20-bit hint code goes to the portal.
#pragma once
#include <memory>
#include <string>

#include "core/net/server_session.h"
#include "core/token/session/token_info.h"
#include "platform/secret_buffer.h"
#include "ui/controller/norvane_gui.h"
#include "ui/frame/frame.h"
#include "ui/portal/account_views.h"
#include "ui/portal/dialog_fields.h"
#include "ui/portal/portal_fields.h"

namespace Norvane {

class CAddUSBTokenDlg : public FrameDialog, public AccountControls {
 public:
  // Steps (views and runs).
  static constexpr int kStepBusy = 0;
  static constexpr int kStepQuery = 1;
  static constexpr int kStepEmail = 2;
  static constexpr int kStepCreateAccount = 3;
  static constexpr int kStepPhone = 4;
  static constexpr int kStepPhoneCode = 5;
  static constexpr int kStepQuestion = 6;
  static constexpr int kStepEmailVerify = 7;
  static constexpr int kStepEmailCode = 8;
  static constexpr int kStepRecovery = 9;
  static constexpr AccountLinkSteps kVerificationSteps{kStepPhone, kStepPhoneCode, kStepQuestion, kStepEmailVerify,
                                                       kStepEmailCode};

  // Reads the token information of the controller's token (flags 0x43) on
  // the caller's thread and lends the controller's connection a message
  // sink of the dialog's own until the dialog goes. `pin`: the PIN just
  // verified, may be empty.
  CAddUSBTokenDlg(NorvaneGui& gui, const SecretBuffer& pin);
  ~CAddUSBTokenDlg() override;

  int CurrentStep() const { return currentStep_; }
  bool WorkerRunning() const { return worker_ && worker_->Running(); }
  const std::string& TokenIdText() const { return tokenIdText_; }

 protected:
  void Initialise() override;

 private:
  void CreateControls();
  void ShowStep(int step);
  void SubmitStep(int step);
  void RunWorker();
  void OnWorkerDone();
  void HandleTokenStatus(const PortalFields& fields);
  void OnButton(wxCommandEvent& event);
  void OnLink(class LinkEvent& event);
  void OnQuestionChanged();

  NorvaneGui& gui_;
  TokenInfo tokenInfo_;
  std::unique_ptr<DialogWorker> worker_;
  CHalverinHeader header_;
  CGenericFooter footer_;
  int currentStep_ = -1;
  MessageSink messageSink_;
  MessageSink* previousSink_ = nullptr;
  std::string tokenIdText_;
  std::string accountEmail_;
  std::string pinHintText_;
  int runningStep_ = -1;
  PortalFields exchangeFields_;
  PortalFields keptFields_;
  // Written by whichever thread reports through the connection, read on
  // the window thread.
  ServerMessageSlot serverMessage_;
  std::string storedPhoneCode_, storedPhoneNumber_;
};

}  // namespace Norvane
