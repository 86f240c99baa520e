// CAddSoftTokenDlg: creates a soft token with the web portal, changes the
// PIN of a stored one, or resets its forgotten PIN. One step shows at a
// time; each OK hands the step to a worker that talks to the portal or the
// soft-token server, and the reply chooses the next step.
//
// The PINs never reach the portal (it gets a 20-bit hint of the new one);
// they go to the server client's soft-token operations and, as ChosenPin,
// back to the launcher. PINs and answers are held in locked buffers and
// wiped; the password boxes are emptied when the dialog goes.
#pragma once
#include <memory>
#include <string>

#include "core/net/nrv_connection.h"
#include "core/net/server_address.h"
#include "core/net/soft_token_store.h"
#include "platform/secret_buffer.h"
#include "ui/frame/frame.h"
#include "ui/portal/account_views.h"
#include "ui/portal/portal_fields.h"
#include "ui/portal/dialog_fields.h"

namespace Norvane {

class CAddSoftTokenDlg : public FrameDialog, public AccountControls {
 public:
  // Controls besides the shared ones.
  static constexpr int kOldPinBox = 211;
  static constexpr int kNewPinBox = 212;
  static constexpr int kConfirmPinBox = 213;
  // The account's e-mail as a wrapped text, where it cannot be changed.
  static constexpr int kEmailText = 226;

  // Steps (views and runs).
  static constexpr int kStepBusy = 0;
  static constexpr int kStepQuery = 1;
  static constexpr int kStepChangePin = 2;
  static constexpr int kStepNewToken = 3;
  static constexpr int kStepResetPin = 4;
  static constexpr int kStepCreateAccount = 5;
  static constexpr int kStepPhone = 6;
  static constexpr int kStepPhoneCode = 7;
  static constexpr int kStepQuestion = 8;
  static constexpr int kStepEmail = 9;
  static constexpr int kStepEmailCode = 10;
  static constexpr int kStepRecovery = 11;
  static constexpr AccountLinkSteps kVerificationSteps{kStepPhone, kStepPhoneCode, kStepQuestion, kStepEmail,
                                                       kStepEmailCode};

  // "Change User", or the portal no longer knows the soft token.
  static constexpr int kResultChangeUser = 3;

  // A new soft token. Both constructors lend the connection a message sink
  // of the dialog's own until the dialog goes.
  explicit CAddSoftTokenDlg(NrvConnection& connection);
  // A stored soft token: PIN reset when resetPin, else PIN change. status:
  // a reply of QuerySoftToken the launcher already has, or null.
  CAddSoftTokenDlg(NrvConnection& connection, const SoftTokenSummary& token, bool resetPin,
                   const PortalFields* status);
  ~CAddSoftTokenDlg() override;

  // The PIN chosen in the last PIN step; read after result 1.
  const SecretBuffer& ChosenPin() const { return chosenPin_; }
  const std::string& TokenIdText() const { return tokenIdText_; }
  int CurrentStep() const { return currentStep_; }
  bool WorkerRunning() const { return worker_ && worker_->Running(); }

  // The view of a step; 0 is the busy view.
  void ShowStep(int step);
  // OK of a step (1: the status query). Nothing while a worker runs.
  void SubmitStep(int step);

 protected:
  void Initialise() override;

 private:
  // soft_token_exchanges.cpp
  void WorkerThread();
  uint32_t PostStep(std::string_view endpoint);
  uint32_t RecreateSoftToken();
  void OnWorkerDone();
  void HandleTokenStatus(const PortalFields& fields);

  void CreateControls();
  void OnButton(wxCommandEvent& event);
  void OnLink(LinkEvent& event);
  void OnQuestionChanged();
  bool ReadNewPins(SecretBuffer& pin);
  void EndWith(int result);

  NrvConnection& connection_;
  CHalverinHeader header_;
  CGenericFooter footer_;
  int currentStep_ = kStepNewToken;
  ServerMessageSlot serverMessage_;
  MessageSink messageSink_;
  MessageSink* previousSink_ = nullptr;
  std::string tokenIdText_;
  std::string accountEmail_;
  bool otherServer_ = false;
  bool haveServer_ = false;
  ServerAddress server_;
  bool statusGiven_ = false;
  bool fillingQuestions_ = false;
  bool viewShown_ = false;

  // Touched by the worker while it runs, by the window thread only after.
  int runningStep_ = kStepBusy;
  PortalFields exchangeFields_;
  PortalFields keptFields_;
  SecretBuffer oldPin_;
  SecretBuffer newPin_;
  SecretBuffer resetPin_;  // a pending PIN reset's new PIN; empty when none
  SecretBuffer chosenPin_;

  // Last, so it goes first: a run still going is waited for.
  std::unique_ptr<DialogWorker> worker_;
};

}  // namespace Norvane
